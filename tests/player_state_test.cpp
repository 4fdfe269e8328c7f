// svc_playerinfo: the field widths its flags select and its stats, copied unchanged without "-t";
// under "-t" the layouts stat forced to 1, the pause it ends and the stat added once a level.
#include "quake2/player_state.h"
#include "tests/quake2_walk_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace walk_support;
using q2::Block;
using q2::Bytes;

// Sends player info messages through the handler alone or through a walk of a whole block, then
// compares the written bytes, the read position, the input block and the pause and clock state.
// With the level clock off a byte-for-byte copy is wanted. With it on, a layouts stat that is
// present is overwritten in both blocks, while a missing one is added to the output alone, once,
// if the size allows. Tests that need the clock set levelClockEnabled before walking, and those
// about a later block load it into the same state so that the pending flag carries over. Cut
// messages must come out as they went in.
class Quake2PlayerInfo : public HandlerTest {};

// A muzzle flash message, entity 0x1234 and flash 7, placed behind the message under test. If the
// handler took a wrong width, it would stop inside or short of these bytes, and the rest of the
// walk would go astray.
const Bytes trailer = {0x01, 0x34, 0x12, 0x07};

// Stat 13 as a bit of the stat mask, written low byte first as 00 20 00 00.
constexpr std::uint32_t layoutsBit = 1u << 13;

// Bytes of a player info made of the command byte, the flags, the fields, the stat mask and the
// given stat values, written out by hand so that the order of the fields is the test's own.
Bytes playerInfo(std::uint16_t flags, std::size_t fieldBytes, std::uint32_t statMask, const Bytes &statBytes) {
    Bytes bytes = {0x11, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8)};
    // The fill value is the one Block::playerInfo uses, so messages from either writer can be
    // compared byte for byte.
    bytes.insert(bytes.end(), fieldBytes, 0x22);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(statMask >> (8 * i)));
    return concat(bytes, statBytes);
}

TEST_F(Quake2PlayerInfo, FlagsSelectTheirFieldWidths) {
    struct Case {
        std::uint16_t flags;
        std::size_t fieldBytes;
    };
    // Each flag bit is tried alone, then in combination. Bit 15 selects no field, so 0xFFFF gives
    // the same 49 bytes as 0x7FFF. 0x3C00 sets bits 10 to 13: 4 + 1 + 1 + 7 = 13.
    const std::vector<Case> cases = {
        {0x0000, 0}, {0x0001, 1}, {0x0002, 6}, {0x0004, 6},  {0x0008, 1},  {0x0010, 1},  {0x0020, 2},
        {0x0040, 6}, {0x0080, 3}, {0x0100, 6}, {0x0200, 3},  {0x0400, 4},  {0x0800, 1},  {0x1000, 1},
        {0x2000, 7}, {0x4000, 1}, {0x8000, 0}, {0x7FFF, 49}, {0xFFFF, 49}, {0x3C00, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        // Checks the shared writer's width table against the widths listed here, so that later
        // tests built with Block rest on the same numbers.
        ASSERT_EQ(q2::playerStateFieldBytes(c.flags), c.fieldBytes) << "the fixture writer disagrees";
        const Bytes message = playerInfo(c.flags, c.fieldBytes, 0, {});
        const Bytes input = concat(message, trailer);
        auto state = stateFor(input);
        EXPECT_EQ(runHandler(*state), "");
        // The handler must stop exactly at the end of its own message, with the trailer still
        // unread.
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(message.size()));
        EXPECT_EQ(writtenData(*state), message);

        // A fresh state is needed because the first run has already moved the read and write
        // positions. This time the whole block is walked, trailer and length field included.
        state = stateFor(input);
        walk(*state);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    }
}

TEST_F(Quake2PlayerInfo, EverySetStatBitBringsTwoBytes) {
    struct Case {
        std::uint16_t flags;
        std::uint32_t statMask;
        std::size_t messageBytes;
    };
    // Command, flags and mask take 1 + 2 + 4 = 7 bytes. One stat makes 9 and all 32 make 71. With
    // every field as well it is 7 + 49 + 64 = 120, and the last case is 7 + 6 + 4 = 17.
    const std::vector<Case> cases = {
        {0x0000, 0x00000001, 9},
        {0x0000, 0x80000000, 9},
        {0x0000, 0xFFFFFFFF, 71},
        {0xFFFF, 0xFFFFFFFF, 120},
        {0x0002, 0x00002000 | 0x00001000, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("stat mask " + std::to_string(c.statMask));
        const Bytes message = Block().playerInfo(c.flags, c.statMask).data();
        ASSERT_EQ(message.size(), c.messageBytes);
        const auto state = stateFor(concat(message, trailer));
        runHandler(*state);
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(c.messageBytes));
        EXPECT_EQ(writtenData(*state), message);
    }
}

