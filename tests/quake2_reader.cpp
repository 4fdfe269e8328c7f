// Reads Quake II recordings message by message from the protocol's message layouts, kept apart
// from the rewriter's own walk so that the tests check its output against a second reading.
#include "tests/quake2_reader.h"

#include <algorithm>
#include <array>

namespace q2read {

namespace {

// Thrown inside one block's reading only, with the reason; readDemo turns it into the error.
struct Stop {
    std::string why;
};

// Reads little-endian values out of one block's bytes. Each read checks the bytes left before it
// moves, so position_ never passes the end, and a value that does not fit throws Stop with the
// position unchanged. The data is held by reference and must outlive the cursor.
class Cursor {
  public:
    Cursor(const Bytes &data, std::size_t position) : data_(data), position_(position) {}

    std::size_t position() const { return position_; }

    void need(std::size_t n, const char *what) const {
        // The bytes left are compared with n, because position_ + n could wrap for a huge n. The
        // subtraction itself cannot wrap while position_ stays within the data. With 10 bytes and
        // position 8, need(2) passes and need(3) throws.
        if (data_.size() - position_ < n) throw Stop{std::string(what) + " runs past the block's end"};
    }
    void skip(std::size_t n, const char *what) {
        need(n, what);
        position_ += n;
    }
    std::uint8_t u8(const char *what) {
        need(1, what);
        return data_[position_++];
    }
    std::uint16_t u16(const char *what) {
        need(2, what);
        const auto value = static_cast<std::uint16_t>(data_[position_] | data_[position_ + 1] << 8);
        position_ += 2;
        return value;
    }
    std::uint32_t u32(const char *what) {
        need(4, what);
        std::uint32_t value = 0;
        // Goes from the highest byte down, so that the first byte in the data ends lowest: 78 56
        // 34 12 gives 0x12345678.
        for (int i = 3; i >= 0; --i) value = value << 8 | data_[position_ + static_cast<std::size_t>(i)];
        position_ += 4;
        return value;
    }
    std::string text(const char *what) {
        const auto end = std::find(data_.begin() + static_cast<std::ptrdiff_t>(position_), data_.end(), 0);
        if (end == data_.end()) throw Stop{std::string(what) + " has no zero byte before the block's end"};
        std::string value(data_.begin() + static_cast<std::ptrdiff_t>(position_), end);
        // The extra one steps over the zero byte, so an empty string still moves the cursor by
        // one.
        position_ += value.size() + 1;
        return value;
    }

