// Walks entity delta entries: 1 to 4 mask bytes, an 8- or 16-bit entity number, then the fields
// the mask selects in the order of the field table below.
#include "quake2/entity_delta.h"

#include "common/hex_dump.h"
#include "common/text.h"
#include "quake2/protocol.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

namespace {

// One field of an entity delta: its bytes when only the first bit is set, only the second, or
// both. Fields of a single bit have no second bit.
struct EntityField {
    std::uint32_t first;
    std::uint32_t second;
    std::int32_t firstBytes;
    std::int32_t secondBytes;
    std::int32_t bothBytes;
};

// The fields in the order they stand in an entry, which is not the order of their bits.
constexpr std::array<EntityField, 19> entityFields = {{
    {U_MODEL, 0, 1, 0, 1},
    {U_MODEL2, 0, 1, 0, 1},
    {U_MODEL3, 0, 1, 0, 1},
    {U_MODEL4, 0, 1, 0, 1},
    {U_FRAME8, 0, 1, 0, 1},
    {U_FRAME16, 0, 2, 0, 2},
    {U_SKIN8, U_SKIN16, 1, 2, 4},
    {U_EFFECTS8, U_EFFECTS16, 1, 2, 4},
    {U_RENDERFX8, U_RENDERFX16, 1, 2, 4},
    {U_ORIGIN1, 0, 2, 0, 2},
    {U_ORIGIN2, 0, 2, 0, 2},
    {U_ORIGIN3, 0, 2, 0, 2},
    {U_ANGLE1, 0, 1, 0, 1},
    {U_ANGLE2, 0, 1, 0, 1},
    {U_ANGLE3, 0, 1, 0, 1},
    {U_OLDORIGIN, 0, 6, 0, 6},
    {U_SOUND, 0, 1, 0, 1},
    {U_EVENT, 0, 1, 0, 1},
    {U_SOLID, 0, 2, 0, 2},
}};

constexpr std::int32_t fieldBytes(const EntityField &field, std::uint32_t mask) {
    const bool first = (mask & field.first) != 0;
    const bool second = field.second != 0 && (mask & field.second) != 0;
    if (first && second) return field.bothBytes;
    if (first) return field.firstBytes;
    if (second) return field.secondBytes;
    return 0;
}

constexpr std::int32_t tableFieldBytes(std::uint32_t mask) {
    std::int32_t total = 0;
    for (const EntityField &field : entityFields) total += fieldBytes(field, mask);
    return total;
}

// The field table walked once per value of each mask byte, so that an entry costs four look-ups
// instead of a walk of the table. A field whose two bits lie in different mask bytes counts
// here as the sum of its parts; entityFieldBytes adds what it takes beyond that.
constexpr auto fieldBytesByMaskByte = [] {
    std::array<std::array<std::uint8_t, 256>, 4> bytes{};
    for (int k = 0; k < 4; ++k)
        for (std::uint32_t value = 0; value < 256; ++value)
            bytes[static_cast<std::size_t>(k)][value] = static_cast<std::uint8_t>(tableFieldBytes(value << (8 * k)));
    return bytes;
}();

// Skin, effects and render effects: the two bits of each lie in different mask bytes, so the
// look-ups count 1 + 2 bytes where both bits together take 4.
constexpr std::array<EntityField, 3> pairedFields = {entityFields[6], entityFields[7], entityFields[8]};
constexpr int maskByteOf(std::uint32_t bit) { return std::countr_zero(bit) / 8; }
static_assert(std::all_of(pairedFields.begin(), pairedFields.end(), [](const EntityField &field) {
    return field.second != 0 && maskByteOf(field.first) != maskByteOf(field.second);
}));

constexpr std::uint32_t pairedSecondBits = [] {
    std::uint32_t bits = 0;
    for (const EntityField &field : pairedFields) bits |= field.second;
    return bits;
}();

inline std::int32_t fieldBytesOf(std::uint32_t mask) {
    std::int32_t total = fieldBytesByMaskByte[0][mask & 0xFF] + fieldBytesByMaskByte[1][(mask >> 8) & 0xFF] +
                         fieldBytesByMaskByte[2][(mask >> 16) & 0xFF] + fieldBytesByMaskByte[3][mask >> 24];
    // The wide forms are rare, so the test for them is all most entries cost.
    if ((mask & pairedSecondBits) == 0) return total;
    for (const EntityField &field : pairedFields) {
        const bool both = (mask & field.first) != 0 && (mask & field.second) != 0;
        total += both ? field.bothBytes - field.firstBytes - field.secondBytes : 0;
    }
    return total;
}

// Reads an entry's mask bytes and number, leaving the copy to the caller. A read past the end
// of the block gives 0 for what is missing, and the cursor fails.
EntityHeader readEntityHeader(BlockReader &in) {
    EntityHeader header;
    // Each further mask byte is announced by the top bit of the mask assembled so far.
    header.mask = in.byte();
    if (header.mask & U_MOREBITS1) header.mask |= static_cast<std::uint32_t>(in.byte()) << 8;
    if (header.mask & U_MOREBITS2) header.mask |= static_cast<std::uint32_t>(in.byte()) << 16;
    if (header.mask & U_MOREBITS3) header.mask |= static_cast<std::uint32_t>(in.byte()) << 24;
    header.number = (header.mask & U_NUMBER16) ? in.shortValue() : in.byte();
    return header;
}

// The largest entry header: 4 mask bytes and 2 number bytes.
constexpr std::size_t largestHeaderBytes = 6;

struct DecodedHeader {
    EntityHeader header;
    std::int32_t bytes; // mask and number bytes
};

// Decodes an entry's header from bytes that hold at least six. Whether a further mask byte
// follows changes from entry to entry, so the mask bytes are counted from their top bits
// at once rather than tested one by one.
inline DecodedHeader decodeEntityHeader(const std::uint8_t *entry) {
    const std::uint32_t more1 = entry[0] >> 7; // U_MOREBITS1
    const std::uint32_t more2 = more1 & (entry[1] >> 7);
    const std::uint32_t more3 = more2 & (entry[2] >> 7);
    const std::uint32_t maskBytes = 1 + more1 + more2 + more3;
    static constexpr std::uint32_t maskOfBytes[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
    DecodedHeader decoded;
    decoded.header.mask = littleEndian32(entry) & maskOfBytes[maskBytes];
    // Both forms of the number are read, the six bytes hold either, and the mask picks one.
    const std::uint8_t *number = entry + maskBytes;
    const std::uint32_t wide = (decoded.header.mask & U_NUMBER16) != 0;
    const std::int32_t number16 = static_cast<std::int16_t>(number[0] | (number[1] << 8));
    const std::int32_t number8 = number[0];
    decoded.header.number = wide ? number16 : number8;
    decoded.bytes = static_cast<std::int32_t>(maskBytes + 1 + wide);
    return decoded;
}

} // namespace

std::int32_t entityFieldBytes(std::uint32_t mask) { return fieldBytesOf(mask); }

EntityHeader copyEntityHeader(RewriteState &state) {
    const std::int32_t start = state.in.readIndex();
    const EntityHeader header = readEntityHeader(state.in);
    state.out.write(state.in.slice(start, state.in.readIndex() - start));
    return header;
}

void copyEntityFields(RewriteState &state, std::uint32_t mask) {
    // No field value is read, so all the fields an entry's mask selects are one run of bytes.
    copyRun(state, entityFieldBytes(mask));
}

void copySpawnBaseline(RewriteState &state) {
    copyRun(state, 1);
    const EntityHeader header = copyEntityHeader(state);
    copyEntityFields(state, header.mask);
}

void copyPacketEntities(RewriteState &state) {
    // The list is walked with a copy of the cursor, which the compiler can keep in registers.
    BlockReader in = state.in;
    const std::int32_t messageStart = in.readIndex();
    const bool delta = in.byte() == svc_deltapacketentities;

    // Reports a number out of range; true for the end entry, whose last byte is lastByte. Most
    // numbers are neither, and one test tells them apart.
    const auto endsList = [&](const EntityHeader &header, std::int32_t lastByte) {
        if (static_cast<std::uint32_t>(header.number) - 1u < MAX_EDICTS - 1u) return false;
        if (header.number >= MAX_EDICTS) {
            std::printf(delta ? "CL_ParseDeltaPacketEntities: bad number:%d\n"
                              : "CL_ParsePacketEntities: bad number:%d\n",
                        header.number);
            hexDump(state.inputBlock.data(), state.blockLength);
        }
        if (header.number != 0) return false;
        if (!delta) state.block.entitiesEnd = lastByte;
        return true;
    };

    // No entry is changed, so the entries are only read here and the list is copied as one run
    // behind its end entry. Each entry's header is decoded in one go from the six bytes that
    // hold the largest one, and its fields are stepped over; the last entries of a block, where
    // fewer than six bytes are left, are decoded the same way from a copy padded with zeros. An
    // entry whose header or fields run past the block, or a list without its end entry, fails
    // the cursor.
    const auto rest = in.window(in.remaining());
    std::size_t at = 0;
    bool ended = false;
    const auto step = [&](const std::uint8_t *entry) {
        const DecodedHeader decoded = decodeEntityHeader(entry);
        at += static_cast<std::size_t>(decoded.bytes);
        ended = at <= rest.size() && endsList(decoded.header, in.readIndex() + static_cast<std::int32_t>(at) - 1);
        if (!ended) at += static_cast<std::size_t>(fieldBytesOf(decoded.header.mask));
    };
    while (!ended && rest.size() >= at + largestHeaderBytes) step(rest.data() + at);
    while (!ended && at < rest.size()) {
        std::uint8_t padded[largestHeaderBytes] = {};
        std::copy(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end(), padded);
        step(padded);
    }
    // A list that reaches the block's end without its end entry asks for one byte more.
    in.bytes(static_cast<std::int32_t>(at) + (ended ? 0 : 1));
    state.in = in;
    state.out.write(in.slice(messageStart, in.readIndex() - messageStart));
}
