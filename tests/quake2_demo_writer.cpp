// Quake II message writers, with field sizes taken from the protocol's tables.
#include "tests/quake2_demo_writer.h"

#include "tests/byte_appender.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace q2 {

namespace {

// Builds Quake II recordings byte by byte for tests. Each message method of Block appends to the
// same buffer and returns the block, so chained calls give the order of the messages. demoBlock
// then puts the length in front, and Recording strings the blocks together and saves them. Where a
// message's size depends on a type, flags or a mask, a size function gives the count and the
// writer fills that many bytes with fixed or counting values. The order and sense of the messages
// are not checked, so tests can also write damaged data.
constexpr std::uint8_t tempEntitySizes[29] = {7, 7,  7, 12, 7,  6, 6, 6, 6,  7,  9, 12, 7,  7, 7,
                                              9, 14, 6, 6,  14, 6, 6, 6, 12, 20, 9, 7,  12, 6};

using fixture::putLong;

} // namespace

// The bound keeps the lookup inside the table. Types from 29 up give 0, so tempEntity writes just
// the command and the type for them.
std::size_t tempEntityPayloadBytes(std::uint8_t type) { return type < 29 ? tempEntitySizes[type] : 0; }

std::size_t playerStateFieldBytes(std::uint16_t flags) {
    // PS_M_TYPE .. PS_RDFLAGS by bit: type 1, origin 6, velocity 6, time 1, flags 1, gravity 2,
    // delta angles 6, view offset 3, view angles 6, kick angles 3, blend 4, fov 1, weapon index 1,
    // weapon frame group 7, rdflags 1.
    static constexpr std::size_t sizes[15] = {1, 6, 6, 1, 1, 2, 6, 3, 6, 3, 4, 1, 1, 7, 1};
    // Bit 15 is left out of the loop and adds nothing. Flags 0x2401 select bits 0, 10 and 13: 1 +
    // 4 + 7 = 12.
    std::size_t total = 0;
    for (int bit = 0; bit < 15; ++bit)
        if (flags & (1u << bit)) total += sizes[bit];
    return total;
}

// The mask as its written bytes give it: a mask byte is written only when the byte before it
// announces it with its top bit.
std::uint32_t writtenMask(std::uint32_t mask) {
    // Each step tests the mask built so far, not the one asked for, so a lost byte also loses
    // those above it. 0x10000 alone comes out as 0, while 0x18080 is kept whole.
    std::uint32_t m = mask & 0xFF;
    if (m & 0x80) m |= mask & 0xFF00;
    if (m & 0x8000) m |= mask & 0xFF0000;
    if (m & 0x800000) m |= mask & 0xFF000000;
    return m;
}

// Counts one entry from its mask without writing it. Mask 0x0003 gives one mask byte, one number
// byte and two fields of 2 bytes, 6 in all.
std::size_t entityEntryBytes(const Entity &entity, bool endEntry) {
    const std::uint32_t m = writtenMask(entity.mask);
    std::size_t total = 1;
    if (m & 0x80) total += 1;
    if ((m & 0x80) && (m & 0x8000)) total += 1;
    if ((m & 0x80) && (m & 0x8000) && (m & 0x800000)) total += 1;
    total += (m & 0x100) ? 2 : 1;
    // Stops at the header, meaning the mask bytes and the number. writeEntity also uses this to
    // learn where the fields begin.
    if (endEntry) return total;
    // Two mask bits share one field: the first alone means 1 byte, the second alone 2, and both
    // together 4.
    const auto pair = [m](std::uint32_t a, std::uint32_t b) -> std::size_t {
        if ((m & a) && (m & b)) return 4;
        return (m & a) ? 1 : (m & b) ? 2 : 0;
    };
    // The sums need not follow the order of the fields in the message, as only the total is used
    // and the fields are written with one fill value.
    total += ((m & 0x800) ? 1 : 0) + ((m & 0x100000) ? 1 : 0) + ((m & 0x200000) ? 1 : 0) + ((m & 0x400000) ? 1 : 0);
    total += ((m & 0x10) ? 1 : 0) + ((m & 0x20000) ? 2 : 0);
    total += pair(0x10000, 0x2000000) + pair(0x4000, 0x80000) + pair(0x1000, 0x40000);
    total += ((m & 0x1) ? 2 : 0) + ((m & 0x2) ? 2 : 0) + ((m & 0x200) ? 2 : 0);
    total += ((m & 0x400) ? 1 : 0) + ((m & 0x4) ? 1 : 0) + ((m & 0x8) ? 1 : 0);
    total += ((m & 0x1000000) ? 6 : 0) + ((m & 0x4000000) ? 1 : 0) + ((m & 0x20) ? 1 : 0) + ((m & 0x8000000) ? 2 : 0);
    return total;
}

