// Walks entity delta entries: 1 to 4 mask bytes, an 8- or 16-bit entity number, then the fields
// the mask selects in the order of the field table below.
#include "quake2/entity_delta.h"

#include "common/text.h"
#include "quake2/protocol.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <span>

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

// The bits of an entry's mask that lengthen its header: each of U_MOREBITS1 to U_MOREBITS3
// announces one more mask byte, U_NUMBER16 the number's second byte.
constexpr std::uint32_t headerBits = U_MOREBITS1 | U_MOREBITS2 | U_MOREBITS3 | U_NUMBER16;

// The bytes that the bits of mask add to an entry: the fields they select and the header bytes
// they announce.
constexpr std::int32_t tableEntryBytes(std::uint32_t mask) {
    std::int32_t total = tableFieldBytes(mask);
    for (std::uint32_t bits = mask & headerBits; bits != 0; bits &= bits - 1) total += 1;
    return total;
}

// The table walked once per value of each mask byte, so that an entry costs four look-ups
// instead of a walk of the table. A field whose two bits lie in different mask bytes counts
// here as the sum of its parts; entryBytesOf adds what it takes beyond that.
constexpr auto entryBytesByMaskByte = [] {
    std::array<std::array<std::uint8_t, 256>, 4> bytes{};
    for (int k = 0; k < 4; ++k)
        for (std::uint32_t value = 0; value < 256; ++value)
            bytes[static_cast<std::size_t>(k)][value] = static_cast<std::uint8_t>(tableEntryBytes(value << (8 * k)));
    return bytes;
}();

// Skin, effects and render effects: the two bits of each lie in different mask bytes, so the
// look-ups count 1 + 2 bytes where both bits together take 4.
constexpr std::array<EntityField, 3> pairedFields = {entityFields[6], entityFields[7], entityFields[8]};
constexpr int maskByteOf(std::uint32_t bit) { return std::countr_zero(bit) / 8; }
static_assert(std::all_of(pairedFields.begin(), pairedFields.end(), [](const EntityField &field) {
    return field.second != 0 && maskByteOf(field.first) != maskByteOf(field.second) && maskByteOf(field.second) >= 2;
}));

// The bytes of an entry with this mask: the first mask byte and the first number byte, the
// further header bytes its bits announce and the fields they select.
inline std::int32_t entryBytesOf(std::uint32_t mask) {
    std::int32_t total = 2 + entryBytesByMaskByte[0][mask & 0xFF] + entryBytesByMaskByte[1][(mask >> 8) & 0xFF];
    // The last two mask bytes are rare, so the test for them is all most entries cost; they hold
    // the second bits of the paired fields too.
    if ((mask >> 16) == 0) return total;
    total += entryBytesByMaskByte[2][(mask >> 16) & 0xFF] + entryBytesByMaskByte[3][mask >> 24];
    for (const EntityField &field : pairedFields) {
        const bool both = (mask & field.first) != 0 && (mask & field.second) != 0;
        total += both ? field.bothBytes - field.firstBytes - field.secondBytes : 0;
    }
    return total;
}

// The mask's length in bytes: it ends with the first of its first three bytes whose top bit
// (U_MOREBITS1, U_MOREBITS2, U_MOREBITS3) is clear, or with the fourth, so the lowest clear top
// bit gives it at once.
constexpr int maskBytesOf(std::uint32_t maskBytesOnward) {
    return (std::countr_zero((~maskBytesOnward & 0x00808080u) | 0x80000000u) + 1) / 8;
}

// Mask and number bytes of an entry with this mask.
constexpr std::int32_t headerBytesOf(std::uint32_t mask) { return maskBytesOf(mask) + ((mask & U_NUMBER16) ? 2 : 1); }

