// Builds Quake recordings for the tests, the sample demos, the fuzz seeds and the benchmark: the
// CD-track line, demo blocks (length, view angles, messages) and the messages a level opens with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q1 {

using Bytes = std::vector<std::uint8_t>;

// Message types of the Quake protocol that the fixtures write.
inline constexpr std::uint8_t svc_nop = 1;                //
inline constexpr std::uint8_t svc_disconnect = 2;         //
inline constexpr std::uint8_t svc_updatestat = 3;         // [byte stat] [long value]
inline constexpr std::uint8_t svc_version = 4;            // [long protocol]
inline constexpr std::uint8_t svc_setview = 5;            // [short entity]
inline constexpr std::uint8_t svc_sound = 6;              // see sound()
inline constexpr std::uint8_t svc_time = 7;               // [float time]
inline constexpr std::uint8_t svc_print = 8;              // [string text]
inline constexpr std::uint8_t svc_stufftext = 9;          // [string text]
inline constexpr std::uint8_t svc_setangle = 10;          // [angle x3]
inline constexpr std::uint8_t svc_serverinfo = 11;        // see ServerInfo
inline constexpr std::uint8_t svc_lightstyle = 12;        // [byte style] [string pattern]
inline constexpr std::uint8_t svc_updatename = 13;        // [byte player] [string name]
inline constexpr std::uint8_t svc_updatefrags = 14;       // [byte player] [short frags]
inline constexpr std::uint8_t svc_clientdata = 15;        // see clientData()
inline constexpr std::uint8_t svc_stopsound = 16;         // [short entity << 3 | channel]
inline constexpr std::uint8_t svc_updatecolors = 17;      // [byte player] [byte colours]
inline constexpr std::uint8_t svc_particle = 18;          // [coord x3] [char x3] [byte count] [byte colour]
inline constexpr std::uint8_t svc_damage = 19;            // [byte armour] [byte blood] [coord x3]
inline constexpr std::uint8_t svc_spawnstatic = 20;       // [baseline]
inline constexpr std::uint8_t svc_spawnbaseline = 22;     // [short entity] [baseline]
inline constexpr std::uint8_t svc_temp_entity = 23;       // [byte type] [payload]
inline constexpr std::uint8_t svc_setpause = 24;          // [byte paused]
inline constexpr std::uint8_t svc_signonnum = 25;         // [byte stage]
inline constexpr std::uint8_t svc_centerprint = 26;       // [string text]
inline constexpr std::uint8_t svc_killedmonster = 27;     //
inline constexpr std::uint8_t svc_foundsecret = 28;       //
inline constexpr std::uint8_t svc_spawnstaticsound = 29;  // [coord x3] [byte sound] [byte volume] [byte attenuation]
inline constexpr std::uint8_t svc_intermission = 30;      //
inline constexpr std::uint8_t svc_finale = 31;            // [string text]
inline constexpr std::uint8_t svc_cdtrack = 32;           // [byte track] [byte loop track]
inline constexpr std::uint8_t svc_sellscreen = 33;        //
inline constexpr std::uint8_t svc_cutscene = 34;          // [string text]
inline constexpr std::uint8_t svc_skybox = 37;            // [string name]
inline constexpr std::uint8_t svc_bf = 40;                //
inline constexpr std::uint8_t svc_fog = 41;               // [byte density] [byte r] [byte g] [byte b] [short time]
inline constexpr std::uint8_t svc_spawnbaseline2 = 42;    // [short entity] [byte bits] [baseline by bits]
inline constexpr std::uint8_t svc_spawnstatic2 = 43;      // [byte bits] [baseline by bits]
inline constexpr std::uint8_t svc_spawnstaticsound2 = 44; // [coord x3] [short sound] [byte volume] [byte attenuation]
inline constexpr std::uint8_t svc_achievement = 52;       // [string name]
inline constexpr std::uint8_t svc_localsound = 56;        // [byte flags] [byte or short sound]

