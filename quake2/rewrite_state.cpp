// The rewrite state of a run and the per-block reset of the walk.
#include "quake2/rewrite_state.h"

RewriteState::RewriteState(const Settings &runSettings, Console &runConsole, const LevelNaming &naming)
    : settings(runSettings), console(runConsole), listing(naming.listing),
      levelFile(".dm2", settings, console, naming) {}

void LevelTally::add(const LevelTally &level) {
    blocksWalked += level.blocksWalked;
    blocksWritten += level.blocksWritten;
    framesWalked += level.framesWalked;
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
    beginBlockAt(std::span<std::uint8_t>(inputBlock.data(), static_cast<std::size_t>(length)), {});
}

void RewriteState::beginBlockAt(std::span<std::uint8_t> data, std::span<std::uint8_t> outputRoom) {
    blockLength = static_cast<std::int32_t>(data.size());
    in.reset(data.data(), blockLength);
    // The writer gets the same capacity either way, so that it refuses the same writes.
    if (outputRoom.size() >= outputBlock.size())
        out.reset(outputRoom.data(), static_cast<std::int32_t>(outputBlock.size()));
    else
        restartOutputBlock();
    block.resetForBlock();
}
