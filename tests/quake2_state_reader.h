// Reads the state a Quake II client holds at every frame of a recording (config strings,
// baselines, player state and entities, following delta frames), written apart from the tool's
// client state model so that the tests check the model and the frame coder against it.
#pragma once

#include "tests/quake2_reader.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace q2state {

using Triple = std::array<int, 3>;

struct Entity {
    int number = 0;
    Triple origin{};
    Triple angles{};
    Triple oldOrigin{};
    std::array<int, 4> models{};
    int frame = 0;
    int skin = 0;
    std::uint32_t effects = 0;
    int renderFx = 0;
    int solid = 0;
    int sound = 0;
    int event = 0;
    bool operator==(const Entity &) const = default;
};

struct Player {
    int pmType = 0;
    Triple pmOrigin{};
    Triple pmVelocity{};
    int pmTime = 0;
    int pmFlags = 0;
    int gravity = 0;
    Triple deltaAngles{};
    Triple viewOffset{};
    Triple viewAngles{};
    Triple kickAngles{};
    int gunIndex = 0;
    int gunFrame = 0;
    Triple gunOffset{};
    Triple gunAngles{};
    std::array<int, 4> blend{};
    int fov = 0;
    int rdFlags = 0;
    std::array<int, 32> stats{};
    bool operator==(const Player &) const = default;
};

// One frame as the client holds it once its svc_packetentities is read.
struct Frame {
    int serverFrame = 0;
    int deltaFrame = 0;
    bool valid = false; // no delta, or the delta frame is held
    std::vector<std::uint8_t> areaBits;
    Player player;
    std::vector<Entity> entities;
    bool operator==(const Frame &) const = default;
};

// Every frame of a recording in order, with a digest of the config string array (2080 slots of
// 64 chars) as it stood at each; the array itself and the baselines as they stand at the end.
struct Reading {
    std::vector<Frame> frames;
    std::vector<std::size_t> configDigests; // one per frame
    std::vector<char> configStrings;
    std::vector<Entity> baselines; // 1024
    std::string error;             // empty when every message was read
    // Every frame the client could not use, in file order, as "frame N at block offset O deltas
    // from D, which ..." with the reason: its slot (D modulo 16) holds another frame or none (the
    // client drops it: "Delta frame too old"), D's entities lie too far back, or D is a frame the
    // client could not use itself (it reads it, but builds on garbage, as every frame after a
    // dropped one does until an uncompressed frame).
    std::vector<std::string> unusableFrames;
};

Reading readStates(const q2read::Demo &demo);

// The digest of a config string array that readStates records.
std::size_t configDigest(const char *strings, std::size_t size);

} // namespace q2state
