// "-c": the stretch of level time of a level that is written. A clip that starts at the level's
// first frame is the level file cut at its end; one that starts later begins with the state the
// client holds at its start and a whole first frame.
#pragma once

#include "quake2/client_state.h"
#include "quake2/rewrite_state.h"

#include <cstdint>
#include <memory>
#include <vector>

// The level frame (0 for the level's first frame, ten a second) of the block just walked: the
// frame it holds, or the last one before it; -1 in the setup before the first frame.
inline std::int32_t blockLevelFrame(const RewriteState &state) { return state.clock.levelFrames - 1; }

// The first and the last level frame of the clip; the first is 0 or less for a clip from the
// level's first frame.
std::int64_t clipFirstFrame(const Settings &settings);
std::int64_t clipLastFrame(const Settings &settings);

// True when a clip starts after the level's first frame: the blocks before its start are walked
// into the client's state and not written.
inline bool clipStartsLater(const Settings &settings) { return settings.clipping && clipFirstFrame(settings) > 0; }

// The level ended, at its last frame, before the clip's first frame.
bool levelEndsBeforeClip(const RewriteState &state);

// What a clip that starts later keeps of the level's blocks before its start: the client of the
// level file's state and the messages its first blocks are made of.
struct LevelClip {
    std::unique_ptr<ClientState> client = std::make_unique<ClientState>();
    std::vector<std::uint8_t> serverData;                 // the level's svc_serverdata, as written
    std::vector<std::vector<std::uint8_t>> setupMessages; // the setup's baselines and stuff texts, as written
    std::vector<std::uint8_t> inventory;                  // the latest svc_inventory, or none
    std::vector<std::uint8_t> layout;                     // the latest svc_layout, or none
    std::int32_t firstServerFrame = 0;                    // the clip's first frame
    std::int32_t lastServerFrame = 0;                     // the clip's latest frame
};

// Takes the block just walked (its output block whole, the clock included) into the clip: a
// block the level file holds (written) is read into the client's state; one inside the clip
// (inClip) is written, its first frame whole with the state before it and every frame that
// deltas from before the clip coded anew. A block of the clip that needs nothing coded anew is
// left to the caller, which writes it as it stands: false then.
bool writeClipBlock(RewriteState &state, LevelClip &clip, bool written, bool inClip, bool setupBlock);
