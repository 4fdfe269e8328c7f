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

// Keeps the slow-motion repeats of the block just written, once it is settled in the client's
// frames: "-s<n>" of them, or none when the block has no frame part to repeat. They wait for the
// next block, and are written before anything else is (writeHeldRepeats).
void holdSlowMotionRepeats(RewriteState &state);

// Writes the repeats held: as many as keep the frame of the block to be written next readable,
// nextDelta its delta frame (ParsedEntities::noNextFrame for none: another block, the level's
// end).
void writeHeldRepeats(RewriteState &state, std::int32_t nextDelta);

// Writes the repeats held before the block `data` is walked, for the delta frame its first
// svc_frame will have, or the one the recent frames foretell.
void writeHeldRepeatsBefore(RewriteState &state, std::span<const std::uint8_t> data);

// Writes the clock text H:MM:SS and a zero byte (8 bytes) for a count of tenth-second frames.
void formatLevelTime(char *text, std::int32_t frames);
