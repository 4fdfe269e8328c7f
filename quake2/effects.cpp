// The pause layout cuts paused stretches, scoreboards shown in a level's first two minutes are
// left out, the level clock is added once a second of level time, and frames are repeated.
#include "quake2/effects.h"

#include "common/text.h"
#include "quake2/frame_coder.h"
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

std::int32_t makeSlowMotionRepeat(RewriteState &state) {
    const BlockFrame &block = state.block;
    if (state.settings.slowMotionRepeats < 1 || !block.blockHasFrame || block.entitiesEnd <= block.frameStart) return 0;
    // The repeat block is the frame's part of the input block, from its svc_frame through its
    // svc_packetentities: it carries the changes made in the input block and none of those
    // made only in the output block. When the client no longer holds the frame its delta frame
    // names (the frame's first copy took that frame's slot), it is the frame again as a delta
    // from itself with nothing changed instead.
    const auto frame = state.in.slice(block.frameStart, block.entitiesEnd - block.frameStart + 1);
    if (frame.empty()) return 0;
    state.restartOutputBlockIn(state.levelFile.room(state.outputBlock.size()));
    if (repeatHolds(state.frames, frame))
        state.out.write(frame);
    else if (!writeUnchangedFrame(state.out, frame, state.protocolVersion))
        return 0;
    state.settleLengthField();
    return state.settings.slowMotionRepeats;
}