// Entity update fields, by the bits that select them; entityUpdate() adds the bits that say more
// bytes of bits follow (U_MOREBITS, U_EXTEND1, U_EXTEND2) and the signal bit.
inline constexpr std::uint32_t U_ORIGIN1 = 1u << 1;
inline constexpr std::uint32_t U_ORIGIN2 = 1u << 2;
inline constexpr std::uint32_t U_ORIGIN3 = 1u << 3;
inline constexpr std::uint32_t U_ANGLE2 = 1u << 4;
inline constexpr std::uint32_t U_NOLERP = 1u << 5;
inline constexpr std::uint32_t U_FRAME = 1u << 6;
inline constexpr std::uint32_t U_ANGLE1 = 1u << 8;
inline constexpr std::uint32_t U_ANGLE3 = 1u << 9;
inline constexpr std::uint32_t U_MODEL = 1u << 10;
inline constexpr std::uint32_t U_COLORMAP = 1u << 11;
inline constexpr std::uint32_t U_SKIN = 1u << 12;
inline constexpr std::uint32_t U_EFFECTS = 1u << 13;
inline constexpr std::uint32_t U_LONGENTITY = 1u << 14;
inline constexpr std::uint32_t U_ALPHA = 1u << 16; // 666 and 999, as the next four
inline constexpr std::uint32_t U_FRAME2 = 1u << 17;
inline constexpr std::uint32_t U_MODEL2 = 1u << 18;
inline constexpr std::uint32_t U_LERPFINISH = 1u << 19;
inline constexpr std::uint32_t U_SCALE = 1u << 20;

// svc_clientdata fields by bit; clientData() adds the extension bits (1 << 15, 1 << 23).
inline constexpr std::uint32_t SU_VIEWHEIGHT = 1u << 0;
inline constexpr std::uint32_t SU_IDEALPITCH = 1u << 1;
inline constexpr std::uint32_t SU_PUNCH1 = 1u << 2;
inline constexpr std::uint32_t SU_VELOCITY3 = 1u << 7;
inline constexpr std::uint32_t SU_ITEMS = 1u << 9;
inline constexpr std::uint32_t SU_ONGROUND = 1u << 10;
inline constexpr std::uint32_t SU_WEAPONFRAME = 1u << 12;
inline constexpr std::uint32_t SU_ARMOR = 1u << 13;
inline constexpr std::uint32_t SU_WEAPON = 1u << 14;
inline constexpr std::uint32_t SU_WEAPON2 = 1u << 16;
inline constexpr std::uint32_t SU_CELLS2 = 1u << 22;
inline constexpr std::uint32_t SU_WEAPONFRAME2 = 1u << 24;
inline constexpr std::uint32_t SU_WEAPONALPHA = 1u << 25;

// svc_sound flags.
inline constexpr std::uint8_t SND_VOLUME = 1u << 0;
inline constexpr std::uint8_t SND_ATTENUATION = 1u << 1;
inline constexpr std::uint8_t SND_LARGEENTITY = 1u << 3;
inline constexpr std::uint8_t SND_LARGESOUND = 1u << 4;

// Baseline bits of svc_spawnbaseline2 and svc_spawnstatic2.
inline constexpr std::uint8_t B_LARGEMODEL = 1u << 0;
inline constexpr std::uint8_t B_LARGEFRAME = 1u << 1;
inline constexpr std::uint8_t B_ALPHA = 1u << 2;
inline constexpr std::uint8_t B_SCALE = 1u << 3;

// Protocol 999's flags for the sizes of coords and angles.
inline constexpr std::int32_t PRFL_SHORTANGLE = 1 << 1;
inline constexpr std::int32_t PRFL_FLOATANGLE = 1 << 2;
inline constexpr std::int32_t PRFL_24BITCOORD = 1 << 3;
inline constexpr std::int32_t PRFL_FLOATCOORD = 1 << 4;
inline constexpr std::int32_t PRFL_INT32COORD = 1 << 7;

// Stats a level's figures are read from.
inline constexpr std::uint8_t STAT_TOTALSECRETS = 11;
inline constexpr std::uint8_t STAT_TOTALMONSTERS = 12;
inline constexpr std::uint8_t STAT_SECRETS = 13;
inline constexpr std::uint8_t STAT_MONSTERS = 14;

// Serverinfo protocols: 15 of the original servers, 666 and 999 of the FitzQuake family.
inline constexpr std::int32_t PROTOCOL_NETQUAKE = 15;
inline constexpr std::int32_t PROTOCOL_FITZQUAKE = 666;
inline constexpr std::int32_t PROTOCOL_RMQ = 999; // carries an int32 of protocol flags

