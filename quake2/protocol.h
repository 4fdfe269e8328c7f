// Quake II network protocol names used by the rewriter: server message command bytes, the bits
// of sound flags, entity update masks and player state flags, and the stats it touches.
#pragma once

#include <array>
#include <cstdint>

// Server message command bytes, with each message's payload after the command byte.
enum ServerCommand : std::uint8_t {
    svc_bad = 0,
    svc_muzzleflash = 1,     // [short entity] [byte flash]
    svc_muzzleflash2 = 2,    // [short entity] [byte flash]
    svc_temp_entity = 3,     // [byte type] [payload of the type]
    svc_layout = 4,          // [string layout program]
    svc_inventory = 5,       // [short count] x 256
    svc_nop = 6,             //
    svc_disconnect = 7,      //
    svc_reconnect = 8,       //
    svc_sound = 9,           // [byte flags] [byte sound] [optional fields by flags]
    svc_print = 10,          // [byte level] [string text]
    svc_stufftext = 11,      // [string console command]
    svc_serverdata = 12,     // [long protocol] [long count] [byte flag] [string gamedir] [short player] [string title]
    svc_configstring = 13,   // [short index] [string text]
    svc_spawnbaseline = 14,  // [entity delta]
    svc_centerprint = 15,    // [string text]
    svc_download = 16,       // [short size] [byte percent] [size bytes]
    svc_playerinfo = 17,     // [short flags] [fields by flags] [long statbits] [short stat] per bit
    svc_packetentities = 18, // [entity delta] ... [entity number 0]
    svc_deltapacketentities = 19, // [entity delta] ... [entity number 0]
    svc_frame = 20,               // [long serverframe] [long deltaframe] [byte ?] [byte areabytes] [areabits]
};

// Payload bytes behind the type byte of each temp entity type 0 to 28, as the client reads
// them: a position is 6 bytes, a direction 1. Type 26 (green blood) is a position and a
// direction, type 27 (the blue hyperblaster) two positions.
inline constexpr std::array<std::uint8_t, 29> tempEntityPayloadSizes = {
    7, 7, 7, 12, 7, 6, 6, 6, 6, 7, 9, 12, 7, 7, 7, 9, 14, 6, 6, 14, 6, 6, 6, 12, 20, 9, 7, 12, 6};

// svc_frame's two frame numbers, the server frame and the delta frame, from this byte of the
// message on: a frozen game sends frames that differ in nothing else.
inline constexpr std::int32_t svcFrameNumbersAt = 1;
inline constexpr std::int32_t svcFrameNumbersBytes = 8;
inline constexpr std::int32_t svcFrameDeltaFrameAt = svcFrameNumbersAt + 4;

// The protocol version whose svc_frame lacks the byte between the delta frame and the area bits.
inline constexpr std::int32_t PROTOCOL_VERSION_OLD = 26;
// The protocols whose messages stand as the walk knows them: 26 to 34. Others number or lay out
// their messages differently and are not walked.
inline constexpr std::int32_t PROTOCOL_VERSION_FIRST_WALKED = PROTOCOL_VERSION_OLD;
inline constexpr std::int32_t PROTOCOL_VERSION_LAST_WALKED = 34;
// Recordings of protocols 1 to 25 number their messages otherwise: svc_serverdata is byte 7
// there (svc_disconnect here, which no recording begins with).
inline constexpr std::uint8_t svc_serverdata_old_numbering = 7;
inline constexpr std::int32_t PROTOCOL_VERSION_LAST_OLD_NUMBERING = 25;

constexpr bool isWalkedProtocol(std::int32_t version) {
    return version >= PROTOCOL_VERSION_FIRST_WALKED && version <= PROTOCOL_VERSION_LAST_WALKED;
}

// svc_frame's bytes before its area bits: the command byte, the two frame numbers, the byte
// behind them (none in protocol 26) and the count of area bytes, which stands last.
constexpr std::int32_t svcFrameHeaderBytes(std::int32_t version) {
    return 1 + svcFrameNumbersBytes + (version != PROTOCOL_VERSION_OLD ? 1 : 0) + 1;
}

// svc_sound flags.
inline constexpr std::uint8_t SND_VOLUME = 0x01;
inline constexpr std::uint8_t SND_ATTENUATION = 0x02;
inline constexpr std::uint8_t SND_POS = 0x04;
inline constexpr std::uint8_t SND_ENT = 0x08;
inline constexpr std::uint8_t SND_OFFSET = 0x10;