Block &Block::byte(std::uint8_t value) {
    fixture::putByte(data_, value);
    return *this;
}
Block &Block::shortValue(std::int16_t value) {
    fixture::putShort(data_, value);
    return *this;
}
Block &Block::longValue(std::int32_t value) {
    putLong(data_, static_cast<std::uint32_t>(value));
    return *this;
}
Block &Block::string(std::string_view text) {
    fixture::putString(data_, text);
    return *this;
}
Block &Block::raw(const Bytes &bytes) {
    fixture::putRaw(data_, bytes);
    return *this;
}

Block &Block::muzzleFlash(std::int16_t entity, std::uint8_t flash, bool second) {
    return byte(second ? 2 : 1).shortValue(entity).byte(flash);
}
Block &Block::tempEntity(std::uint8_t type) {
    byte(3).byte(type);
    // The payload counts up from 0x40, so a byte that is lost or moved shows in a comparison.
    for (std::size_t i = 0; i < tempEntityPayloadBytes(type); ++i) byte(static_cast<std::uint8_t>(0x40 + i));
    return *this;
}
Block &Block::layout(std::string_view text) { return byte(4).string(text); }
// Always 256 shorts holding their own index, which with the command byte makes 513 bytes.
Block &Block::inventory() {
    byte(5);
    for (int i = 0; i < 256; ++i) shortValue(static_cast<std::int16_t>(i));
    return *this;
}
Block &Block::nop() { return byte(6); }
Block &Block::disconnect() { return byte(7); }
Block &Block::reconnect() { return byte(8); }
Block &Block::sound(std::uint8_t flags, std::uint8_t soundNumber) {
    byte(9).byte(flags).byte(soundNumber);
    // The optional fields do not follow the order of their bits: 0x10 comes before 0x08, and 0x04
    // is last. With all five set they take 1 + 1 + 1 + 2 + 6 = 11 bytes.
    if (flags & 0x01) byte(0xA1);              // volume
    if (flags & 0x02) byte(0xA2);              // attenuation
    if (flags & 0x10) byte(0xA3);              // time offset
    if (flags & 0x08) shortValue(0x0123);      // entity and channel
    if (flags & 0x04) raw({1, 2, 3, 4, 5, 6}); // position
    return *this;
}
Block &Block::print(std::uint8_t level, std::string_view text) { return byte(10).byte(level).string(text); }
Block &Block::stuffText(std::string_view text) { return byte(11).string(text); }
// The parameters are not in the order of the message: the protocol is written first, the spawn
// count second and the title last.
Block &Block::serverData(std::string_view title, std::int32_t protocol, std::uint8_t flag, std::string_view gameDir,
                         std::int16_t playerNumber, std::int32_t spawnCount) {
    return byte(12)
        .longValue(protocol)
        .longValue(spawnCount)
        .byte(flag)
        .string(gameDir)
        .shortValue(playerNumber)
        .string(title);
}
Block &Block::configString(std::int16_t index, std::string_view text) {
    return byte(13).shortValue(index).string(text);
}
Block &Block::centerPrint(std::string_view text) { return byte(15).string(text); }
Block &Block::download(std::int16_t size, std::uint8_t percent) {
    byte(16).shortValue(size).byte(percent);
    // A size of zero or less writes no data behind the percent byte, so download(-1, p) gives a
    // message without content. Beyond 256 bytes the values start again at 0.
    for (int i = 0; i < size; ++i) byte(static_cast<std::uint8_t>(i));
    return *this;
}

namespace {
// Writes the mask bytes low byte first, then the number, then the fields. A number above 255 needs
// 0x100 in the mask, which survives only together with 0x80. Otherwise just its low byte is
// written.
void writeEntity(Block &block, const Entity &entity, bool endEntry) {
    const std::uint32_t m = writtenMask(entity.mask);
    block.byte(static_cast<std::uint8_t>(m));
    if (m & 0x80) block.byte(static_cast<std::uint8_t>(m >> 8));
    if ((m & 0x80) && (m & 0x8000)) block.byte(static_cast<std::uint8_t>(m >> 16));
    if ((m & 0x80) && (m & 0x8000) && (m & 0x800000)) block.byte(static_cast<std::uint8_t>(m >> 24));
    if (m & 0x100)
        block.shortValue(static_cast<std::int16_t>(entity.number));
    else
        block.byte(static_cast<std::uint8_t>(entity.number));
    if (endEntry) return;
    const std::size_t header = entityEntryBytes(entity, true);
    // Fills from the end of the header to the full size, so the entry always has the length
    // entityEntryBytes gives for it.
    for (std::size_t i = header; i < entityEntryBytes(entity); ++i) block.byte(entity.fill);
}
} // namespace

