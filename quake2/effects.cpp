// The pause layout cuts paused stretches, scoreboards shown in a level's first two minutes are
// left out, the level clock is added once a second of level time, and frames are repeated.
#include "quake2/effects.h"

#include "common/text.h"
#include "quake2/frame_coder.h"
#include "quake2/player_state.h"
#include "quake2/protocol.h"

#include <algorithm>

namespace {

// A pause layout has "pause" at this character; it and the scoreboard are at least this long,
// and a short pause layout at most shortPauseLongest.
constexpr std::size_t pauseWordAt = 18;
constexpr std::size_t shortestKnownLayout = 23;
constexpr std::size_t shortPauseLongest = 24;

// The clock layout: svc_layout, the program up to the opening quote, the clock text, a quote,
// a blank and the zero byte.
constexpr char clockProgram[] = "xr -60 yb -10 string2 \"";
constexpr std::size_t clockProgramBytes = sizeof clockProgram - 1;
constexpr std::size_t clockTextBytes = 7; // H:MM:SS
static_assert(1 + clockProgramBytes + clockTextBytes + 3 == clockLayoutBytes);

} // namespace

LayoutKind classifyLayout(std::span<const std::uint8_t> text) {
    const std::size_t n = text.size();
    const bool pauseWord = n >= shortestKnownLayout && startsWithKeyword(text.subspan(pauseWordAt), "pause");
    if (pauseWord) return n <= shortPauseLongest ? LayoutKind::shortPause : LayoutKind::longPause;
    if (n >= shortestKnownLayout && startsWithKeyword(text, "client")) return LayoutKind::scoreboard;
    return LayoutKind::other;
}

void copyLayout(RewriteState &state) {
    const std::int32_t writeStart = state.out.writeIndex();
    copyRun(state, 1);
    const auto field = copyStringField(state);
    if (field.empty()) return;

    switch (classifyLayout(field.first(field.size() - 1))) {
    case LayoutKind::shortPause:
        state.pause.paused = true;
        state.pause.pauseFrames = 0;
        break;
    case LayoutKind::longPause:
        state.clock.clockDelayFrames = 0;
        break;
    case LayoutKind::scoreboard:
        if (state.clock.levelFrames < scoreboardDelayFrames) {
            state.out.rewind(writeStart);
            ++state.block.scoreboardsLeftOut;
        } else {
            // A scoreboard late in the level turns the clock off for the rest of it.
            state.clock.clockVisible = false;
            state.clock.clockDone = true;
        }
        break;
    case LayoutKind::other:
        break;
    }
}

void formatLevelTime(char *text, std::int32_t frames) {
    const std::int32_t s = frames / 10;
    const std::int32_t m = s / 60;
    const std::int32_t h = m / 60;
    text[0] = static_cast<char>('0' + h);
    text[1] = ':';
    text[2] = static_cast<char>('0' + (m % 60) / 10);
    text[3] = static_cast<char>('0' + (m % 60) % 10);
    text[4] = ':';
    text[5] = static_cast<char>('0' + (s % 60) / 10);
    text[6] = static_cast<char>('0' + (s % 60) % 10);
    text[7] = '\0';
}

void appendLevelClock(RewriteState &state) {
    const LevelClock &clock = state.clock;
    if (!state.settings.levelClockEnabled || !clock.clockVisible || clock.levelFrames <= 0 ||
        clock.levelFrames % framesPerSecond != 0)
        return;
    // A block that a client accepts must stay acceptable; the next block written at the same
    // level time carries the clock instead.
    if (state.out.writeIndex() - 4 + clockLayoutBytes > state.outputLimit()) return;

    std::uint8_t layout[clockLayoutBytes];
    std::uint8_t *at = layout;
    *at++ = svc_layout;
    at = std::copy_n(clockProgram, clockProgramBytes, at);
    char text[clockTextBytes + 1];
    formatLevelTime(text, clock.levelFrames);
    at = std::copy_n(text, clockTextBytes, at);
    *at++ = '"';
    *at++ = ' ';
    *at = '\0';
    state.out.write(layout);
}

