// The message walk over one block and the messages of fixed layout: muzzle flashes, temp
// entities, inventory, the one-byte messages, sounds, downloads and command bytes without a
// message.
#include "quake2/message_walker.h"
#include "tests/quake2_walk_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace walk_support;
using q2::Block;
using q2::Bytes;

class Quake2MessageWalk : public HandlerTest {};

// A muzzle flash behind the message under test shows where the walk takes the next command byte.
const Bytes trailer = {0x01, 0x34, 0x12, 0x07};

// Whole message bytes of temp entity types 0 to 28, written out here apart from both tables.
constexpr std::size_t tempEntityMessageBytes[29] = {9,  9,  9, 14, 9,  8, 8, 8, 8,  9,  11, 14, 9,  9, 9,
                                                    11, 16, 8, 8,  16, 8, 8, 8, 14, 22, 11, 9,  14, 8};

struct FixedCase {
    std::string name;
    Bytes message;
    std::size_t read; // bytes the handler takes, command byte included
    Bytes written;    // what the output block receives for it
    std::int32_t lengthChange;
};

std::vector<FixedCase> fixedCases() {
    std::vector<FixedCase> cases;
    const auto same = [&](std::string name, const Bytes &message, std::size_t read) {
        cases.push_back({std::move(name), message, read, message, 0});
    };
    same("svc_muzzleflash", Block().muzzleFlash(0x1234, 9).data(), 4);
    same("svc_muzzleflash2", Block().muzzleFlash(-1, 0xFF, true).data(), 4);
    for (std::uint8_t type = 0; type < 29; ++type)
        same("svc_temp_entity type " + std::to_string(type), Block().tempEntity(type).data(),
             tempEntityMessageBytes[type]);
    same("svc_inventory", Block().inventory().data(), 513);
    same("svc_nop", Block().nop().data(), 1);
    same("svc_disconnect", Block().disconnect().data(), 1);
    same("svc_reconnect", Block().reconnect().data(), 1);
    same("svc_sound flags 0x00", Block().sound(0x00).data(), 3);
    same("svc_sound flags 0x1F", Block().sound(0x1F).data(), 14);
    same("svc_sound flags 0xE0", Block().sound(0xE0).data(), 3);
    same("svc_sound flags 0x14", Block().sound(0x14).data(), 10);
    same("svc_sound flags 0x08", Block().sound(0x08).data(), 5);
    same("svc_sound flags 0x03", Block().sound(0x03).data(), 5);
    same("svc_sound flags 0xFF", Block().sound(0xFF).data(), 14);
    const Bytes nops = {6, 6, 6, 6};
    cases.push_back({"svc_download size 0", Block().download(0).data(), 4, nops, 0});
    cases.push_back({"svc_download size -1", {0x10, 0xFF, 0xFF, 0x32}, 4, nops, 0});
    cases.push_back({"svc_download size -32768", {0x10, 0x00, 0x80, 0x32}, 4, nops, 0});
    cases.push_back({"svc_download size 1", Block().download(1).data(), 5, nops, -1});
    cases.push_back({"svc_download size 300", Block().download(300).data(), 304, nops, -300});
    return cases;
}

TEST_F(Quake2MessageWalk, FixedLayoutMessagesTakeTheirSizeAndWriteTheirOutput) {
    for (const FixedCase &c : fixedCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.message.size(), c.read) << "fixture message of the wrong size";
        const Bytes input = concat(c.message, trailer);
        const auto blockLength = static_cast<std::int32_t>(input.size());

        // The handler alone: it stops just past its message.
        auto state = stateFor(input);
        EXPECT_EQ(runHandler(*state), "");
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(c.read));
        EXPECT_EQ(writtenData(*state), c.written);
        EXPECT_EQ(state->out.lengthField(), blockLength + c.lengthChange);

        // The walk: the byte after the message is taken as the next command byte.
        state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenData(*state), concat(c.written, trailer));
        EXPECT_EQ(state->out.lengthField(), state->out.writeIndex() - 4);
        EXPECT_EQ(inputData(*state), input) << "the input block must not change";
    }
}

TEST_F(Quake2MessageWalk, BlockOfUnchangedMessagesGoesOutAsItCameIn) {
    Block block;
    block.muzzleFlash(3, 4).muzzleFlash(5, 6, true);
    for (std::uint8_t type = 0; type < 29; ++type) block.tempEntity(type);
    block.inventory().nop().disconnect().sound(0x00).sound(0x1F).reconnect().sound(0xE0).sound(0x14).nop();
    block.byte(0).byte(21).byte(0xFF).disconnect().muzzleFlash();

    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), "");
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
    EXPECT_EQ(state->in.readIndex(), state->blockLength);
}

TEST_F(Quake2MessageWalk, OneByteBlockOfNop) {
    const auto state = stateFor({6});
    EXPECT_EQ(walk(*state), "");
    EXPECT_EQ(writtenBlock(*state), (Bytes{1, 0, 0, 0, 6}));
    EXPECT_EQ(state->out.writeIndex(), 5);
}

TEST_F(Quake2MessageWalk, CommandBytesWithoutMessageAreCopiedAsTheyStand) {
    std::vector<std::uint8_t> values = {0};
    for (int value = 21; value <= 255; ++value) values.push_back(static_cast<std::uint8_t>(value));
    for (const std::uint8_t value : values) {
        SCOPED_TRACE("command byte " + std::to_string(value));
        const Bytes input = concat(Block().nop().byte(value).data(), trailer);
        auto state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));

        state = stateFor(Bytes{value, 0x06});
        EXPECT_EQ(runHandler(*state), "");
        EXPECT_EQ(state->in.readIndex(), 1);
        EXPECT_EQ(writtenData(*state), Bytes{value});
    }
}