  private:
    const Bytes &data_;
    std::size_t position_;
};

// Bytes behind the type byte of svc_temp_entity, for types 0 to 28.
constexpr std::array<std::uint8_t, 29> tempEntityPayload = {7, 7,  7, 12, 7,  6, 6, 6, 6,  7,  9, 12, 7,  7, 7,
                                                            9, 14, 6, 6,  14, 6, 6, 6, 12, 20, 9, 7,  12, 6};

// svc_playerinfo fields in message order: the flag and its bytes.
constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 15> playerFields = {{
    {0x0001, 1},
    {0x0002, 6},
    {0x0004, 6},
    {0x0008, 1},
    {0x0010, 1},
    {0x0020, 2},
    {0x0040, 6},
    {0x0080, 3},
    {0x0100, 6},
    {0x0200, 3},
    {0x1000, 1},
    {0x2000, 7},
    {0x0400, 4},
    {0x0800, 1},
    {0x4000, 1},
}};

// Size of a field that has two flag bits: the narrow bit alone means one byte, the wide bit alone
// two, both together four.
std::size_t pairBytes(std::uint32_t mask, std::uint32_t narrow, std::uint32_t wide) {
    const bool a = (mask & narrow) != 0;
    const bool b = (mask & wide) != 0;
    return a && b ? 4 : a ? 1 : b ? 2 : 0;
}

// The field bytes an entity entry's update mask selects.
std::size_t entityFieldBytes(std::uint32_t m) {
    std::size_t n = 0;
    // Only the total matters to the callers, which skip the fields as a whole, so the terms need
    // not follow message order. The bits 0x80, 0x8000, 0x800000 and 0x100 are not counted, because
    // entityHeader has already read the bytes they announce. Mask 0x0003 gives 2 + 2 = 4.
    const auto bit = [m](std::uint32_t b, std::size_t bytes) { return (m & b) ? bytes : 0; };
    n += bit(0x800, 1) + bit(0x100000, 1) + bit(0x200000, 1) + bit(0x400000, 1); // models
    n += bit(0x10, 1) + bit(0x20000, 2);                                         // frame
    n += pairBytes(m, 0x10000, 0x2000000);                                       // skin
    n += pairBytes(m, 0x4000, 0x80000);                                          // effects
    n += pairBytes(m, 0x1000, 0x40000);                                          // render effects
    n += bit(0x1, 2) + bit(0x2, 2) + bit(0x200, 2);                              // origin
    n += bit(0x400, 1) + bit(0x4, 1) + bit(0x8, 1);                              // angles
    n += bit(0x1000000, 6) + bit(0x4000000, 1) + bit(0x20, 1) + bit(0x8000000, 2);
    return n;
}

// Reads an entity entry's mask and number; returns the number.
std::int32_t entityHeader(Cursor &c, std::uint32_t &mask) {
    // Each further mask byte is there only if the top bit of the one before it is set; otherwise
    // its bits stay zero and the later tests fail too. Bytes 81 01 05 00 give mask 0x0181, whose
    // bit 0x100 asks for a two-byte number, here 5.
    mask = c.u8("entity mask");
    if (mask & 0x80) mask |= static_cast<std::uint32_t>(c.u8("entity mask")) << 8;
    if (mask & 0x8000) mask |= static_cast<std::uint32_t>(c.u8("entity mask")) << 16;
    if (mask & 0x800000) mask |= static_cast<std::uint32_t>(c.u8("entity mask")) << 24;
    if (mask & 0x100) return static_cast<std::int16_t>(c.u16("entity number"));
    return c.u8("entity number");
}

// Reads one message from its command byte; the protocol version decides the svc_frame layout.
Message readMessage(Cursor &c, std::int32_t &protocol) {
    Message m;
    // The offset counts from the start of the block's data, not of the file.
    m.offset = c.position();
    m.command = c.u8("command byte");
    // The string needs a variable of its own: what points into it and is used until the message
    // has been read.
    const std::string name = commandName(m.command);
    const char *what = name.c_str();
    switch (m.command) {
    case 1: // svc_muzzleflash
    case 2: // svc_muzzleflash2
        c.skip(3, what);
        break;
    case 3: { // svc_temp_entity
        const std::uint8_t type = c.u8(what);
        // Without a known payload size the start of the next message cannot be found, so reading
        // has to stop here.
        if (type >= tempEntityPayload.size()) throw Stop{"svc_temp_entity of unknown type " + std::to_string(type)};
        c.skip(tempEntityPayload[type], what);
        break;
    }
    case 4:  // svc_layout
    case 11: // svc_stufftext
    case 15: // svc_centerprint
        m.text = c.text(what);
        break;
    case 5: // svc_inventory
        c.skip(512, what);
        break;
    case 6: // svc_nop
    case 7: // svc_disconnect
    case 8: // svc_reconnect
        break;
    case 9: { // svc_sound
        const std::uint8_t flags = c.u8(what);
        c.skip(1, what);
        // The optional fields are added up and skipped in one go, so their order does not matter.
        // Flags 0x05 give 1 + 6 = 7 bytes.
        std::size_t extra = 0;
        if (flags & 0x01) extra += 1;
        if (flags & 0x02) extra += 1;
        if (flags & 0x10) extra += 1;
        if (flags & 0x08) extra += 2;
        if (flags & 0x04) extra += 6;
        c.skip(extra, what);
        break;
    }
    case 10: // svc_print
        c.skip(1, what);
        m.text = c.text(what);
        break;
    case 12: // svc_serverdata
        m.protocol = static_cast<std::int32_t>(c.u32(what));
        c.skip(4, what);
        m.flag = c.u8(what);
        c.text(what);
        c.skip(2, what);
        m.text = c.text(what);
        // Written through the reference, so the new protocol holds for svc_frame messages later in
        // this block and in the blocks after it, until another svc_serverdata.
        protocol = m.protocol;
        break;
    case 13: // svc_configstring
        m.index = static_cast<std::int16_t>(c.u16(what));
        m.text = c.text(what);
        break;
    case 14: { // svc_spawnbaseline
        std::uint32_t mask = 0;
        // A baseline is a single entry with no closing entry behind it; its number is read only to
        // move past it.
        entityHeader(c, mask);
        c.skip(entityFieldBytes(mask), what);
        break;
    }
    case 16: { // svc_download
        const auto size = static_cast<std::int16_t>(c.u16(what));
        c.skip(1, what);
        // The size is signed, and zero or less means that no data follows. Without this test a
        // negative size would turn into a huge skip.
        if (size > 0) c.skip(static_cast<std::size_t>(size), what);
        break;
    }
    case 17: { // svc_playerinfo
        const std::uint16_t flags = c.u16(what);
        for (const auto &[flag, bytes] : playerFields)
            if (flags & flag) c.skip(bytes, what);
        // The stat mask is there even when flags is zero, and it tells how many two-byte values
        // follow.
        m.statMask = c.u32(what);
        for (int stat = 0; stat < 32; ++stat) {
            if (!(m.statMask & (1u << stat))) continue;
            // The value is read for each set bit, even where it is not kept, since the next
            // message starts behind the last one.
            const std::uint16_t value = c.u16(what);
            if (stat == 13) m.layoutsStat = value;
        }
        break;
    }
    case 18: // svc_packetentities
    case 19: // svc_deltapacketentities
        for (;;) {
            std::uint32_t mask = 0;
            // Number 0 closes the list, and no field bytes are skipped for that entry. A list
            // without it runs on until the block's end throws Stop.
            if (entityHeader(c, mask) == 0) break;
            c.skip(entityFieldBytes(mask), what);
        }
        break;
    case 20: { // svc_frame
        m.serverFrame = static_cast<std::int32_t>(c.u32(what));
        m.deltaFrame = static_cast<std::int32_t>(c.u32(what));
        // Protocol 26 has one byte fewer in this message; skipping it there would take the area
        // length for the extra byte.
        if (protocol != 26) c.skip(1, what);
        // The inner read happens first: it takes the length byte, then that many bytes are
        // skipped. For 02 FF FF the cursor moves by three.
        c.skip(c.u8(what), what);
        break;
    }
    default:
        throw Stop{"unknown command byte " + std::to_string(m.command)};
    }
    // The length includes the command byte, so offset + length is where the next message starts;
    // readDemo relies on this to place an error.
    m.length = c.position() - m.offset;
    return m;
}

} // namespace

// The pointer leads into this block's messages and is valid only as long as they are not changed
// or destroyed. Null means that the block has no such message.
const Message *Block::find(std::uint8_t command) const {
    for (const Message &m : messages)
        if (m.command == command) return &m;
    return nullptr;
}

std::size_t Block::count(std::uint8_t command) const {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [command](const Message &m) { return m.command == command; }));
}