// The eight bytes of a run from at (at most its length) on, lowest first: they hold the largest
// entry header, 4 mask bytes and 2 number bytes. Bytes beyond the run's end are taken as zero; a
// header that needs them runs past the run, which its length then tells. This is the one place
// where entry bytes are read: near the run's end its last eight bytes are read and shifted down.
inline std::uint64_t entryWord(std::span<const std::uint8_t> run, std::size_t at) {
    const auto wordAt = [&](std::size_t first) {
        const std::uint8_t *bytes = run.data() + first;
        return littleEndian32(bytes) | static_cast<std::uint64_t>(littleEndian32(bytes + 4)) << 32;
    };
    const std::size_t left = run.size() - at;
    if (left >= 8) return wordAt(at);
    if (left == 0) return 0;
    if (run.size() >= 8) return wordAt(run.size() - 8) >> (8 * (8 - left));
    std::uint64_t word = 0;
    for (std::size_t i = left; i > 0; --i) word = word << 8 | run[at + i - 1];
    return word;
}

// Decodes an entry's header from its entry word: the mask, then the number behind it.
constexpr EntityHeader decodeEntityHeader(std::uint64_t word) {
    const int maskBits = 8 * maskBytesOf(static_cast<std::uint32_t>(word));
    EntityHeader header;
    header.mask = static_cast<std::uint32_t>(word & ((std::uint64_t{1} << maskBits) - 1));
    const std::uint64_t number = word >> maskBits;
    header.number = (header.mask & U_NUMBER16) ? static_cast<std::int16_t>(number & 0xFFFF)
                                               : static_cast<std::int32_t>(number & 0xFF);
    return header;
}

// What the entry word of an entry whose mask has one or two bytes tells at once, as it does for
// nearly every entry: the bytes of an entry whose number lies from 1 to MAX_EDICTS - 1, or those
// of the end entry's header (number 0) with endEntryMark; 0 for any other entry (a mask of three
// or four bytes, a number out of range), which the caller decodes in full. Most entries have
// one mask byte, followed by an 8-bit number, and take the first way; the walks of a list's
// entries from block to block are much alike, so that the choice is seldom mispredicted.
constexpr std::uint32_t endEntryMark = 0x100;
inline std::uint32_t plainEntry(std::uint64_t word) {
    const auto first = static_cast<std::uint32_t>(word & 0xFF);
    if ((first & U_MOREBITS1) == 0) {
        const auto number = static_cast<std::uint32_t>(word >> 8) & 0xFF;
        return number != 0 ? 2u + entryBytesByMaskByte[0][first] : endEntryMark | 2u;
    }
    const auto second = static_cast<std::uint32_t>(word >> 8) & 0xFF;
    if ((second << 8 & U_MOREBITS2) != 0) return 0;
    const bool wide = (second << 8 & U_NUMBER16) != 0;
    const auto numberBytes = static_cast<std::uint32_t>(word >> 16) & 0xFFFFu;
    const std::uint32_t number = wide ? numberBytes : numberBytes & 0xFFu;
    if (number - 1u < MAX_EDICTS - 1u) return 2u + entryBytesByMaskByte[0][first] + entryBytesByMaskByte[1][second];
    return number == 0 ? endEntryMark | (wide ? 4u : 3u) : 0;
}

} // namespace

std::int32_t entityFieldBytes(std::uint32_t mask) { return entryBytesOf(mask) - headerBytesOf(mask); }

