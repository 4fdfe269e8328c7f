// The state a Quake II client holds while it plays a recording: the config string array, the
// baselines and the recent frames with their player state and entities, fed message by message.
#pragma once

#include "common/block_cursor.h"
#include "quake2/protocol.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Fields are kept as the message codes them (a coordinate in eighths, an angle as its byte or
// short, the blend as bytes), which the client's floats hold exactly, so that a state coded
// again gives back the same bytes.

// entity_state_t.
struct EntityState {
    std::int32_t number = 0;
    std::array<std::int16_t, 3> origin{};
    std::array<std::uint8_t, 3> angles{};
    std::array<std::int16_t, 3> oldOrigin{};
    std::array<std::uint8_t, 4> modelIndex{}; // modelindex, modelindex2 to modelindex4
    std::int32_t frame = 0;
    std::int32_t skinNum = 0;
    std::uint32_t effects = 0;
    std::int32_t renderFx = 0;
    std::int32_t solid = 0;
    std::uint8_t sound = 0;
    std::uint8_t event = 0;

    bool operator==(const EntityState &) const = default;
};

// pmove_state_t.
struct PlayerMove {
    std::uint8_t type = 0;
    std::array<std::int16_t, 3> origin{};
    std::array<std::int16_t, 3> velocity{};
    std::uint8_t time = 0;
    std::uint8_t flags = 0;
    std::int16_t gravity = 0;
    std::array<std::int16_t, 3> deltaAngles{};

    bool operator==(const PlayerMove &) const = default;
};

// player_state_t. The pmove type is kept as recorded: a client playing a demo sets its own to
// PM_FREEZE after every read, which changes nothing a recording codes.
struct PlayerState {
    PlayerMove pmove;
    std::array<std::int8_t, 3> viewOffset{};  // quarters
    std::array<std::int16_t, 3> viewAngles{}; // 65536 to the turn
    std::array<std::int8_t, 3> kickAngles{};  // quarters
    std::uint8_t gunIndex = 0;
    std::uint8_t gunFrame = 0;
    std::array<std::int8_t, 3> gunOffset{}; // quarters
    std::array<std::int8_t, 3> gunAngles{}; // quarters
    std::array<std::uint8_t, 4> blend{};    // 255ths
    std::uint8_t fov = 0;
    std::uint8_t rdFlags = 0;
    std::array<std::int16_t, MAX_STATS> stats{};

    bool operator==(const PlayerState &) const = default;
};

// frame_t: one svc_frame with its svc_playerinfo and svc_packetentities, as the client keeps it.
struct ClientFrame {
    bool valid = false; // the client could build it: no delta, or its delta frame was held
    std::int32_t serverFrame = 0;
    std::int32_t deltaFrame = 0;
    std::uint8_t suppressCount = 0; // the byte behind the delta frame (none in protocol 26)
    std::int32_t areaBytes = 0;     // area bits as sent, at most MAX_AREA_BYTES kept
    std::array<std::uint8_t, MAX_AREA_BYTES> areaBits{};
    PlayerState playerState;
    std::vector<EntityState> entities; // in the order the client built them
    std::int32_t parseEntities = 0;    // the client's count of parsed entities before this frame

    bool operator==(const ClientFrame &) const = default;
};

// Where a frame stands between its three messages.
enum class FrameStage : std::uint8_t {
    none,             // no frame in progress
    awaitsPlayerInfo, // svc_frame read
    awaitsEntities,   // svc_playerinfo read
};

struct ClientState {
    std::int32_t protocol = PROTOCOL_VERSION_LAST_WALKED;
    std::array<char, MAX_CONFIGSTRINGS * MAX_QPATH> configStrings{};
    std::array<EntityState, MAX_EDICTS> baselines{};
    std::array<ClientFrame, UPDATE_BACKUP> frames{}; // frame n at n % UPDATE_BACKUP
    ClientFrame frame;                               // the last frame read, or the one being read
    FrameStage stage = FrameStage::none;
    std::int32_t parseEntities = 0; // entities parsed since svc_serverdata
    std::int32_t framesRead = 0;    // frames completed since svc_serverdata
};

// Takes one server message into the state: in is positioned on its command byte and bounded by
// its block. svc_serverdata clears the state as the client does; svc_configstring,
// svc_spawnbaseline, svc_frame, svc_playerinfo and svc_packetentities change it; others leave it
// alone. A message cut off by its block's end changes nothing: the client stops playing there.
void noteMessage(ClientState &state, BlockReader in);

// The config string of slot index as the client's array holds it there: up to the first zero
// byte, which may lie in a later slot.
std::string_view configString(const ClientState &state, std::int32_t index);

// The frame the client holds for a delta frame number, or nullptr: none for a delta frame of 0
// or less, or one whose slot holds another frame.
const ClientFrame *heldFrame(const ClientState &state, std::int32_t deltaFrame);

// Entity delta decoding, shared with the coder's checks: the client's CL_ParseEntityBits (the
// mask, then the number) and CL_ParseDelta (from, with old_origin taken from its origin and the
// event cleared unless sent).
std::uint32_t readEntityBits(BlockReader &in, std::int32_t &number);
EntityState readEntityDelta(BlockReader &in, const EntityState &from, std::int32_t number, std::uint32_t bits);