// The server's greeting that opens every level, as the text of an svc_print message.
enum class Greeting { version, fitzQuake };
std::string greetingText(Greeting greeting); // "\x02\nVERSION 1.09 SERVER (1234 CRC)\n" and the like

// svc_serverinfo: [long protocol] ([long flags] for 999) [byte maxclients] [byte gametype]
// [string title] [strings models, then ""] [strings sounds, then ""]
struct ServerInfo {
    std::int32_t protocol = PROTOCOL_NETQUAKE;
    std::int32_t protocolFlags = 0; // written for protocol 999 only
    std::uint8_t maxClients = 1;
    std::uint8_t gameType = 0;
    std::string title;
    std::vector<std::string> models; // the first is the map's file, "maps/name.bsp"
    std::vector<std::string> sounds;
};

// How coords and angles are written: 2-byte coords (eighths of a unit) and 1-byte angles but in
// protocol 999, whose flags choose others. Entity updates carry the bytes of protocols 666 and 999
// (alpha, frame2, model2, lerp finish, scale) when `extended`.
struct Coding {
    int coordBytes = 2; // 2, 3 (a short and a fraction byte) or 4 (a float, or a long of sixteenths)
    bool floatCoord = false;
    int angleBytes = 1; // 1, 2 or 4 (a float)
    bool extended = false;
};
Coding codingFor(std::int32_t protocol, std::int32_t protocolFlags = 0);

// The message bytes of one demo block, built message by message.
class Messages {
  public:
    // The coding of the coords, angles and entity updates written from here on.
    Messages &codedAs(const Coding &coding) {
        coding_ = coding;
        return *this;
    }
    Messages &coord(float value);
    Messages &angle(float degrees);

    // Raw bytes.
    Messages &byte(std::uint8_t value);
    Messages &shortValue(std::int16_t value);
    Messages &longValue(std::int32_t value);
    Messages &floatValue(float value);
    Messages &string(std::string_view text); // the text and one zero byte
    Messages &raw(const Bytes &bytes);

    // Server messages.
    Messages &print(std::string_view text);
    Messages &greeting(Greeting greeting = Greeting::version) { return print(greetingText(greeting)); }
    Messages &serverInfo(const ServerInfo &info);
    Messages &nop(int count = 1);
    Messages &updateStat(std::uint8_t stat, std::int32_t value);
    Messages &setView(std::int16_t entity);
    Messages &time(float seconds);
    Messages &lightStyle(std::uint8_t style, std::string_view pattern);
    Messages &signonNum(std::uint8_t stage);
    Messages &cdTrack(std::uint8_t track, std::uint8_t loopTrack);
    Messages &disconnect() { return byte(svc_disconnect); }
    Messages &version(std::int32_t protocol) { return byte(svc_version).longValue(protocol); }
    // Flags choose the optional fields: volume, attenuation, a long entity, a long sound number.
    Messages &sound(std::uint8_t flags, std::uint16_t entity = 1, std::uint8_t channel = 2, std::uint16_t sound = 3);
    Messages &stuffText(std::string_view text) { return byte(svc_stufftext).string(text); }
    Messages &setAngle(float pitch, float yaw, float roll);
    Messages &updateName(std::uint8_t player, std::string_view name);
    Messages &updateFrags(std::uint8_t player, std::int16_t frags);
    // The fields of the bits, with the extension bytes of bits they need; the items, health, ammo
    // and weapon that every svc_clientdata carries.
    Messages &clientData(std::uint32_t bits);
    Messages &stopSound(std::uint16_t entityChannel) {
        return byte(svc_stopsound).shortValue(static_cast<std::int16_t>(entityChannel));
    }
    Messages &updateColors(std::uint8_t player, std::uint8_t colors);
    Messages &particle();
    Messages &damage(std::uint8_t armor, std::uint8_t blood);
    Messages &spawnStatic(std::uint8_t model) { return byte(svc_spawnstatic).baseline(0, model); }
    Messages &spawnBaseline(std::int16_t entity, std::uint8_t model);
    Messages &spawnBaseline2(std::int16_t entity, std::uint8_t bits);
    Messages &spawnStatic2(std::uint8_t bits) { return byte(svc_spawnstatic2).byte(bits).baseline(bits, 1); }
    // A temp entity of the type, with the payload its type has (an unknown type gets none).
    Messages &tempEntity(std::uint8_t type);
    Messages &setPause(bool paused) { return byte(svc_setpause).byte(paused ? 1 : 0); }
    Messages &centerPrint(std::string_view text) { return byte(svc_centerprint).string(text); }
    Messages &killedMonster() { return byte(svc_killedmonster); }
    Messages &foundSecret() { return byte(svc_foundsecret); }
    Messages &spawnStaticSound(std::uint8_t sound);
    Messages &spawnStaticSound2(std::uint16_t sound);
    Messages &intermission() { return byte(svc_intermission); }
    Messages &finale(std::string_view text) { return byte(svc_finale).string(text); }
    Messages &sellScreen() { return byte(svc_sellscreen); }
    Messages &cutscene(std::string_view text) { return byte(svc_cutscene).string(text); }
    Messages &skybox(std::string_view name) { return byte(svc_skybox).string(name); }
    Messages &bf() { return byte(svc_bf); }
    Messages &fog(std::uint8_t density, std::int16_t centiseconds);
    Messages &achievement(std::string_view name) { return byte(svc_achievement).string(name); }
    Messages &localSound(std::uint8_t flags, std::uint16_t sound);
    // An entity update of the fields the bits select, in the coding set by codedAs().
    Messages &entityUpdate(std::uint32_t fields, std::uint16_t entity);

