// Entity state deltas: the entry header (mask bytes and number), the field widths the mask
// selects, the end of an entity list, out-of-range numbers and where svc_packetentities ends.
#include "quake2/entity_delta.h"
#include "tests/quake2_walk_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace walk_support;
using q2::Block;
using q2::Bytes;
using q2::Entity;

// Runs the entity delta code over small blocks and compares what it read, wrote and printed with
// what the bytes call for. One table of entry cases feeds the header test, the svc_spawnbaseline
// test and the long list at the end, so a changed row affects all three. Tests that call
// runHandler on a single message put a trailer behind it and check that the read index stops in
// front of it. Tests that call walk run through the whole block, trailer included, and usually
// compare the result with q2::demoBlock of the same input. Each run gets a fresh state.
class Quake2EntityDelta : public HandlerTest {};

// A complete muzzle flash message: the command 0x01, a 16-bit value with its low byte first and
// one more byte. Because it is complete, a walk can continue through it, while a handler that
// takes a byte too many shows up in the read index.
const Bytes trailer = {0x01, 0x34, 0x12, 0x07};

// Header and fields are kept apart so that one test can stop between them and others can take
// both.
struct EntryCase {
    std::string name;
    Bytes header; // mask bytes and number bytes as they stand in the block
    // Assembled with the low byte first and with the 0x80 continuation bits left in: 0x80 0x80
    // 0x10 gives 0x108080, not 0x100000.
    std::uint32_t mask;
    // Signed, because the two widths differ: the single byte 0xC8 is 200, but the 16-bit 0xFF 0xFF
    // is -1.
    std::int32_t number;
    // Bytes that follow the header. Both frame bits add up, 1 + 2 = 3, while both bits of skin,
    // effects or renderfx select one 4-byte value instead of 1 + 2. With every bit set the sum is
    // 38.
    std::size_t fieldBytes;
};