// Entity update mask bits.
inline constexpr std::uint32_t U_ORIGIN1 = 1u << 0;
inline constexpr std::uint32_t U_ORIGIN2 = 1u << 1;
inline constexpr std::uint32_t U_ANGLE2 = 1u << 2;
inline constexpr std::uint32_t U_ANGLE3 = 1u << 3;
inline constexpr std::uint32_t U_FRAME8 = 1u << 4;
inline constexpr std::uint32_t U_EVENT = 1u << 5;
inline constexpr std::uint32_t U_REMOVE = 1u << 6;
inline constexpr std::uint32_t U_MOREBITS1 = 1u << 7;
inline constexpr std::uint32_t U_NUMBER16 = 1u << 8;
inline constexpr std::uint32_t U_ORIGIN3 = 1u << 9;
inline constexpr std::uint32_t U_ANGLE1 = 1u << 10;
inline constexpr std::uint32_t U_MODEL = 1u << 11;
inline constexpr std::uint32_t U_RENDERFX8 = 1u << 12;
inline constexpr std::uint32_t U_EFFECTS8 = 1u << 14;
inline constexpr std::uint32_t U_MOREBITS2 = 1u << 15;
inline constexpr std::uint32_t U_SKIN8 = 1u << 16;
inline constexpr std::uint32_t U_FRAME16 = 1u << 17;
inline constexpr std::uint32_t U_RENDERFX16 = 1u << 18;
inline constexpr std::uint32_t U_EFFECTS16 = 1u << 19;
inline constexpr std::uint32_t U_MODEL2 = 1u << 20;
inline constexpr std::uint32_t U_MODEL3 = 1u << 21;
inline constexpr std::uint32_t U_MODEL4 = 1u << 22;
inline constexpr std::uint32_t U_MOREBITS3 = 1u << 23;
inline constexpr std::uint32_t U_OLDORIGIN = 1u << 24;
inline constexpr std::uint32_t U_SKIN16 = 1u << 25;
inline constexpr std::uint32_t U_SOUND = 1u << 26;
inline constexpr std::uint32_t U_SOLID = 1u << 27;

// Entity numbers from this one on are out of range in a packet entity list.
inline constexpr std::int32_t MAX_EDICTS = 1024;

// Player state flags.
inline constexpr std::uint16_t PS_M_TYPE = 1u << 0;
inline constexpr std::uint16_t PS_M_ORIGIN = 1u << 1;
inline constexpr std::uint16_t PS_M_VELOCITY = 1u << 2;
inline constexpr std::uint16_t PS_M_TIME = 1u << 3;
inline constexpr std::uint16_t PS_M_FLAGS = 1u << 4;
inline constexpr std::uint16_t PS_M_GRAVITY = 1u << 5;
inline constexpr std::uint16_t PS_M_DELTA_ANGLES = 1u << 6;
inline constexpr std::uint16_t PS_VIEWOFFSET = 1u << 7;
inline constexpr std::uint16_t PS_VIEWANGLES = 1u << 8;
inline constexpr std::uint16_t PS_KICKANGLES = 1u << 9;
inline constexpr std::uint16_t PS_BLEND = 1u << 10;
inline constexpr std::uint16_t PS_FOV = 1u << 11;
inline constexpr std::uint16_t PS_WEAPONINDEX = 1u << 12;
inline constexpr std::uint16_t PS_WEAPONFRAME = 1u << 13;
inline constexpr std::uint16_t PS_RDFLAGS = 1u << 14;

// The stat that tells the client to draw the layout program, and the number of stats.
inline constexpr int STAT_LAYOUTS = 13;
inline constexpr int MAX_STATS = 32;

// Config strings: the player skins, "name\\model/skin", one per client slot, stand behind the
// models, sounds, images, light styles and items (256 of each).
inline constexpr std::int32_t MAX_CLIENTS = 256;
inline constexpr std::int32_t CS_PLAYERSKINS = 1312;

// The client's config string array: MAX_CONFIGSTRINGS slots of MAX_QPATH bytes in one run of
// chars, so a long string written at one slot runs on into the slots after it.
inline constexpr std::int32_t MAX_QPATH = 64;
inline constexpr std::int32_t MAX_CONFIGSTRINGS = 2080;
// The longest string the client reads from a message: its string buffer holds 2048 chars.
inline constexpr std::int32_t MAX_READ_STRING = 2047;

// The frames a client holds to resolve delta frames (one per frame number modulo UPDATE_BACKUP),
// and the entity states it keeps behind them: a delta source whose entities lie more than
// MAX_PARSE_ENTITIES - 128 parsed entities back counts as too old.
inline constexpr std::int32_t UPDATE_BACKUP = 16;
inline constexpr std::int32_t MAX_PARSE_ENTITIES = 1024;
// The area bits a client's frame holds: one bit per area, MAX_MAP_AREAS of them.
inline constexpr std::int32_t MAX_MAP_AREAS = 256;
inline constexpr std::int32_t MAX_AREA_BYTES = MAX_MAP_AREAS / 8;