EntityHeader copyEntityHeader(RewriteState &state) {
    // A header that runs past the block fails the cursor; what it holds is then of no account.
    const EntityHeader header = decodeEntityHeader(entryWord(state.in.window(state.in.remaining()), 0));
    copyRun(state, headerBytesOf(header.mask));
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

namespace {

// An entry of an entity list, for the parse count of slow motion: the entity is in the frame the
// list belongs to, or removed from it. From the entry word of an entry that plainEntry sizes:
// one mask byte and an 8-bit number, or two mask bytes and a number of one or two bytes.
inline void notePlainEntry(RewriteState &state, std::uint64_t word) {
    const auto first = static_cast<std::uint32_t>(word & 0xFF);
    std::uint32_t number = static_cast<std::uint32_t>(word >> 8) & 0xFF;
    if ((first & U_MOREBITS1) != 0)
        number = static_cast<std::uint32_t>(word >> 16) & ((word & U_NUMBER16) != 0 ? 0xFFFFu : 0xFFu);
    state.entities.noteEntry(static_cast<std::int32_t>(number), (first & U_REMOVE) != 0);
}

// svc_packetentities records where its end entry's last byte stands (svc_deltapacketentities
// does not), and the message is copied up to it; a list without its end entry asks for one byte
// more than the block holds, which fails the cursor.
void copyEntityList(RewriteState &state, std::span<const std::uint8_t> message, std::size_t end, bool ended) {
    if (ended && message[0] == svc_packetentities)
        state.block.entitiesEnd = state.in.readIndex() + static_cast<std::int32_t>(end) - 1;
    copyRun(state, static_cast<std::int32_t>(ended ? end : message.size() + 1));
}

// The entry at `at`, of entry word `word`, decoded in full, as plainEntry tells it: its bytes,
// or those of the end entry's header with endEntryMark. For an entry the quick look does not
// size (a mask of three or four bytes, a number out of range); a bad number is reported, and
// the entry is noted for slow motion's parse count. Out of line, so that the quick walk of the common entries calls
// nothing on its way.
MAPCARVE_OUT_OF_LINE std::uint32_t sizeEntryInFull(RewriteState &state, std::span<const std::uint8_t> message,
                                                   std::size_t at, std::uint64_t word) {
    const EntityHeader header = decodeEntityHeader(word);
    const auto headerBytes = static_cast<std::uint32_t>(headerBytesOf(header.mask));
    // The number counts only when the whole header lies in the block.
    if (header.number >= MAX_EDICTS && at + headerBytes <= message.size()) {
        state.console.print(message[0] == svc_deltapacketentities ? "CL_ParseDeltaPacketEntities: bad number:%d\n"
                                                                  : "CL_ParsePacketEntities: bad number:%d\n",
                            header.number);
        dumpBlock(state);
        state.damaged = true;
    }
    // The end entry has no fields.
    if (header.number == 0) return endEntryMark | headerBytes;
    if (state.settings.slowMotionRepeats > 0) state.entities.noteEntry(header.number, (header.mask & U_REMOVE) != 0);
    return static_cast<std::uint32_t>(entryBytesOf(header.mask));
}

// The walk of an entity list, its entries noted for slow motion's parse count or not.
template <bool noteEntries> void copyEntityEntries(RewriteState &state) {
    // No entry is changed, so the entries are only read here and the message is copied as one
    // run up to its end entry. An entry whose header or fields run past the block, or a list
    // without its end entry, fails the cursor.
    const auto message = state.in.window(state.in.remaining());
    std::size_t at = 1; // behind the command byte
    while (at < message.size()) {
        const std::uint64_t word = entryWord(message, at);
        std::uint32_t entry = plainEntry(word);
        if (entry == 0) {
            entry = sizeEntryInFull(state, message, at, word);
        } else if constexpr (noteEntries) {
            if ((entry & endEntryMark) == 0) notePlainEntry(state, word);
        }
        if ((entry & endEntryMark) != 0) {
            // The end entry counts only when its whole header lies in the block.
            const std::size_t headerEnd = at + (entry & ~endEntryMark);
            return copyEntityList(state, message, headerEnd, headerEnd <= message.size());
        }
        // An entry that runs past the block takes at beyond the block's end.
        at += entry;
    }
    copyEntityList(state, message, at, false);
}

} // namespace

void copyPacketEntities(RewriteState &state) {
    if (state.settings.slowMotionRepeats > 0)
        copyEntityEntries<true>(state);
    else
        copyEntityEntries<false>(state);
}