    const Bytes &data() const { return data_; }
    std::size_t size() const { return data_.size(); }

  private:
    // Model, frame, colormap, skin, then origin and angle by turns; alpha and scale by the bits.
    Messages &baseline(std::uint8_t bits, std::uint16_t model);

    Bytes data_;
    Coding coding_;
};

struct ViewAngles {
    float pitch = 0;
    float yaw = 0;
    float roll = 0;
};

// A demo block as it stands in a file: [long length of the messages] [3 floats angles] [messages].
Bytes demoBlock(const Messages &messages, ViewAngles angles = {});

// One level of a recording: a first block with the greeting and the serverinfo, then game blocks.
struct Level {
    std::string title = "the Slipgate Complex";
    std::string mapName = "e1m1"; // the model list begins with "maps/<mapName>.bsp"
    int blocks = 5;               // game blocks after the first block
    int padding = 0;              // svc_nop bytes added to each game block, for large levels
    Greeting greeting = Greeting::version;
    std::int32_t protocol = PROTOCOL_NETQUAKE;
    std::int32_t protocolFlags = 0; // for protocol 999
    std::string modelName = {};     // when not empty, the first model name as given
};

ServerInfo serverInfoFor(const Level &level);
// Greeting, serverinfo, CD track, view entity and signon stage, as a server opens a level.
Messages levelFirstMessages(const Level &level);
Bytes levelFirstBlock(const Level &level);
// The messages of the index-th game block of a level: time, a stat, a light style, no greeting.
Messages gameMessages(int index, int padding = 0);

// A whole recording: the CD-track line and the blocks behind it. Keeps where each level starts.
class Recording {
  public:
    explicit Recording(std::string_view cdTrack = "-1"); // the first line, written with its line feed
    Recording &block(const Messages &messages, ViewAngles angles = {});
    Recording &raw(const Bytes &bytes);
    Recording &level(const Level &level);

    const Bytes &bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    // File offsets of the first blocks of the levels added by level(), in order.
    const std::vector<std::size_t> &levelStarts() const { return levelStarts_; }
    // What a level file holds: "-1\n" and the level's bytes, from its first block up to the next
    // level's first block or the end of the recording.
    Bytes levelFile(std::size_t levelIndex) const;
    void save(const std::string &path) const;

  private:
    Bytes bytes_;
    std::vector<std::size_t> levelStarts_;
};

// A level with the given title and map and `blocks` game blocks, in the original servers' layout.
Recording &appendLevel(Recording &recording, std::string_view title, std::string_view mapName, int blocks);

// A recording of the given levels, one after the other.
Recording buildRecording(const std::vector<Level> &levels, std::string_view cdTrack = "-1");

} // namespace q1
