// svc_frame: the frame header is copied, its server frame number kept for a frozen stretch, and
// a frame cut off by the end of its block changes nothing.
#include "tests/quake2_walk_support.h"

#include "quake2/block_stream.h"

using namespace walk_support;

class Quake2Frame : public HandlerTest {};

TEST_F(Quake2Frame, CopiesTheHeaderAndCountsTheFrame) {
    const q2::Block block = q2::Block().frame(77, 76, 26, {0xAA, 0xBB, 0xCC});
    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), "");
    EXPECT_EQ(writtenData(*state), block.data());
    EXPECT_TRUE(state->block.blockHasFrame);
    EXPECT_EQ(state->block.frameStart, 0);
    EXPECT_EQ(state->lastServerFrame, 77);
    EXPECT_EQ(state->clock.levelFrames, 1);
}

TEST_F(Quake2Frame, EndOfAFrozenStretchPatchesEveryFrameOfTheBlock) {
    const q2::Block block = q2::Block().frame(20, 19).nop().frame(21, 3);
    const auto state = stateFor(block.data());
    state->protocolVersion = 34;
    state->block.patchDeltaFrame = true;
    state->freeze.frozenFromFrame = 11;
    state->frames.noteWalked(11); // written before the stretch: the client holds it
    state->frames.settleBlock(true);
    walk(*state);
    const q2::Bytes expected = q2::Block().frame(20, 11).nop().frame(21, 11).data();
    EXPECT_EQ(writtenData(*state), expected);
    EXPECT_EQ(inputData(*state), expected); // the repeats, taken from the input, carry it too
}

TEST_F(Quake2Frame, ACutFrameChangesNothing) {
    const q2::Bytes frame = q2::Block().frame(20, 19, 34).data();
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        const q2::Bytes cutFrame(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto state = stateFor(cutFrame);
        state->protocolVersion = 34; // the frame has its byte between delta frame and area bits
        state->block.patchDeltaFrame = true;
        state->freeze.frozenFromFrame = 11;
        EXPECT_EQ(walk(*state), damagedLine("svc_frame"));
        EXPECT_EQ(writtenData(*state), cutFrame); // kept as it stood, delta frame not patched
        EXPECT_FALSE(state->block.blockHasFrame);
        EXPECT_EQ(state->clock.levelFrames, 0);
        EXPECT_EQ(state->lastServerFrame, -1);
    }
}
