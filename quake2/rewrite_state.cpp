// The rewrite state of a run and the per-block reset of the walk.
#include "quake2/rewrite_state.h"

RewriteState::RewriteState(const Settings &runSettings) : settings(runSettings), levelFile(".dm2", settings, console) {}

void RewriteState::beginBlock(std::int32_t length) {
    blockLength = length;
    in.reset(inputBlock.data(), length);
    restartOutputBlock();
    block.resetForBlock();
}
