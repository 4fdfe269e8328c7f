// The Quake message reader: walks the server messages of one demo block message by message, as
// the Quake client reads them in protocols 15, 666 and 999, and keeps the part of the client's
// state the tool reports (level time, monsters and secrets, players) and a clip needs to start.
#pragma once

#include "common/block_cursor.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

// The Quake protocol's names, apart from Quake II's, whose command bytes differ.
namespace quake {

// Server message command bytes, with each message's payload after the command byte. A coord and
// an angle have the sizes the protocol flags give them (see coordBytes and angleBytes).
enum ServerCommand : std::uint8_t {
    svc_bad = 0,
    svc_nop = 1,               //
    svc_disconnect = 2,        //
    svc_updatestat = 3,        // [byte stat] [long value]
    svc_version = 4,           // [long protocol]
    svc_setview = 5,           // [short entity]
    svc_sound = 6,             // [byte flags] [optional fields by flags] [coord x3]
    svc_time = 7,              // [float server time]
    svc_print = 8,             // [string text]
    svc_stufftext = 9,         // [string console command]
    svc_setangle = 10,         // [angle x3]
    svc_serverinfo = 11,       // [long protocol] ([long flags] in 999) [byte maxclients] [byte gametype]
                               // [string title] [string model]... [""] [string sound]... [""]
    svc_lightstyle = 12,       // [byte style] [string pattern]
    svc_updatename = 13,       // [byte player] [string name]
    svc_updatefrags = 14,      // [byte player] [short frags]
    svc_clientdata = 15,       // [short bits] [extension bytes by bits] [fields by bits]
    svc_stopsound = 16,        // [short entity << 3 | channel]
    svc_updatecolors = 17,     // [byte player] [byte colours]
    svc_particle = 18,         // [coord x3] [char direction x3] [byte count] [byte colour]
    svc_damage = 19,           // [byte armour] [byte blood] [coord x3]
    svc_spawnstatic = 20,      // [baseline]
    svc_spawnbaseline = 22,    // [short entity] [baseline]
    svc_temp_entity = 23,      // [byte type] [payload of the type]
    svc_setpause = 24,         // [byte paused]
    svc_signonnum = 25,        // [byte stage]
    svc_centerprint = 26,      // [string text]
    svc_killedmonster = 27,    //
    svc_foundsecret = 28,      //
    svc_spawnstaticsound = 29, // [coord x3] [byte sound] [byte volume] [byte attenuation]
    svc_intermission = 30,     //
    svc_finale = 31,           // [string text]
    svc_cdtrack = 32,          // [byte track] [byte loop track]
    svc_sellscreen = 33,       //
    svc_cutscene = 34,         // [string text]
    // The FitzQuake family's messages.
    svc_skybox = 37,            // [string sky name]
    svc_bf = 40,                //
    svc_fog = 41,               // [byte density] [byte red] [byte green] [byte blue] [short time]
    svc_spawnbaseline2 = 42,    // [short entity] [byte bits] [baseline with fields by bits]
    svc_spawnstatic2 = 43,      // [byte bits] [baseline with fields by bits]
    svc_spawnstaticsound2 = 44, // [coord x3] [short sound] [byte volume] [byte attenuation]
    svc_achievement = 52,       // [string achievement]
    svc_localsound = 56,        // [byte flags] [byte sound, or short with SND_LARGESOUND]
};

// A demo block: its length, the three view angles, then that many message bytes.
inline constexpr std::int64_t blockLengthBytes = 4;
inline constexpr std::int64_t blockHeaderBytes = 16; // length and three view angles before the messages
// The most message bytes a block can claim; recordings of modern engines exceed the original
// servers' 8000, but no client reads a block anywhere near this long.
inline constexpr std::int32_t quakeBlockLengthMost = 1 << 24;
// A length field that a block can have: from 0 to quakeBlockLengthMost.
constexpr bool isQuakeBlockLength(std::int32_t claimed) { return claimed >= 0 && claimed <= quakeBlockLengthMost; }
// The longest block whose messages are read: far more than any Quake server sends (the original
// servers 8000 bytes, the FitzQuake family's 64000 or 65536); a client refuses a longer block.
inline constexpr std::int32_t readBlockBytesMost = 1 << 20;

// A command byte with this bit set is an entity update ("fast update"): its low seven bits are
// the update's first bits.
inline constexpr std::uint8_t U_SIGNAL = 0x80;

// Entity update bits, in the order of the bytes that carry them.
inline constexpr std::uint32_t U_MOREBITS = 1u << 0; // a second byte of bits follows
inline constexpr std::uint32_t U_ORIGIN1 = 1u << 1;
inline constexpr std::uint32_t U_ORIGIN2 = 1u << 2;
inline constexpr std::uint32_t U_ORIGIN3 = 1u << 3;
inline constexpr std::uint32_t U_ANGLE2 = 1u << 4;
inline constexpr std::uint32_t U_NOLERP = 1u << 5; // no data
inline constexpr std::uint32_t U_FRAME = 1u << 6;
inline constexpr std::uint32_t U_ANGLE1 = 1u << 8;
inline constexpr std::uint32_t U_ANGLE3 = 1u << 9;
inline constexpr std::uint32_t U_MODEL = 1u << 10;
inline constexpr std::uint32_t U_COLORMAP = 1u << 11;
inline constexpr std::uint32_t U_SKIN = 1u << 12;
inline constexpr std::uint32_t U_EFFECTS = 1u << 13;
inline constexpr std::uint32_t U_LONGENTITY = 1u << 14;
// Protocols 666 and 999 only.
inline constexpr std::uint32_t U_EXTEND1 = 1u << 15; // a third byte of bits follows
inline constexpr std::uint32_t U_ALPHA = 1u << 16;
inline constexpr std::uint32_t U_FRAME2 = 1u << 17;
inline constexpr std::uint32_t U_MODEL2 = 1u << 18;
inline constexpr std::uint32_t U_LERPFINISH = 1u << 19;
inline constexpr std::uint32_t U_SCALE = 1u << 20;
inline constexpr std::uint32_t U_EXTEND2 = 1u << 23; // a fourth byte of bits follows

// svc_clientdata bits.
inline constexpr std::uint32_t SU_VIEWHEIGHT = 1u << 0;
inline constexpr std::uint32_t SU_IDEALPITCH = 1u << 1;
inline constexpr std::uint32_t SU_PUNCH1 = 1u << 2;
inline constexpr std::uint32_t SU_PUNCH2 = 1u << 3;
inline constexpr std::uint32_t SU_PUNCH3 = 1u << 4;
inline constexpr std::uint32_t SU_VELOCITY1 = 1u << 5;
inline constexpr std::uint32_t SU_VELOCITY2 = 1u << 6;
inline constexpr std::uint32_t SU_VELOCITY3 = 1u << 7;
inline constexpr std::uint32_t SU_ITEMS = 1u << 9;     // the items are sent whether it is set or not
inline constexpr std::uint32_t SU_ONGROUND = 1u << 10; // no data
inline constexpr std::uint32_t SU_INWATER = 1u << 11;  // no data
inline constexpr std::uint32_t SU_WEAPONFRAME = 1u << 12;
inline constexpr std::uint32_t SU_ARMOR = 1u << 13;
inline constexpr std::uint32_t SU_WEAPON = 1u << 14;
// The FitzQuake family's: extension bytes of bits and the high bytes of the fields.
inline constexpr std::uint32_t SU_EXTEND1 = 1u << 15;
inline constexpr std::uint32_t SU_WEAPON2 = 1u << 16;
inline constexpr std::uint32_t SU_ARMOR2 = 1u << 17;
inline constexpr std::uint32_t SU_AMMO2 = 1u << 18;
inline constexpr std::uint32_t SU_SHELLS2 = 1u << 19;
inline constexpr std::uint32_t SU_NAILS2 = 1u << 20;
inline constexpr std::uint32_t SU_ROCKETS2 = 1u << 21;
inline constexpr std::uint32_t SU_CELLS2 = 1u << 22;
inline constexpr std::uint32_t SU_EXTEND2 = 1u << 23;
inline constexpr std::uint32_t SU_WEAPONFRAME2 = 1u << 24;
inline constexpr std::uint32_t SU_WEAPONALPHA = 1u << 25;

// svc_sound flags; the last two are the FitzQuake family's.
inline constexpr std::uint8_t SND_VOLUME = 1u << 0;
inline constexpr std::uint8_t SND_ATTENUATION = 1u << 1;
inline constexpr std::uint8_t SND_LARGEENTITY = 1u << 3; // [short entity] [byte channel]
inline constexpr std::uint8_t SND_LARGESOUND = 1u << 4;  // a short sound number

// Bits of svc_spawnbaseline2 and svc_spawnstatic2.
inline constexpr std::uint8_t B_LARGEMODEL = 1u << 0; // a short model
inline constexpr std::uint8_t B_LARGEFRAME = 1u << 1; // a short frame
inline constexpr std::uint8_t B_ALPHA = 1u << 2;
inline constexpr std::uint8_t B_SCALE = 1u << 3;

// Temp entity types.
enum TempEntity : std::uint8_t {
    TE_SPIKE = 0,        // [coord x3]
    TE_SUPERSPIKE = 1,   // [coord x3]
    TE_GUNSHOT = 2,      // [coord x3]
    TE_EXPLOSION = 3,    // [coord x3]
    TE_TAREXPLOSION = 4, // [coord x3]
    TE_LIGHTNING1 = 5,   // [short entity] [coord x3 start] [coord x3 end]
    TE_LIGHTNING2 = 6,   // [short entity] [coord x3 start] [coord x3 end]
    TE_WIZSPIKE = 7,     // [coord x3]
    TE_KNIGHTSPIKE = 8,  // [coord x3]
    TE_LIGHTNING3 = 9,   // [short entity] [coord x3 start] [coord x3 end]
    TE_LAVASPLASH = 10,  // [coord x3]
    TE_TELEPORT = 11,    // [coord x3]
    TE_EXPLOSION2 = 12,  // [coord x3] [byte first colour] [byte colours]
    TE_BEAM = 13,        // [short entity] [coord x3 start] [coord x3 end]
};

// Serverinfo protocols: the original servers', the FitzQuake family's, and RMQ's, which carries
// protocol flags behind the protocol number.
inline constexpr std::int32_t PROTOCOL_NETQUAKE = 15;
inline constexpr std::int32_t PROTOCOL_FITZQUAKE = 666;
inline constexpr std::int32_t PROTOCOL_RMQ = 999;

// RMQ's protocol flags: the sizes of coords and angles, and fields the server may send.
inline constexpr std::uint32_t PRFL_SHORTANGLE = 1u << 1;
inline constexpr std::uint32_t PRFL_FLOATANGLE = 1u << 2;
inline constexpr std::uint32_t PRFL_24BITCOORD = 1u << 3;
inline constexpr std::uint32_t PRFL_FLOATCOORD = 1u << 4;
inline constexpr std::uint32_t PRFL_EDICTSCALE = 1u << 5;
inline constexpr std::uint32_t PRFL_ALPHASANITY = 1u << 6;
inline constexpr std::uint32_t PRFL_INT32COORD = 1u << 7;

// Bytes of a coord and of an angle under the protocol flags (which are 0 but in protocol 999).
constexpr std::int32_t coordBytes(std::uint32_t flags) {
    if (flags & (PRFL_FLOATCOORD | PRFL_INT32COORD)) return 4;
    return (flags & PRFL_24BITCOORD) ? 3 : 2;
}
constexpr std::int32_t angleBytes(std::uint32_t flags) {
    if (flags & PRFL_FLOATANGLE) return 4;
    return (flags & PRFL_SHORTANGLE) ? 2 : 1;
}

constexpr bool isKnownProtocol(std::int32_t protocol) {
    return protocol == PROTOCOL_NETQUAKE || protocol == PROTOCOL_FITZQUAKE || protocol == PROTOCOL_RMQ;
}

// The client's array sizes and the stats the tool reads.
inline constexpr int MAX_CL_STATS = 32;
inline constexpr int MAX_LIGHTSTYLES = 64;
inline constexpr int MAX_SCOREBOARD = 16;
inline constexpr int STAT_TOTALSECRETS = 11;
inline constexpr int STAT_TOTALMONSTERS = 12;
inline constexpr int STAT_SECRETS = 13;
inline constexpr int STAT_MONSTERS = 14;

} // namespace quake