TEST(Quake2StatValues, TwoBytesForEachSetBitOfTheStatMask) {
    struct Case {
        std::uint32_t statMask;
        std::int32_t bytes;
    };
    // The single bits fall in each of the four mask bytes, and the full bytes and alternating
    // patterns follow, so a count that misses one byte or one bit position shows up. 0x00001FFF
    // has 13 bits set and gives 26.
    const std::vector<Case> cases = {
        {0x00000000, 0}, {0x00000001, 2},  {0x00000080, 2},  {0x00000100, 2},  {0x00010000, 2},  {0x01000000, 2},
        {0x80000000, 2}, {0x000000FF, 16}, {0x0000FF00, 16}, {0x00FF0000, 16}, {0xFF000000, 16}, {0x00001FFF, 26},
        {0x00002000, 2}, {0x55555555, 32}, {0xAAAAAAAA, 32}, {0x80000001, 4},  {0x7FFFFFFF, 62}, {0xFFFFFFFF, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("stat mask " + std::to_string(c.statMask));
        EXPECT_EQ(statValueBytes(c.statMask), c.bytes);
    }
}

TEST_F(Quake2PlayerInfo, WithoutLevelClockNothingChanges) {
    for (const bool paused : {false, true}) {
        // The masks cover a message without stats, one with the layouts stat alone and one with
        // all 32, which are the shapes the level clock would treat differently.
        for (const std::uint32_t statMask : {0u, layoutsBit, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::to_string(paused) + " " + std::to_string(statMask));
            // Stat values of 0, the pause-ending value under "-t".
            const Bytes message = Block().playerInfo(0x0001, statMask, std::vector<std::int16_t>(32, 0)).data();
            const Bytes input = concat(message, trailer);
            const auto state = stateFor(input);
            state->pause.paused = paused;
            EXPECT_EQ(walk(*state), "");
            EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
            EXPECT_EQ(inputData(*state), input);
            // A layouts stat of 0 ends a pause only under the level clock, so here the flag must
            // come out as it went in.
            EXPECT_EQ(state->pause.paused, paused);
            // The message with mask 0 would use up the pending addition under the level clock.
            // Here it must stay pending.
            EXPECT_EQ(state->clock.layoutStatPending, 1);
        }
    }
}

TEST_F(Quake2PlayerInfo, LevelClockForcesTheLayoutsStatToOne) {
    levelClockEnabled = 1;
    struct Case {
        std::string name;
        Bytes value;
        bool pausedBefore;
        Bytes written;
        bool pausedAfter;
    };
    // The low byte is replaced by 1 and the high byte is copied, so FF FF becomes 01 FF. A low
    // byte of 0 ends a pause whatever the high byte holds, while 02 01 leaves it running. A zero
    // without a pause changes nothing else.
    const std::vector<Case> cases = {
        {"0 not paused", {0x00, 0x00}, false, {0x01, 0x00}, false},
        {"0 paused", {0x00, 0x00}, true, {0x01, 0x00}, false},
        {"00 01 paused: only the first byte counts", {0x00, 0x01}, true, {0x01, 0x01}, false},
        {"2 paused", {0x02, 0x00}, true, {0x01, 0x00}, true},
        {"3 not paused", {0x03, 0x00}, false, {0x01, 0x00}, false},
        {"1 paused", {0x01, 0x00}, true, {0x01, 0x00}, true},
        {"02 01 paused", {0x02, 0x01}, true, {0x01, 0x01}, true},
        {"FF FF paused", {0xFF, 0xFF}, true, {0x01, 0xFF}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stats 12 and 14 of value 0 on either side are neither changed nor end a pause.
        const std::uint32_t statMask = (1u << 12) | layoutsBit | (1u << 14);
        // Stat values follow the order of their mask bits, so the value for stat 13 stands between
        // those of 12 and 14.
        const Bytes message = playerInfo(0x0002, 6, statMask, concat(concat({0x00, 0x00}, c.value), {0x00, 0x00}));
        const Bytes expected = playerInfo(0x0002, 6, statMask, concat(concat({0x00, 0x00}, c.written), {0x00, 0x00}));
        const Bytes input = concat(message, trailer);
        const auto state = stateFor(input);
        state->pause.paused = c.pausedBefore;
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenData(*state), concat(expected, trailer));
        // The value is overwritten in place, so the block keeps its length.
        EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(input.size()));
        EXPECT_EQ(state->pause.paused, c.pausedAfter);
        EXPECT_EQ(state->clock.layoutStatPending, 1) << "a message with stats adds nothing";
        // The slow-motion repeats copy the input block: the change is made there.
        EXPECT_EQ(inputData(*state), concat(expected, trailer));
    }
}