namespace {

// Refills the output block as the repeat block of the block just written, once it is settled in
// the client's frames; false when the block has no frame part to repeat.
bool makeSlowMotionRepeat(RewriteState &state) {
    // The repeat block is the frame's part as the level file has it, from its svc_frame through
    // its svc_packetentities (writeFramePart). When the client no longer holds the frame its
    // delta frame names (the frame's first copy took that frame's slot), it is the frame again
    // as a delta from itself with nothing changed instead.
    const auto frame = state.framePart();
    if (frame.empty()) return false;
    state.restartOutputBlockIn(state.levelFile.room(state.outputBlock.size()));
    if (repeatHolds(state.frames, frame)) {
        if (!writeFramePart(state.out, state, frame)) return false;
    } else if (!writeUnchangedFrame(state.out, frame, state.protocolVersion)) {
        return false;
    }
    state.settleLengthField();
    return true;
}

// A block that is all frame part and went out as it came in is its own repeat: its bytes in the
// input block are the frame part's, and the output block mirrors them whole.
bool isOwnRepeat(const RewriteState &state) {
    const BlockFrame &block = state.block;
    return block.blockHasFrame && block.frameStart == 0 && block.entitiesEnd == state.blockLength - 1 &&
           state.out.mirrorsInput() && state.out.writeIndex() - 4 == state.blockLength &&
           repeatHolds(state.frames, state.in.slice(0, state.blockLength));
}

// A whole repeat block: the frame again as a delta from itself with nothing changed, from the
// frame part `frame`; empty when it cannot be so written. Made in a room of its own, never
// longer than the frame part: its header and area bits, an empty player state and entity list.
std::vector<std::uint8_t> unchangedRepeat(std::span<const std::uint8_t> frame, std::int32_t protocol) {
    std::vector<std::uint8_t> room(4 + frame.size() + 16);
    BlockWriter out;
    out.reset(room.data(), static_cast<std::int32_t>(room.size()));
    if (!writeUnchangedFrame(out, frame, protocol)) return {};
    out.setLengthField(out.writeIndex() - 4);
    room.resize(static_cast<std::size_t>(out.writeIndex()));
    return room;
}

} // namespace

void holdSlowMotionRepeats(RewriteState &state) {
    HeldRepeats &held = state.heldRepeats;
    held.wanted = 0;
    held.own = isOwnRepeat(state);
    if (!held.own && !makeSlowMotionRepeat(state)) return;
    // The repeat block stays where the output block stands until the next block's walk begins.
    held.deltaFrame = static_cast<std::int32_t>(littleEndian32(state.out.data() + 4 + svcFrameDeltaFrameAt));
    held.wanted = state.settings.slowMotionRepeats;
}

void writeHeldRepeats(RewriteState &state, std::int32_t nextDelta) {
    HeldRepeats &held = state.heldRepeats;
    const std::int32_t repeats = state.entities.repeatsKept(held.wanted, nextDelta);
    held.wanted = 0;
    // The first repeat of a block that is its own repeat, and every later one, is a copy of the
    // block written last, from the level file's buffer; the first of another is the output
    // block, which stands where the level file writes it next when it can, or a clip's repeat
    // block.
    const bool apart = !held.block.empty();
    const std::uint8_t *block = apart ? held.block.data() : state.out.data();
    auto bytes = apart ? held.block.size() : static_cast<std::size_t>(state.out.writeIndex());
    bool again = held.own;
    bool fromItself = false;
    // Each repeat parses the frame's entities again: once its delta frame's fall out of reach,
    // the repeats are the frame from itself.
    const std::int32_t asWritten = state.entities.copiesWithinReach(held.deltaFrame, repeats);
    // The frame from itself is made before any repeat is written: the level file's buffer, where
    // the repeat block stands, moves on under it as the repeats are written.
    if (asWritten < repeats) held.unchanged = unchangedRepeat(std::span(block + 4, bytes - 4), state.protocolVersion);
    for (std::int32_t i = 0; i < repeats; ++i) {
        if (!fromItself && i >= asWritten && !held.unchanged.empty()) {
            fromItself = true;
            block = held.unchanged.data();
            bytes = held.unchanged.size();
            again = false;
        }
        if (!again || !state.levelFile.writeLastAgain(bytes)) state.levelFile.write(block, bytes);
        state.levelFile.noteBlockEnd(state.levelFile.bytesWritten());
        ++state.tally.blocksWritten;
        state.entities.repeatWritten();
        again = true;
    }
    held.block.clear();
}

void writeHeldRepeatsBefore(RewriteState &state, std::span<const std::uint8_t> data) {
    if (state.heldRepeats.wanted == 0) return;
    // The delta frame the walk will give the block's frame when it is the block's first message:
    // the recording's, the one before a frozen stretch when the block ends one, or the frame
    // written last when the client does not hold that one; else the one the recent frames
    // foretell.
    constexpr std::size_t deltaFrameEnd = svcFrameDeltaFrameAt + 4;
    if (data.size() < deltaFrameEnd || data[0] != svc_frame) {
        writeHeldRepeats(state, state.entities.predictedNextDelta());
        return;
    }
    std::int32_t delta = static_cast<std::int32_t>(littleEndian32(data.data() + svcFrameDeltaFrameAt));
    if (state.block.patchDeltaFrame && delta > 0) delta = state.freeze.frozenFromFrame;
    writeHeldRepeats(state, state.frames.usableDelta(delta));
}