// The number byte 0x05 closes every header below unless the case is about the number.
const std::vector<EntryCase> entryCases = {
    {"one mask byte", {0x00, 0x05}, 0x0, 5, 0},
    {"two mask bytes", {0x80, 0x00, 0x05}, 0x80, 5, 0},
    {"three mask bytes", {0x80, 0x80, 0x00, 0x05}, 0x8080, 5, 0},
    {"four mask bytes", {0x80, 0x80, 0x80, 0x00, 0x05}, 0x808080, 5, 0},
    {"top bit of byte four", {0x80, 0x80, 0x80, 0x80, 0x05}, 0x80808080, 5, 0},
    // Byte 3 only behind 0x8000 in byte 2, byte 4 only behind 0x800000 in byte 3: the 0x80 that
    // follows is the number.
    {"no byte three without 0x8000", {0x80, 0x00, 0x80}, 0x80, 128, 0},
    {"no byte four without 0x800000", {0x80, 0x80, 0x00, 0x80}, 0x8080, 128, 0},
    {"8-bit number is unsigned", {0x00, 0xC8}, 0x0, 200, 0},
    {"16-bit number", {0x80, 0x01, 0x34, 0x12}, 0x180, 0x1234, 0},
    {"16-bit number 1024", {0x80, 0x01, 0x00, 0x04}, 0x180, 1024, 0},
    {"16-bit number -1", {0x80, 0x01, 0xFF, 0xFF}, 0x180, -1, 0},
    {"16-bit number -32768", {0x80, 0x01, 0x00, 0x80}, 0x180, -32768, 0},
    {"16-bit number 32767", {0x80, 0x01, 0xFF, 0x7F}, 0x180, 32767, 0},
    {"U_MODEL", {0x80, 0x08, 0x05}, 0x880, 5, 1},
    {"U_MODEL2", {0x80, 0x80, 0x10, 0x05}, 0x108080, 5, 1},
    {"U_MODEL3", {0x80, 0x80, 0x20, 0x05}, 0x208080, 5, 1},
    {"U_MODEL4", {0x80, 0x80, 0x40, 0x05}, 0x408080, 5, 1},
    {"U_FRAME8", {0x10, 0x05}, 0x10, 5, 1},
    {"U_FRAME16", {0x80, 0x80, 0x02, 0x05}, 0x028080, 5, 2},
    {"U_FRAME8 and U_FRAME16", {0x90, 0x80, 0x02, 0x05}, 0x028090, 5, 3},
    {"U_SKIN8", {0x80, 0x80, 0x01, 0x05}, 0x018080, 5, 1},
    {"U_SKIN16", {0x80, 0x80, 0x80, 0x02, 0x05}, 0x02808080, 5, 2},
    {"U_SKIN8 and U_SKIN16", {0x80, 0x80, 0x81, 0x02, 0x05}, 0x02818080, 5, 4},
    {"U_EFFECTS8", {0x80, 0x40, 0x05}, 0x4080, 5, 1},
    {"U_EFFECTS16", {0x80, 0x80, 0x08, 0x05}, 0x088080, 5, 2},
    {"U_EFFECTS8 and U_EFFECTS16", {0x80, 0xC0, 0x08, 0x05}, 0x08C080, 5, 4},
    {"U_RENDERFX8", {0x80, 0x10, 0x05}, 0x1080, 5, 1},
    {"U_RENDERFX16", {0x80, 0x80, 0x04, 0x05}, 0x048080, 5, 2},
    {"U_RENDERFX8 and U_RENDERFX16", {0x80, 0x90, 0x04, 0x05}, 0x049080, 5, 4},
    {"U_ORIGIN1", {0x01, 0x05}, 0x1, 5, 2},
    {"U_ORIGIN2", {0x02, 0x05}, 0x2, 5, 2},
    {"U_ORIGIN3", {0x80, 0x02, 0x05}, 0x280, 5, 2},
    {"U_ANGLE1", {0x80, 0x04, 0x05}, 0x480, 5, 1},
    {"U_ANGLE2", {0x04, 0x05}, 0x4, 5, 1},
    {"U_ANGLE3", {0x08, 0x05}, 0x8, 5, 1},
    {"U_OLDORIGIN", {0x80, 0x80, 0x80, 0x01, 0x05}, 0x01808080, 5, 6},
    {"U_SOUND", {0x80, 0x80, 0x80, 0x04, 0x05}, 0x04808080, 5, 1},
    {"U_EVENT", {0x20, 0x05}, 0x20, 5, 1},
    {"U_SOLID", {0x80, 0x80, 0x80, 0x08, 0x05}, 0x08808080, 5, 2},
    {"U_REMOVE adds nothing", {0x40, 0x05}, 0x40, 5, 0},
    {"0x2000 adds nothing", {0x80, 0x20, 0x05}, 0x2080, 5, 0},
    {"0x10000000 to 0x80000000 add nothing", {0x80, 0x80, 0x80, 0xF0, 0x05}, 0xF0808080, 5, 0},
    {"U_REMOVE with U_ORIGIN1", {0x41, 0x05}, 0x41, 5, 2},
    {"every bit", {0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x01}, 0xFFFFFFFF, 0x0105, 38},
};

// The filler 0x11 is not zero, so field bytes mistaken for a mask and number cannot pass for the
// end of a list.
Bytes entryBytes(const EntryCase &c) { return concat(c.header, Bytes(c.fieldBytes, 0x11)); }

// Only the header may be consumed and copied; the field bytes and the trailer stay unread, even
// when the mask selects fields.
TEST_F(Quake2EntityDelta, EntryHeaderAssemblesMaskAndNumber) {
    for (const EntryCase &c : entryCases) {
        SCOPED_TRACE(c.name);
        const auto state = stateFor(concat(entryBytes(c), trailer));
        const EntityHeader header = copyEntityHeader(*state);
        EXPECT_EQ(header.mask, c.mask);
        EXPECT_EQ(header.number, c.number);
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(c.header.size()));
        EXPECT_EQ(writtenData(*state), c.header);
    }
}

TEST_F(Quake2EntityDelta, SpawnBaselineTakesTheFieldsItsMaskSelects) {
    for (const EntryCase &c : entryCases) {
        SCOPED_TRACE(c.name);
        // Checks the table against the fixture writer's own size calculation first. A mismatch
        // ends the test here, since the lengths expected below would mean nothing.
        ASSERT_EQ(q2::entityEntryBytes(Entity{c.mask, c.number}), c.header.size() + c.fieldBytes)
            << "the fixture writer disagrees";
        // 0x0E is the svc_spawnbaseline command byte, so the whole message is one byte longer than
        // the entry.
        const Bytes message = concat({0x0E}, entryBytes(c));
        const Bytes input = concat(message, trailer);
        auto state = stateFor(input);
        EXPECT_EQ(runHandler(*state), "") << "svc_spawnbaseline reports no number";
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(message.size()));
        EXPECT_EQ(writtenData(*state), message);

        // The handler has already consumed the first state, so the same input is loaded again for
        // a walk that also has to get through the trailer.
        state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    }
}

