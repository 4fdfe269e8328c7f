// Builds Quake II recordings for tests, the sample demos and the benchmark: one function per
// server message, blocks of messages, and whole recordings. Field sizes are written out here
// from the protocol's tables, apart from the tool's own code, so that a test shows the bytes it
// means. Field contents are filler bytes unless a test gives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q2 {

using Bytes = std::vector<std::uint8_t>;

// One entity delta entry: the mask decides how many mask bytes, number bytes and field bytes
// are written; field bytes are filled with `fill`. Bits of a mask byte that the byte before it
// does not announce (U_MOREBITS1 and the like) are not written and select nothing.
struct Entity {
    std::uint32_t mask = 0;
    std::int32_t number = 0;
    std::uint8_t fill = 0x11;
};

// The data of one demo block, built message by message.
class Block {
  public:
    // Raw bytes.
    Block &byte(std::uint8_t value);
    Block &shortValue(std::int16_t value);
    Block &longValue(std::int32_t value);
    Block &string(std::string_view text); // the text and one zero byte
    Block &raw(const Bytes &bytes);

    // Server messages.
    Block &muzzleFlash(std::int16_t entity = 1, std::uint8_t flash = 2, bool second = false);
    Block &tempEntity(std::uint8_t type); // payload of the type's size, filler bytes
    Block &layout(std::string_view text);
    Block &inventory();
    Block &nop();
    Block &disconnect();
    Block &reconnect();
    Block &sound(std::uint8_t flags, std::uint8_t soundNumber = 5);
    Block &print(std::uint8_t level, std::string_view text);
    Block &stuffText(std::string_view text);
    Block &serverData(std::string_view title, std::int32_t protocol = 34, std::uint8_t flag = 0,
                      std::string_view gameDir = "baseq2", std::int16_t playerNumber = 0,
                      std::int32_t spawnCount = 0x12345678);
    Block &configString(std::int16_t index, std::string_view text);
    Block &mapConfigString(std::string_view mapFile) {
        return configString(33, std::string("maps/") + std::string(mapFile));
    }
    Block &spawnBaseline(const Entity &entity);
    Block &centerPrint(std::string_view text);
    Block &download(std::int16_t size, std::uint8_t percent = 50); // size > 0: that many data bytes
    // Player state with the given flags (filler field bytes) and stats, one value per set bit.
    Block &playerInfo(std::uint16_t flags, std::uint32_t statMask, const std::vector<std::int16_t> &stats = {});
    Block &packetEntities(const std::vector<Entity> &entities, bool delta = false); // closed by number 0
    Block &frame(std::int32_t serverFrame, std::int32_t deltaFrame = -1, std::int32_t protocol = 34,
                 const Bytes &areaBits = {0xFF, 0xFF});
    // svc_frame, svc_playerinfo without stats and svc_packetentities with one entity: the frame
    // part of an ordinary block.
    Block &gameFrame(std::int32_t serverFrame, std::int32_t deltaFrame = -1);

    const Bytes &data() const { return data_; }
    std::size_t size() const { return data_.size(); }

  private:
    Bytes data_;
};

// Bytes of an entity entry without writing it, and of a player state's fields, from the tables.
std::size_t entityEntryBytes(const Entity &entity, bool endEntry = false);
std::uint32_t writtenMask(std::uint32_t mask);
std::size_t playerStateFieldBytes(std::uint16_t flags);
std::size_t tempEntityPayloadBytes(std::uint8_t type);

// A whole recording: blocks behind their 4-byte lengths.
class Recording {
  public:
    Recording &block(const Block &block);
    Recording &length(std::int32_t length); // a bare length field (end marker -1, zero, damage)
    Recording &raw(const Bytes &bytes);
    Recording &endMarker() { return length(-1); }

    const Bytes &bytes() const { return bytes_; }
    void save(const std::string &path) const;

  private:
    Bytes bytes_;
};

// The demo block as written to a file: 4-byte length and the data.
Bytes demoBlock(const Bytes &data);

// A level of a recording: svc_serverdata with its config strings in the first block, then
// `frames` blocks of game frames numbered from firstFrame.
Recording &appendLevel(Recording &recording, std::string_view title, std::string_view mapFile, int frames,
                       std::int32_t firstFrame = 1);

Bytes readFile(const std::string &path);

} // namespace q2
