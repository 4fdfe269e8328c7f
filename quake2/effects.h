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
// The clock layout appended to a block: svc_layout and the program drawing the clock text.
inline constexpr std::int32_t clockLayoutBytes = 34;

void copyLayout(RewriteState &state);
void advanceFrameCounters(RewriteState &state);
void appendLevelClock(RewriteState &state);
void writeSlowMotionRepeats(RewriteState &state);

// Writes the clock text H:MM:SS and a zero byte (8 bytes) for a count of tenth-second frames.
void formatLevelTime(char *text, std::int32_t frames);
