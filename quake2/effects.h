// Playback effects: pause cuts and early scoreboards (by the layout messages), the level clock
// drawn under "-t" and the slow-motion repeats of "-s<n>".
#pragma once

#include "quake2/rewrite_state.h"

#include <cstdint>
#include <span>

enum class LayoutKind { shortPause, longPause, scoreboard, other };

// Sorts a layout text (without its zero byte) by its length and contents.
LayoutKind classifyLayout(std::span<const std::uint8_t> text);

// Level frames before which a scoreboard layout is left out: two minutes of level time.
inline constexpr std::int32_t scoreboardDelayFrames = 1200;
// A pause ends with the eleventh svc_frame after the last short pause layout; the clock shows
// from the eleventh of a level, or after a long pause layout.
inline constexpr std::int32_t pauseEndFrames = 10;
inline constexpr std::int32_t clockDelayLimit = 10;
// The clock layout appended to a block: svc_layout and the program drawing the clock text.
inline constexpr std::int32_t clockLayoutBytes = 34;

void copyLayout(RewriteState &state);
// An svc_frame was walked: the level time, the pause and the clock's delay move on.
inline void advanceFrameCounters(RewriteState &state) {
    PauseState &pause = state.pause;
    LevelClock &clock = state.clock;
    if (!pause.paused) clock.levelFrames += 1;
    pause.pauseFrames += 1;
    if (pause.paused && pause.pauseFrames > pauseEndFrames) pause.paused = false;
    clock.clockDelayFrames += 1;
    if (!clock.clockDone && clock.clockDelayFrames > clockDelayLimit) clock.clockVisible = true;
}
void appendLevelClock(RewriteState &state);

// Refills the output block as the repeat block of a written block, once the block is settled
// in the client's frames, where the level file writes it next when it can, and returns how many
// times the block loop writes it behind the block: "-s<n>" times, or 0 when the block has no
// frame part to repeat (then nothing is to be written).
std::int32_t makeSlowMotionRepeat(RewriteState &state);

// Writes the clock text H:MM:SS and a zero byte (8 bytes) for a count of tenth-second frames.
void formatLevelTime(char *text, std::int32_t frames);