// One player slot of the scoreboard, as the client holds it.
struct QuakePlayerSlot {
    std::string name; // the bytes of svc_updatename, without the zero byte
    std::int16_t frags = 0;
    std::uint8_t colors = 0;

    bool operator==(const QuakePlayerSlot &) const = default;
};

// The client's state that the reader keeps, passed by the caller from block to block. An
// svc_serverinfo begins a level: as the client does, it clears everything but what it sets.
// The "set" bits tell which slots a message of the level has set, so that a clip sets those
// alone.
struct QuakeClientState {
    std::int32_t protocol = quake::PROTOCOL_NETQUAKE;
    std::uint32_t protocolFlags = 0; // protocol 999's; 0 in the others
    std::uint8_t maxClients = 0;
    bool serverInfoRead = false;  // the level's svc_serverinfo was read
    std::uint8_t signonStage = 0; // the last svc_signonnum

    // svc_time: the level's first and last. The first ends the level's sign-on; a level without
    // one holds no frame.
    bool timeRead = false; // an svc_time came after the level's svc_serverinfo
    float firstTime = 0;
    float lastTime = 0;
    // The last of svc_intermission, svc_finale and svc_cutscene, its text and the last svc_time
    // before it: the client takes each as its intermission's kind, sets the completed time the
    // intermission screen shows to its clock then, and shows the text of the other two. Nothing
    // of a level takes the client out of it again; the next level's svc_serverinfo does.
    std::uint8_t completion = 0; // its command byte; 0: none came
    std::string completionText;
    float completedTime = 0;