// In an entity list, number 0 would end the list and 1024 would be reported. A baseline does
// neither: the four bytes selected by 0x03 are still taken. Zero is tried in both the 8-bit and
// the 16-bit form.
TEST_F(Quake2EntityDelta, SpawnBaselineWithNumberZeroOr1024WalksItsFields) {
    for (const Entity &entity : {Entity{0x03, 0}, Entity{0x183, 1024}, Entity{0x183, 0}}) {
        SCOPED_TRACE(entity.number);
        const Bytes message = Block().spawnBaseline(entity).data();
        const auto state = stateFor(concat(message, trailer));
        EXPECT_EQ(runHandler(*state), "");
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(message.size()));
        EXPECT_EQ(writtenData(*state), message);
    }
}

// Number 0 ends the list whatever the mask says. For 0x12 0x01 0x00 the read index must be 3;
// taking the two U_ORIGIN1 bytes would eat into the trailer.
TEST_F(Quake2EntityDelta, EndEntryClosesTheListWithoutFields) {
    struct Case {
        std::string name;
        Bytes message;
    };
    // The last case puts entries with fields in front of the end entry, mixing 8-bit and 16-bit
    // numbers and including a mask with every bit set.
    const std::vector<Case> cases = {
        {"0x00 0x00", {0x12, 0x00, 0x00}},
        {"0x80 0x01 0x00 0x00", {0x12, 0x80, 0x01, 0x00, 0x00}},
        {"U_ORIGIN1 with number 0", {0x12, 0x01, 0x00}},
        {"every bit with number 0", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {"behind entries", Block().packetEntities({{0x03, 1}, {0x41, 2}, {0x1E3, 300}, {0xFFFFFFFF, 3}}).data()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto end = static_cast<std::int32_t>(c.message.size());
        const Bytes input = concat(c.message, trailer);
        auto state = stateFor(input);
        EXPECT_EQ(runHandler(*state), "");
        EXPECT_EQ(state->in.readIndex(), end);
        // The index is that of the last byte itself, not one past it: for the three bytes 0x12
        // 0x00 0x00 it is 2, while the read index is 3.
        EXPECT_EQ(state->block.entitiesEnd, end - 1) << "on the end entry's last number byte";
        EXPECT_EQ(writtenData(*state), c.message);

        // Behind a nop, entitiesEnd is an index in the input block, and the walk goes on with
        // the muzzle flash behind the list.
        const Bytes behindNop = concat({0x06}, input);
        state = stateFor(behindNop);
        EXPECT_EQ(walk(*state), "");
        // The nop in front moves every index up by one, so the former end - 1 is now end.
        EXPECT_EQ(state->block.entitiesEnd, end);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(behindNop));
    }
}

// Only numbers from 1024 upwards are reported; negative ones pass silently. Both list messages
// follow the same rule and differ only in the function name they print.
TEST_F(Quake2EntityDelta, OutOfRangeNumbersAreReportedAndTheListGoesOn) {
    struct Case {
        std::int32_t number;
        bool reported;
    };
    // 1023 and 1024 sit on either side of the limit, and 32767 and -32768 are the ends of the
    // signed 16-bit range.
    const std::vector<Case> cases = {{1024, true}, {1023, false},   {32767, true},
                                     {-1, false},  {-32768, false}, {255, false}};
    for (const bool delta : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(delta ? "svc_deltapacketentities " : "svc_packetentities ") +
                         std::to_string(c.number));
            // The entry with the number carries fields and one more entry follows it.
            const Bytes message = Block().packetEntities({{0x183, c.number}, {0x03, 2}}, delta).data();
            const Bytes input = concat(message, trailer);
            const auto state = stateFor(input);
            const std::string printed = runHandler(*state);
            // The report carries a dump of the whole block, trailer included, not just of the
            // list.
            const std::string report = std::string(delta ? "CL_ParseDeltaPacketEntities" : "CL_ParsePacketEntities") +
                                       ": bad number:" + std::to_string(c.number) + "\n" + dumpText(input);
            EXPECT_EQ(printed, c.reported ? report : "");
            // A reported entry still has its fields taken; otherwise entry 2 and the end entry
            // would be read from the wrong place.
            EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(message.size()));
            EXPECT_EQ(writtenData(*state), message);
        }
    }
}

