// The rewrite state of a run: its construction and the tally of the levels listed.
#include "quake2/rewrite_state.h"

// Members are initialised in the order the struct declares them, so settings and console must stay
// declared ahead of levelFile, which is built from them. The console is held by reference and must
// outlive the state.
RewriteState::RewriteState(const Settings &runSettings, Console &runConsole, const LevelNaming &naming)
    : settings(runSettings), console(runConsole), listing(naming.listing),
      levelFile(".dm2", settings, console, naming) {}

// Sums the counters only: serverDataOffset and title describe a single level and keep the total's
// own values. A counter added to LevelTally needs its line here, or the total leaves it at 0.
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