    // Messages counted: svc_killedmonster and svc_foundsecret.
    std::int32_t killedMonsters = 0;
    std::int32_t foundSecrets = 0;
    // The stats as the client holds them: svc_updatestat sets one, svc_killedmonster and
    // svc_foundsecret add one to STAT_MONSTERS and STAT_SECRETS.
    std::array<std::int32_t, quake::MAX_CL_STATS> stats{};
    std::bitset<quake::MAX_CL_STATS> statsSet;

    std::array<std::string, quake::MAX_LIGHTSTYLES> lightStyles;
    std::bitset<quake::MAX_LIGHTSTYLES> lightStylesSet;

    std::array<QuakePlayerSlot, quake::MAX_SCOREBOARD> players;
    std::bitset<quake::MAX_SCOREBOARD> namesSet;
    std::bitset<quake::MAX_SCOREBOARD> fragsSet;
    std::bitset<quake::MAX_SCOREBOARD> colorsSet;
    // Every name the level's svc_updatename messages set, once each, in order of first
    // appearance; an empty name is no player.
    std::vector<std::string> levelPlayers;

    bool cdTrackSet = false;
    std::uint8_t cdTrack = 0;
    std::uint8_t loopTrack = 0;
    bool viewEntitySet = false;
    std::int16_t viewEntity = 0;

