// The pause layout cuts paused stretches, scoreboards shown in a level's first two minutes are
// left out, the level clock is added once a second of level time, and frames are repeated.
#include "quake2/effects.h"

#include "app/command_line.h"
#include "quake2/block_stream.h"
#include "quake2/message_walker.h"
#include "quake2/protocol.h"
#include "quake2/text_messages.h"

#include <cstring>

LayoutKind classifyLayout(std::span<const std::uint8_t> text) {
    const std::size_t n = text.size();
    const bool pauseAt18 = n >= 23 && startsWithKeyword(text.subspan(18), "pause");
    if (pauseAt18) return n <= 24 ? LayoutKind::shortPause : LayoutKind::longPause;
    if (n >= 23 && startsWithKeyword(text, "client")) return LayoutKind::scoreboard;
    return LayoutKind::other;
}

void copyLayout(RewriteState &state) {
    const std::int32_t writeStart = state.out.writeIndex();
    copyRun(state, 1);
    const auto field = copyStringField(state);
    if (field.empty()) return;
    const std::int32_t n = static_cast<std::int32_t>(field.size()) - 1;

    switch (classifyLayout(field.first(static_cast<std::size_t>(n)))) {
    case LayoutKind::shortPause:
        state.paused = true;
        state.pauseFrames = 0;
        break;
    case LayoutKind::longPause:
        state.clockDelayFrames = 0;
        break;
    case LayoutKind::scoreboard:
        if (state.levelFrames < scoreboardDelayFrames) {
            state.out.rewind(writeStart);
            state.out.addToLengthField(-(n + 2));
        } else {
            // A scoreboard late in the level turns the clock off for the rest of it.
            state.clockVisible = false;
            state.clockDone = true;
        }
        break;
    case LayoutKind::other:
        break;
    }
}

void advanceFrameCounters(RewriteState &state) {
    if (!state.paused) state.levelFrames += 1;
    state.pauseFrames += 1;
    if (state.paused && state.pauseFrames > 10) state.paused = false;
    state.clockDelayFrames += 1;
    if (!state.clockDone && state.clockDelayFrames > 10) state.clockVisible = true;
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
    if (!levelClockEnabled || !state.clockVisible || state.levelFrames <= 0 || state.levelFrames % 10 != 0) return;
    // A block that a client accepts must stay acceptable; the next block written at the same
    // level time carries the clock instead.
    if (state.out.writeIndex() - 4 + clockLayoutBytes > state.outputLimit()) return;

    static constexpr char program[] = "xr -60 yb -10 string2 \"";
    std::uint8_t layout[clockLayoutBytes];
    layout[0] = svc_layout;
    std::memcpy(layout + 1, program, 23);
    char clock[8];
    formatLevelTime(clock, state.levelFrames);
    std::memcpy(layout + 24, clock, 7);
    layout[31] = '"';
    layout[32] = ' ';
    layout[33] = '\0';
    if (state.out.write(layout)) state.out.addToLengthField(clockLayoutBytes);
}

void writeSlowMotionRepeats(RewriteState &state) {
    if (slowMotionRepeats < 1 || !state.blockHasFrame || state.entitiesEnd <= state.frameStart) return;
    // The repeat block is the frame's part of the input block, from its svc_frame through its
    // svc_packetentities: it carries the changes made in the input block and none of those
    // made only in the output block.
    const std::int32_t length = state.entitiesEnd - state.frameStart + 1;
    const auto frame = state.in.slice(state.frameStart, length);
    if (frame.empty()) return;
    state.out.reset(state.outputBlock.data(), static_cast<std::int32_t>(state.outputBlock.size()), length);
    state.out.write(frame);
    for (std::int32_t i = 0; i < slowMotionRepeats; ++i) writeOutputBlock(state);
}