TEST_F(Quake2MessageWalk, TempEntityOfBadTypeIsReportedAndTheWalkGoesOnBehindItsTypeByte) {
    // Behind the type byte stands a muzzle flash, then a nop: both are walked as messages.
    const Bytes input = {0x03, 29, 0x01, 0xAA, 0xBB, 0xCC, 0x06};
    auto state = stateFor(input);
    EXPECT_EQ(walk(*state), "CL_ParseTEnt: bad type=29\n" + dumpText(input));
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));

    state = stateFor(input);
    runHandler(*state);
    EXPECT_EQ(state->in.readIndex(), 2);
    EXPECT_EQ(state->out.writeIndex(), 6);
    EXPECT_EQ(state->out.lengthField(), 7);
}

TEST_F(Quake2MessageWalk, BadTempEntityTypesDumpTheWholeBlock) {
    // A block over 16 bytes: the dump takes several rows, and bytes before the message too.
    Block block;
    block.muzzleFlash().tempEntity(24).byte(0x03).byte(0xFF).nop();
    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), "CL_ParseTEnt: bad type=255\n" + dumpText(block.data()));
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
}

TEST_F(Quake2MessageWalk, GreenBloodAndBlueHyperblasterLeaveTheWalkInStepWithTheClient) {
    // Green blood (26) is a position and a direction, the blue hyperblaster (27) two positions.
    // Read at another size, the messages behind them (an early scoreboard, a "cmd" text and a
    // download, which the walk all changes) would be read from the wrong bytes.
    struct Case {
        std::uint8_t type;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {26, {0x10, 0x01, 0x20, 0x02, 0x30, 0xFF, 0x0B}},
        {27, {0x10, 0x01, 0x20, 0x02, 0x30, 0x03, 0x40, 0x20, 0x50, 0x20, 0x60, 0x01}},
    };
    const Bytes changed = Block()
                              .layout("client 0 0 0 0 0 0 scoreboard")
                              .stuffText("cmd configstrings 1 0\n")
                              .download(5)
                              .muzzleFlash()
                              .data();
    const Bytes changedOutput = concat({6, 6, 6, 6}, Block().muzzleFlash().data());
    for (const Case &c : cases) {
        SCOPED_TRACE("svc_temp_entity type " + std::to_string(c.type));
        const Bytes tempEntity = concat({svc_temp_entity, c.type}, c.payload);
        for (const Bytes &input : {concat(tempEntity, changed), concat(concat(changed, tempEntity), changed)}) {
            const auto state = stateFor(input);
            EXPECT_EQ(walk(*state), "");
            const Bytes expected = input.front() == svc_temp_entity
                                       ? concat(tempEntity, changedOutput)
                                       : concat(concat(changedOutput, tempEntity), changedOutput);
            EXPECT_EQ(writtenBlock(*state), q2::demoBlock(expected));
        }
    }
}

TEST_F(Quake2MessageWalk, DownloadDataIsLeftOutOfTheBlock) {
    Block block;
    block.nop().download(300).muzzleFlash().download(-1).download(0).nop();
    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), "");
    Bytes expected = {6, 6, 6, 6, 6};
    expected = concat(expected, Block().muzzleFlash().data());
    expected = concat(expected, {6, 6, 6, 6, 6, 6, 6, 6, 6});
    EXPECT_EQ(writtenData(*state), expected);
    EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(expected.size()));
}

TEST_F(Quake2MessageWalk, EveryFixedLayoutMessageCutShortIsKeptAsItStands) {
    struct Cut {
        std::string name;
        Bytes message;
    };
    std::vector<Cut> cuts = {
        {"svc_muzzleflash", Block().muzzleFlash().data()}, {"svc_muzzleflash2", Block().muzzleFlash(1, 2, true).data()},
        {"svc_inventory", Block().inventory().data()},     {"svc_sound", Block().sound(0x00).data()},
        {"svc_sound", Block().sound(0x1F).data()},         {"svc_sound", Block().sound(0x14).data()},
        {"svc_download", Block().download(0).data()},      {"svc_download", Block().download(300).data()},
    };
    for (std::uint8_t type = 0; type < 29; ++type) cuts.push_back({"svc_temp_entity", Block().tempEntity(type).data()});

    // Alone in its block, and behind a download whose data already left the length field short.
    const Bytes shortened = Block().download(2).data();
    for (const Cut &cut : cuts) {
        expectCleanCuts({}, {}, cut.message, cut.name);
        expectCleanCuts(shortened, {6, 6, 6, 6}, cut.message, cut.name);
    }
}

TEST_F(Quake2MessageWalk, DownloadLargerThanItsBlockKeepsTheRestOfTheBlock) {
    // The bytes behind the header would be walked as messages (a "cmd" text would be dropped)
    // if the walk went on; they are copied as they stand.
    Block block;
    block.nop().byte(0x10).shortValue(300).byte(50).stuffText("cmd say hi\n").nop();
    const auto state = stateFor(block.data());
    EXPECT_EQ(walk(*state), damagedLine("svc_download"));
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(block.data()));
}

} // namespace