// Reports come in block order and each repeats the full dump, which also covers the leading nop.
// Entry 5 between the two bad ones adds nothing.
TEST_F(Quake2EntityDelta, EachOutOfRangeEntryHasItsOwnReport) {
    Block block;
    block.nop().packetEntities({{0x180, 1024}, {0x03, 5}, {0x181, 2000}});
    const auto state = stateFor(block.data());
    const std::string dump = dumpText(block.data());
    EXPECT_EQ(walk(*state),
              "CL_ParsePacketEntities: bad number:1024\n" + dump + "CL_ParsePacketEntities: bad number:2000\n" + dump);
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
}

TEST_F(Quake2EntityDelta, DeltaPacketEntitiesLeavesEntitiesEndAlone) {
    {
        Block block;
        block.frame(10, 9, 26).packetEntities({{0x03, 1}}, true);
        const auto state = stateFor(block.data());
        walk(*state);
        // 0 stands for no svc_packetentities end found, and a delta list on its own must leave it
        // so.
        EXPECT_EQ(state->block.entitiesEnd, 0);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
    }
    {
        // The svc_packetentities before it still counts.
        Block block;
        block.packetEntities({{0x03, 1}});
        // Taken before the delta list is appended, while the last byte of the block is still the
        // last byte of the first list.
        const auto end = static_cast<std::int32_t>(block.size()) - 1;
        block.packetEntities({{0x03, 1}, {0x01, 2}}, true).nop();
        const auto state = stateFor(block.data());
        walk(*state);
        EXPECT_EQ(state->block.entitiesEnd, end);
    }
}

// When a block holds two svc_packetentities lists, the end of the second replaces that of the
// first.
TEST_F(Quake2EntityDelta, LaterPacketEntitiesOfABlockGivesEntitiesEnd) {
    Block block;
    block.packetEntities({{0x03, 1}}).nop().packetEntities({{0x03, 1}, {0x10, 4}});
    // Must be computed before the muzzle flash is added, or it would point into that message.
    const auto end = static_cast<std::int32_t>(block.size()) - 1;
    block.muzzleFlash();
    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), "");
    EXPECT_EQ(state->block.entitiesEnd, end);
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
}

TEST_F(Quake2EntityDelta, EntityMessagesCutShortAreKeptAsTheyStand) {
    struct Cut {
        std::string name;
        Bytes message;
    };
    // Between them the messages have one, two, three and four mask bytes, both number widths and
    // entries with and without fields, so cuts can fall in each part of an entry.
    const std::vector<Cut> cuts = {
        {"svc_spawnbaseline", Block().spawnBaseline({0xFFFFFFFF, 7}).data()},
        {"svc_spawnbaseline", Block().spawnBaseline({0x03, 7}).data()},
        {"svc_packetentities", Block().packetEntities({{0x03, 1}, {0x1E3, 300}, {0xFFFFFFFF, 3}}).data()},
        {"svc_packetentities", Block().byte(0x12).raw({0x80, 0x01, 0x00, 0x00}).data()},
        {"svc_deltapacketentities", Block().packetEntities({{0x808080, 9}, {0x40, 2}}, true).data()},
    };
    const Bytes shortened = Block().download(2).data();
    // Each message is cut twice, once with nothing in front of it and once behind a download
    // message.
    for (const Cut &cut : cuts) {
        expectCleanCuts({}, {}, cut.message, cut.name);
        expectCleanCuts(shortened, {6, 6, 6, 6}, cut.message, cut.name);
    }
}

// The range report comes before the damage line, because the number is checked as soon as its
// entry is read and the missing end is noticed only afterwards. The index stays 0 since no end
// entry was reached.
TEST_F(Quake2EntityDelta, ListWithoutEndEntryIsKeptAndSetsNoEntitiesEnd) {
    // Entries up to the block's end, the last one out of range: it is reported when met.
    const Bytes input = Block().nop().byte(0x12).raw({0x03, 0x01, 1, 2, 3, 4}).raw({0x80, 0x01, 0x00, 0x04}).data();
    const auto state = stateFor(input);
    EXPECT_EQ(walk(*state),
              "CL_ParsePacketEntities: bad number:1024\n" + dumpText(input) + damagedLine("svc_packetentities"));
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    EXPECT_EQ(state->block.entitiesEnd, 0);
}

} // namespace