    // The last svc_setpause: the game stands paused while it is not 0.
    std::uint8_t paused = 0;
    // The FitzQuake family's sky and fog, as the last svc_skybox and svc_fog set them over the
    // map's own; of the fog, its density and colour, where its fade ends.
    bool skyboxSet = false;
    std::string skybox;
    bool fogSet = false;
    std::array<std::uint8_t, 4> fog{}; // density, red, green, blue

    // The static entities, static sounds and baselines the client was given, each message whole
    // in the order they came: the client adds every static entity and sound, and a baseline
    // replaces the one its entity had. `spawnEnds` holds where each message ends in `spawns`.
    std::vector<std::uint8_t> spawns;
    std::vector<std::size_t> spawnEnds;

    bool operator==(const QuakeClientState &) const = default;
};

enum class QuakeWalkEnd {
    clean,             // every message read (or, as asked, those up to the block's first svc_time)
    pastEnd,           // a message runs past the end of the block
    unknownCommand,    // a command byte no Quake client reads
    unknownTempEntity, // an svc_temp_entity of a type no Quake client reads
    unknownProtocol,   // an svc_serverinfo or svc_version of a protocol the reader does not know
};

// How a walk over one block ended.
struct QuakeBlockWalk {
    QuakeWalkEnd end = QuakeWalkEnd::clean;
    // The index in the block of the command byte of the message the walk stopped at; where the
    // walk ended when it is clean.
    std::int32_t index = 0;
    std::uint8_t commandByte = 0;
    std::int32_t value = 0; // the temp entity type or the protocol number that was not known
    bool timeRead = false;  // the walk read an svc_time
};

enum class QuakeReadExtent {
    untilTime,  // stop just past the block's first svc_time
    wholeBlock, // read every message
};

// Reads the messages of one block from the cursor's readIndex on, keeping what they set in
// `state`. The cursor holds the block's messages alone: the bytes behind its length field and
// its view angles. The walk stops at a message cut off by the block's end (the cursor fails; the
// message changes no state), before an unknown command byte (readIndex stays on it), or just
// past the first svc_time when asked; a later call with the same cursor reads on from there.
QuakeBlockWalk readQuakeMessages(BlockReader &in, QuakeClientState &state, QuakeReadExtent extent);

// The name of a command byte's message ("svc_time", "entity update"), or nullptr when the
// reader knows no message of that byte.
const char *quakeMessageName(std::uint8_t commandByte);

// The figures of a level's row, from the state at the level's end.
struct QuakeLevelFigures {
    bool timed = false; // the level holds an svc_time
    double seconds = 0; // the last svc_time less the first
    double start = 0;   // the first svc_time: the server's clock when the level's play began
    std::int32_t monsters = 0;
    std::int32_t monstersTotal = 0;
    std::int32_t secrets = 0;
    std::int32_t secretsTotal = 0;
    std::vector<std::string> players;
};
QuakeLevelFigures quakeLevelFigures(const QuakeClientState &state);