std::vector<Message> Demo::all(std::uint8_t command) const {
    std::vector<Message> found;
    for (const Block &block : blocks)
        for (const Message &m : block.messages)
            if (m.command == command) found.push_back(m);
    return found;
}

// Measures the data actually stored, so a block kept for a negative length counts as zero.
std::size_t Demo::longestBlock() const {
    std::size_t longest = 0;
    for (const Block &block : blocks) longest = std::max(longest, block.data.size());
    return longest;
}

std::string commandName(std::uint8_t command) {
    static const char *const names[] = {
        "command 0",       "svc_muzzleflash", "svc_muzzleflash2", "svc_temp_entity",    "svc_layout",
        "svc_inventory",   "svc_nop",         "svc_disconnect",   "svc_reconnect",      "svc_sound",
        "svc_print",       "svc_stufftext",   "svc_serverdata",   "svc_configstring",   "svc_spawnbaseline",
        "svc_centerprint", "svc_download",    "svc_playerinfo",   "svc_packetentities", "svc_deltapacketentities",
        "svc_frame"};
    // Names exist for commands 1 to 20; 0 and anything from 21 up get their number instead.
    if (command < std::size(names) && command != 0) return names[command];
    return "command " + std::to_string(command);
}

// Splits the file into blocks by their length fields and reads each block's messages with a fresh
// Cursor; only the protocol carries over from block to block. The first problem ends the reading:
// error is set, and the blocks read so far are returned with it.
Demo readDemo(const Bytes &file, const ReadOptions &options) {
    Demo demo;
    // This starting value decides the svc_frame layout for blocks that come before any
    // svc_serverdata.
    std::int32_t protocol = options.protocol;
    std::size_t position = 0;
    while (position < file.size()) {
        Block block;
        block.fileOffset = static_cast<std::int64_t>(position);
        const std::string where =
            "block " + std::to_string(demo.blocks.size()) + " at offset " + std::to_string(position);
        if (file.size() - position < 4) {
            demo.error = where + ": the file ends inside its length field";
            return demo;
        }
        std::uint32_t raw = 0;
        for (int i = 3; i >= 0; --i) raw = raw << 8 | file[position + static_cast<std::size_t>(i)];
        block.length = static_cast<std::int32_t>(raw);
        position += 4;
        // In a level file, -1 is the end marker only when nothing follows it. Anywhere else it is
        // handled below like other negative lengths.
        if (options.levelFile && block.length == -1 && position == file.size()) {
            demo.endsWithMarker = true;
            return demo;
        }
        if (block.length < 0) {
            if (!options.acceptEndMarkers) {
                demo.error = where + ": length " + std::to_string(block.length);
                return demo;
            }
            // Kept without data or messages, so that reading can go on behind the length field and
            // callers still see where it stood.
            demo.blocks.push_back(std::move(block));
            continue;
        }
        // The cast is sound only because negative lengths have been dealt with above. Length 0 is
        // accepted and gives a block without messages.
        const auto length = static_cast<std::size_t>(block.length);
        if (file.size() - position < length) {
            demo.error = where + ": length " + std::to_string(length) + " but only " +
                         std::to_string(file.size() - position) + " bytes follow";
            return demo;
        }
        block.data.assign(file.begin() + static_cast<std::ptrdiff_t>(position),
                          file.begin() + static_cast<std::ptrdiff_t>(position + length));
        position += length;
        if (!options.framingOnly) {
            Cursor cursor(block.data, 0);
            try {
                while (cursor.position() < block.data.size()) block.messages.push_back(readMessage(cursor, protocol));
            } catch (const Stop &stop) {
                // The message that failed was never added, so it starts where the last complete
                // one ends: after one at offset 4 of length 3, the error names 7.
                demo.error = where + ", message at " +
                             std::to_string(block.messages.empty()
                                                ? 0
                                                : block.messages.back().offset + block.messages.back().length) +
                             ": " + stop.why;
                // The broken block is kept too, with the messages read before the failure. It is
                // moved only now because the error text above still needed them.
                demo.blocks.push_back(std::move(block));
                return demo;
            }
        }
        demo.blocks.push_back(std::move(block));
    }
    // The loop ended without meeting the marker; an empty level file also comes here.
    if (options.levelFile) demo.error = "the file ends without the end marker";
    return demo;
}

