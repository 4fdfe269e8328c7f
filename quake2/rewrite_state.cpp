// The rewrite state of a run and the per-block reset of the walk.
#include "quake2/rewrite_state.h"

RewriteState::RewriteState(const Settings &runSettings, Console &runConsole, const LevelNaming &naming)
    : settings(runSettings), console(runConsole), listing(naming.listing),
      levelFile(".dm2", settings, console, naming) {}

void LevelTally::add(const LevelTally &level) {
    blocksWalked += level.blocksWalked;
    blocksWritten += level.blocksWritten;
    framesWritten += level.framesWritten;
    bytesWritten += level.bytesWritten;
    levelFrames += level.levelFrames;
    blocksCutPaused += level.blocksCutPaused;
    blocksCutFrozen += level.blocksCutFrozen;
    scoreboardsLeftOut += level.scoreboardsLeftOut;
    commandsLeftOut += level.commandsLeftOut;
    downloadsLeftOut += level.downloadsLeftOut;
}

void RewriteState::beginBlock(std::int32_t length) {
    blockLength = length;
    in.reset(inputBlock.data(), length);
    restartOutputBlock();
    block.resetForBlock();
}