TEST_F(Quake2PlayerInfo, FirstMessageWithoutStatsGetsTheLayoutsStatOnceALevel) {
    levelClockEnabled = 1;
    Block block;
    // Two player infos without stats in one block, with other messages around them, show that only
    // the first gets the addition and that its neighbours are copied intact.
    block.nop().playerInfo(0x0002, 0).muzzleFlash().playerInfo(0x0002, 0);
    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), "");

    Bytes expected = {0x06};
    expected = concat(expected, playerInfo(0x0002, 6, layoutsBit, {0x01, 0x00}));
    expected = concat(expected, Block().muzzleFlash().data());
    expected = concat(expected, playerInfo(0x0002, 6, 0, {}));
    EXPECT_EQ(writtenData(*state), expected);
    // The mask's four bytes are in the message already, so turning on one stat costs only its two
    // value bytes.
    EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(block.size()) + 2);
    // The write index also counts the four bytes of the length field, which the field itself
    // leaves out.
    EXPECT_EQ(state->out.lengthField(), state->out.writeIndex() - 4);
    EXPECT_EQ(state->clock.layoutStatPending, 0);
    EXPECT_EQ(inputData(*state), block.data()) << "the added stat exists only in the output block";

    // The next block of the same level: unchanged.
    loadBlock(*state, block.data());
    walk(*state);
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
}

TEST_F(Quake2PlayerInfo, NoStatIsAddedWhenItIsNotPendingOrTheMessageHasStats) {
    struct Case {
        std::string name;
        bool levelClock;
        std::int32_t pending;
        std::uint32_t statMask;
    };
    // An addition needs three things together: the level clock, a pending flag and an empty stat
    // mask. Each case lacks one of them.
    const std::vector<Case> cases = {
        {"stats without the layouts stat", true, 1, 1u << 3},
        {"the layouts stat alone", true, 1, layoutsBit},
        {"not pending", true, 0, 0},
        {"without -t", false, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        levelClockEnabled = c.levelClock ? 1 : 0;
        // The one stat value is already 1, so forcing the layouts stat leaves the bytes as they
        // are. With mask 0 the value is not written.
        const Bytes message = Block().playerInfo(0x0000, c.statMask, {0x0001}).data();
        const Bytes input = concat(message, trailer);
        const auto state = stateFor(input);
        state->clock.layoutStatPending = c.pending;
        walk(*state);
        EXPECT_EQ(state->out.writeIndex() - 4, static_cast<std::int32_t>(input.size()));
        EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(input.size()));
        EXPECT_EQ(state->clock.layoutStatPending, c.pending);
    }
}

// A block of `length` bytes: nops, then a player info without stats as its last message.
Bytes blockEndingInPlayerInfo(std::size_t length, const Bytes &lead = {}) {
    // Without fields or stats this message is 7 bytes: command, two flag bytes and four mask
    // bytes.
    const Bytes message = Block().playerInfo(0x0000, 0).data();
    Bytes block = lead;
    // The length must cover the message and the lead, or the unsigned count wraps. For 1398 bytes
    // without a lead it gives 1391 nops.
    block.insert(block.end(), length - message.size() - lead.size(), 0x06);
    return concat(block, message);
}