// Plays the client's part: it keeps the last frame stored in each of 16 slots, chosen by frame
// number modulo 16, and describes the first frame whose delta base is no longer there. An empty
// result means that no such frame was found.
std::string firstUnusableDelta(const Demo &demo) {
    constexpr std::size_t heldFrames = 16;
    std::int32_t held[heldFrames] = {};
    bool holds[heldFrames] = {};
    for (const Block &block : demo.blocks) {
        for (const Message &m : block.messages) {
            // A new level starts with nothing held, so its frames cannot delta from the level
            // before.
            if (m.command == 12) std::fill(std::begin(holds), std::end(holds), false);
            if (m.command != 20) continue;
            // Zero or less marks a frame that needs no earlier one.
            if (m.deltaFrame > 0) {
                const std::size_t slot = static_cast<std::uint32_t>(m.deltaFrame) % heldFrames;
                // The number is compared as well, because frames 16 apart share a slot. The test
                // comes before the frame itself is stored: frame 20 may delta from 4, both in slot
                // 4, but frame 21 may not once 20 has replaced it.
                if (!holds[slot] || held[slot] != m.deltaFrame)
                    return "frame " + std::to_string(m.serverFrame) + " at block offset " +
                           std::to_string(block.fileOffset) + " deltas from " + std::to_string(m.deltaFrame) +
                           ", which the client does not hold";
            }
            const std::size_t slot = static_cast<std::uint32_t>(m.serverFrame) % heldFrames;
            held[slot] = m.serverFrame;
            holds[slot] = true;
        }
    }
    return {};
}

} // namespace q2read