Block &Block::spawnBaseline(const Entity &entity) {
    byte(14);
    writeEntity(*this, entity, false);
    return *this;
}
Block &Block::playerInfo(std::uint16_t flags, std::uint32_t statMask, const std::vector<std::int16_t> &stats) {
    byte(17).shortValue(static_cast<std::int16_t>(flags));
    for (std::size_t i = 0; i < playerStateFieldBytes(flags); ++i) byte(0x22);
    longValue(static_cast<std::int32_t>(statMask));
    std::size_t next = 0;
    // The values given are used up in the order of the set bits, not by stat number, and later
    // stats hold their own number. Mask 0x2008 with the single value 5 writes 5 for stat 3 and 13
    // for stat 13.
    for (int stat = 0; stat < 32; ++stat)
        if (statMask & (1u << stat)) shortValue(next < stats.size() ? stats[next++] : static_cast<std::int16_t>(stat));
    return *this;
}
Block &Block::packetEntities(const std::vector<Entity> &entities, bool delta) {
    byte(delta ? 19 : 18);
    // An entity with number 0 gets a header and no fields, like the closing pair below, whose mask
    // and number are both 0.
    for (const Entity &entity : entities) writeEntity(*this, entity, entity.number == 0);
    return byte(0).byte(0);
}
Block &Block::frame(std::int32_t serverFrame, std::int32_t deltaFrame, std::int32_t protocol, const Bytes &areaBits) {
    byte(20).longValue(serverFrame).longValue(deltaFrame);
    // Protocol 26 has no byte between the frame numbers and the area count, so a reader set to the
    // other form would be one byte off.
    if (protocol != 26) byte(0);
    // The count is a single byte, so at most 255 area bytes can be described.
    byte(static_cast<std::uint8_t>(areaBits.size()));
    return raw(areaBits);
}
// A small but complete frame: the frame header, a player info with 6 bytes of fields and no stats,
// and a list of one entity.
Block &Block::gameFrame(std::int32_t serverFrame, std::int32_t deltaFrame) {
    return frame(serverFrame, deltaFrame).playerInfo(0x0002, 0).packetEntities({{0x0003, 1}});
}

Bytes demoBlock(const Bytes &data) {
    Bytes bytes(4 + data.size());
    // The length counts the data alone, low byte first, so 300 bytes give 2C 01 00 00. Empty data
    // gives a length of 0.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(data.size() >> (8 * i));
    std::copy(data.begin(), data.end(), bytes.begin() + 4);
    return bytes;
}

Recording &Recording::block(const Block &block) { return raw(demoBlock(block.data())); }
// Writes a length field with nothing behind it, which serves for the end marker -1 and for lengths
// that do not match their data.
Recording &Recording::length(std::int32_t length) {
    putLong(bytes_, static_cast<std::uint32_t>(length));
    return *this;
}
Recording &Recording::raw(const Bytes &bytes) {
    fixture::putRaw(bytes_, bytes);
    return *this;
}
void Recording::save(const std::string &path) const { fixture::save(path, bytes_); }

Recording &appendLevel(Recording &recording, std::string_view title, std::string_view mapFile, int frames,
                       std::int32_t firstFrame) {
    // The server data and config strings share the level's first block, and every frame after it
    // has a block of its own.
    recording.block(
        Block().serverData(title).configString(0, "").mapConfigString(mapFile).configString(34, "models/a.md2"));
    // Vary the frames' lengths so that no run of equal lengths looks frozen.
    for (int i = 0; i < frames; ++i) {
        Block block;
        // Each frame names the one before it as its delta frame. With a first frame of 1 the pairs
        // are 1 and 0, then 2 and 1.
        block.gameFrame(firstFrame + i, firstFrame + i - 1);
        // Adds 0, 1 and 2 nops in turn, so neighbouring blocks differ in length.
        for (int j = 0; j < i % 3; ++j) block.nop();
        recording.block(block);
    }
    // No end marker is written, so further levels can be appended. The caller ends the recording.
    return recording;
}

Bytes readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    // A path that cannot be opened gives an empty result, the same as an empty file.
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace q2
