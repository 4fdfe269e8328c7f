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
inline constexpr std::uint8_t svc_nop = 1;         //
inline constexpr std::uint8_t svc_updatestat = 3;  // [byte stat] [long value]
inline constexpr std::uint8_t svc_setview = 5;     // [short entity]
inline constexpr std::uint8_t svc_time = 7;        // [float time]
inline constexpr std::uint8_t svc_print = 8;       // [string text]
inline constexpr std::uint8_t svc_serverinfo = 11; // see ServerInfo
inline constexpr std::uint8_t svc_lightstyle = 12; // [byte style] [string pattern]
inline constexpr std::uint8_t svc_signonnum = 25;  // [byte stage]
inline constexpr std::uint8_t svc_cdtrack = 32;    // [byte track] [byte loop track]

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

// The message bytes of one demo block, built message by message.
class Messages {
  public:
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

    const Bytes &data() const { return data_; }
    std::size_t size() const { return data_.size(); }

  private:
    Bytes data_;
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