TEST_F(Quake2PlayerInfo, AddedStatKeepsTheBlockWithinTheClientLimit) {
    levelClockEnabled = 1;
    struct Case {
        std::string name;
        Bytes input;
        bool added;
    };
    // The addition takes two bytes: 1398 becomes 1400 and fits, while 1399 would become 1401 and
    // is left alone.
    const std::vector<Case> cases = {
        {"1398 bytes", blockEndingInPlayerInfo(1398), true},
        {"1399 bytes", blockEndingInPlayerInfo(1399), false},
        {"1400 bytes", blockEndingInPlayerInfo(1400), false},
        // A block the client refuses anyway is not held to its limit.
        {"1401 bytes", blockEndingInPlayerInfo(1401), true},
        // A dropped command before the player info makes room.
        {"1399 bytes behind a dropped command", blockEndingInPlayerInfo(1399, Block().stuffText("cmd").data()), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = stateFor(c.input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(state->out.lengthField(), state->out.writeIndex() - 4);
        EXPECT_EQ(state->clock.layoutStatPending, c.added ? 0 : 1);
        // The player info ends the block, so its last six bytes tell the outcome. With the stat
        // added they are the mask 00 20 00 00 and the value 01 00. Without it they are the two
        // flag bytes and the empty mask.
        const Bytes tail(state->outputBlock.begin() + state->out.writeIndex() - 6,
                         state->outputBlock.begin() + state->out.writeIndex());
        const Bytes addedTail = {0x00, 0x20, 0x00, 0x00, 0x01, 0x00};
        const Bytes plainTail = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(tail, c.added ? addedTail : plainTail);
        // A block left without the addition must be an exact copy. The case with the dropped
        // command is not among these, as its output differs anyway.
        if (!c.added) {
            EXPECT_EQ(writtenBlock(*state), q2::demoBlock(c.input));
        }
    }
}

TEST_F(Quake2PlayerInfo, AdditionLeftPendingAtTheLimitComesWithALaterBlock) {
    levelClockEnabled = 1;
    const auto state = stateFor(blockEndingInPlayerInfo(1399));
    walk(*state);
    // Asserted first, since the rest means nothing unless the first block left the addition open.
    ASSERT_EQ(state->clock.layoutStatPending, 1);

    const Bytes next = Block().playerInfo(0x0000, 0).data();
    loadBlock(*state, next);
    walk(*state);
    EXPECT_EQ(writtenData(*state), playerInfo(0x0000, 0, layoutsBit, {0x01, 0x00}));
    // The new block is short, so the two bytes fit and the addition held back earlier is made
    // here.
    EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(next.size()) + 2);
    EXPECT_EQ(state->clock.layoutStatPending, 0);
}

TEST_F(Quake2PlayerInfo, PlayerInfoCutShortIsKeptAsItStands) {
    // The shortest form with 7 bytes, the longest with 120, and one with three field groups and
    // two zero stats, which is 7 + 12 + 4 = 23 bytes.
    const std::vector<Bytes> messages = {
        Block().playerInfo(0x0000, 0).data(),
        Block().playerInfo(0xFFFF, 0xFFFFFFFF).data(),
        Block().playerInfo(0x2401, layoutsBit | (1u << 14), {0, 0}).data(),
    };
    const Bytes shortened = Block().stuffText("cmd x").data();
    // Every message is tried with the level clock off and on and with and without a stuffText
    // message in front, as a cut must have the same outcome each time.
    for (const std::int32_t clock : {0, 1}) {
        levelClockEnabled = clock;
        for (const Bytes &message : messages) {
            expectCleanCuts({}, {}, message, "svc_playerinfo");
            expectCleanCuts(shortened, {}, message, "svc_playerinfo");
        }
    }
}

TEST_F(Quake2PlayerInfo, PlayerInfoCutShortChangesNoStateUnderLevelClock) {
    // Cut inside the stat behind the layouts stat: what the message would have done is not done.
    levelClockEnabled = 1;
    // The layouts stat is complete and 0, which would end the pause in a whole message. Only the
    // last byte of the stat behind it is missing.
    const Bytes whole = playerInfo(0x0000, 0, layoutsBit | (1u << 14), {0x00, 0x00, 0x05, 0x00});
    const Bytes input(whole.begin(), whole.end() - 1);
    const auto state = stateFor(input);
    state->pause.paused = true;
    EXPECT_EQ(walk(*state), damagedLine("svc_playerinfo"));
    // The 0 in the layouts stat must still be 0 in the output, so the forcing to 1 may not happen
    // before the message is known to be whole.
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    EXPECT_TRUE(state->pause.paused);
    EXPECT_EQ(state->clock.layoutStatPending, 1);
}

} // namespace