namespace {

// Every entry of the table in one list, with numbers that neither end the list nor are reported,
// then one out-of-range number.
Bytes listOfEveryEntry() {
    Block block;
    block.byte(svc_packetentities);
    for (const EntryCase &c : entryCases) {
        // Drops 0x1234, 1024 and 32767, but keeps -1 and -32768, which are below the limit and not
        // zero. Exactly one report is then expected from the whole list.
        if (c.number == 0 || c.number >= 1024) continue;
        block.raw(entryBytes(c));
    }
    block.raw({0x80, 0x01, 0x00, 0x04}); // number 1024, no fields
    // A zero mask and a zero number form the end entry, so the list's last byte is where
    // entitiesEnd must point.
    return block.byte(0x00).byte(0x00).data();
}

} // namespace

TEST_F(Quake2EntityDelta, EveryMaskOfOneOrTwoBytesSizesItsEntryAsTheFieldTableSays) {
    // One list per second mask byte (and one of the one-byte masks), each entry's number 8-bit or
    // 16-bit as its mask says: the list must end exactly where the fixture writer's end entry is.
    for (std::uint32_t second = 0; second <= 256; ++second) {
        std::vector<Entity> entities;
        for (std::uint32_t first = 0; first < 0x80; ++first) {
            const std::uint32_t mask = second == 256 ? first : 0x80 | first | second << 8;
            entities.push_back({mask, (mask & U_NUMBER16) != 0 ? 300 : 5});
        }
        SCOPED_TRACE(second == 256 ? std::string("one mask byte") : "second mask byte " + std::to_string(second));
        const Bytes list = Block().packetEntities(entities).data();
        const Bytes input = concat(list, trailer);
        const auto state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(state->block.entitiesEnd, static_cast<std::int32_t>(list.size()) - 1);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    }
}

TEST_F(Quake2EntityDelta, LongListsWalkAlikeWhereverTheBlockEnds) {
    // Entries far from the block's end are decoded in one go, the last ones byte by byte: with
    // 0 to 50 bytes of svc_nop behind the list, the change between the two falls on every entry.
    const Bytes list = listOfEveryEntry();
    // The longest entry takes 44 bytes, 6 of header and 38 of fields, so the largest padding
    // exceeds any single entry.
    for (std::size_t padding = 0; padding <= 50; ++padding) {
        SCOPED_TRACE("svc_nop bytes behind the list: " + std::to_string(padding));
        const Bytes input = concat(list, Bytes(padding, svc_nop));
        const auto state = stateFor(input);
        const std::string printed = walk(*state);
        // The padding is part of the dump, so the expected text is built anew for each length.
        EXPECT_EQ(printed, "CL_ParsePacketEntities: bad number:1024\n" + dumpText(input));
        // Measured from the list alone: the nops behind it must not move the index.
        EXPECT_EQ(state->block.entitiesEnd, static_cast<std::int32_t>(list.size()) - 1);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    }
}

TEST_F(Quake2EntityDelta, SlowMotionCountsEveryEntryOfAListWhateverItsMask) {
    // The entities a frame holds set how many copies of it a client can parse; entries of three
    // or four mask bytes are decoded in full and the entries behind them sized at a glance, and
    // both must be counted. A frame of n entities written once leaves (reach - n) / n + 1 copies.
    slowMotionRepeats = 1;
    struct Case {
        std::string name;
        std::vector<Entity> entries;
        std::int64_t entities; // in the frame once the list is walked
    };
    const std::vector<Case> cases = {
        {"one mask byte", {{0x03, 1}, {0x01, 2}, {0x02, 3}}, 3},
        {"four mask bytes between", {{0x03, 1}, {0x04808080, 2}, {0x01, 3}, {0x03, 4}, {0x180, 300}}, 5},
        {"three mask bytes first", {{0x018080, 7}, {0x01, 8}, {0x41, 9}, {0x02, 10}}, 3},
        {"every entry in full", {{0x04808080, 2}, {0x08808080, 3}, {0x01808080, 4}, {0x02808080, 5}}, 4},
        {"an entity removed behind a long entry", {{0x01, 6}, {0x04808080, 6}, {0x41, 6}, {0x01, 11}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes list = Block().packetEntities(c.entries).data();
        const auto state = stateFor(concat(list, trailer));
        state->entities.beginFrame(1, 0, 0);
        EXPECT_EQ(walk(*state), "");
        state->entities.frameWritten();
        const std::int64_t reach = ParsedEntities::deltaReachMost;
        EXPECT_EQ(state->entities.copiesWithinReach(1, 1000), (reach - c.entities) / c.entities + 1);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(concat(list, trailer)));
    }
}
