// The Quake message reader: the length of every message in the three protocols, messages cut
// off by the block's end, the command bytes it stops at, reading up to the first svc_time, a
// level's figures, and the real recordings.
#include "quake/quake_messages.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q1::Bytes;
using q1::Messages;

// svc_spawnbinary, which no Quake client reads: behind a message, it shows where the reader
// takes the next command byte.
constexpr std::uint8_t unreadByte = 21;

// Angles take two bytes here and coordinates three: svc_spawnstatic grows from 14 bytes to 20,
// three more for its coordinates and three more for its angles.
constexpr std::int32_t rmq24BitCoordsShortAngles = q1::PRFL_24BITCOORD | q1::PRFL_SHORTANGLE;
// Coordinates and angles both take four bytes, the longest coding in these cases.
constexpr std::int32_t rmqFloats = q1::PRFL_FLOATCOORD | q1::PRFL_FLOATANGLE;
// Coordinates alone widen to four bytes and angles stay at one, so svc_spawnbaseline grows by six,
// from 16 bytes to 22.
constexpr std::int32_t rmqLongCoords = q1::PRFL_INT32COORD;

// Stands in for a svc_serverinfo already read. A message walked on its own has no level opening
// before it, yet its length depends on the protocol and its flags, so the state must hold both
// beforehand.
QuakeClientState stateFor(std::int32_t protocol, std::int32_t protocolFlags = 0) {
    QuakeClientState state;
    state.protocol = protocol;
    state.protocolFlags = static_cast<std::uint32_t>(protocolFlags);
    return state;
}

// The walk's own result beside the cursor and failure flag of the BlockReader, which is local to
// walkBlock and gone once it returns.
struct Walked {
    QuakeBlockWalk walk;
    std::int32_t readIndex = 0;
    bool failed = false;
};

// Walks a block holding exactly these bytes, so that a read past them is a read past the block.
Walked walkBlock(const Bytes &bytes, QuakeClientState &state, QuakeReadExtent extent = QuakeReadExtent::wholeBlock) {
    // The reader gets only a pointer and a length, so this copy has to stay in scope until the
    // walk is over.
    Bytes block = bytes;
    BlockReader in;
    in.reset(block.data(), static_cast<std::int32_t>(block.size()));
    Walked walked;
    walked.walk = readQuakeMessages(in, state, extent);
    walked.readIndex = in.readIndex();
    walked.failed = in.failed();
    return walked;
}

// The first block is taken by value and grown, so the caller's bytes stay as they were and a
// case's message can be used again.
Bytes concat(Bytes bytes, const Bytes &more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

struct MessageCase {
    std::string name;
    std::int32_t protocol;
    std::int32_t protocolFlags;
    Bytes message;
    std::size_t bytes; // the message's length, command byte included, written out apart from the writer
};

// Every message the reader knows, in each protocol whose coding changes its length.
std::vector<MessageCase> messageCases() {
    using namespace q1;
    std::vector<MessageCase> cases;
    // Keeps only the finished bytes of the message. The protocol and flags passed here set up the
    // reader's state and must match the coding the message was written in, or the two sides
    // disagree on its length.
    const auto add = [&](std::string name, std::int32_t protocol, std::int32_t flags, const Messages &message,
                         std::size_t bytes) {
        cases.push_back({std::move(name), protocol, flags, message.data(), bytes});
    };
    // Starts an empty builder for each case, so no bytes of an earlier message get in front of the
    // one under test.
    const auto in = [](std::int32_t protocol, std::int32_t flags = 0) {
        return Messages().codedAs(codingFor(protocol, flags));
    };
    const std::int32_t nq = PROTOCOL_NETQUAKE;
    const std::int32_t fq = PROTOCOL_FITZQUAKE;
    const std::int32_t rmq = PROTOCOL_RMQ;

    add("svc_nop", nq, 0, in(nq).nop(), 1);
    add("svc_disconnect", nq, 0, in(nq).disconnect(), 1);
    add("svc_updatestat", nq, 0, in(nq).updateStat(STAT_MONSTERS, 3), 6);
    add("svc_version", nq, 0, in(nq).version(fq), 5);
    add("svc_setview", nq, 0, in(nq).setView(1), 3);
    // Command, flags, two bytes of entity and channel, one of sound and three two-byte
    // coordinates: 1 + 1 + 2 + 1 + 6 = 11. Volume and attenuation add a byte each in the next
    // case.
    add("svc_sound no flags", nq, 0, in(nq).sound(0), 11);
    add("svc_sound volume and attenuation", nq, 0, in(nq).sound(SND_VOLUME | SND_ATTENUATION), 13);
    // A long entity takes three bytes with its channel instead of two, and a long sound two
    // instead of one, hence 13. Entity 600 and sound 300 are both too large for the short forms.
    add("svc_sound long entity and sound", fq, 0, in(fq).sound(SND_LARGEENTITY | SND_LARGESOUND, 600, 1, 300), 13);
    add("svc_sound every flag, float coords", rmq, rmqFloats,
        in(rmq, rmqFloats).sound(SND_VOLUME | SND_ATTENUATION | SND_LARGEENTITY | SND_LARGESOUND), 21);
    add("svc_time", nq, 0, in(nq).time(1.5f), 5);
    // Strings end in a zero byte, which counts: command, five letters and the terminator make 7.
    add("svc_print", nq, 0, in(nq).print("hello"), 7);
    add("svc_stufftext", nq, 0, in(nq).stuffText("bf\n"), 5);
    add("svc_setangle", nq, 0, in(nq).setAngle(10, 90, 0), 4);
    add("svc_setangle short angles", rmq, rmq24BitCoordsShortAngles,
        in(rmq, rmq24BitCoordsShortAngles).setAngle(10, 90, 0), 7);
    add("svc_setangle float angles", rmq, rmqFloats, in(rmq, rmqFloats).setAngle(10, 90, 0), 13);
    ServerInfo info;
    info.title = "T";
    info.models = {"maps/a.bsp"};
    info.sounds = {"s.wav"};
    // Command, four bytes of protocol and two single bytes make 7; the title takes 2, the model
    // list 11 + 1 and the sound list 6 + 1, as an empty string closes each list. Together that is
    // 28.
    add("svc_serverinfo 15", nq, 0, in(nq).serverInfo(info), 28);
    info.protocol = rmq;
    // The message names its own protocol, so it is walked from a state of protocol 15 and still
    // has to be read as 999, whose four bytes of flags bring 28 to 32.
    add("svc_serverinfo 999", nq, 0, in(nq).serverInfo(info), 32);
    add("svc_lightstyle", nq, 0, in(nq).lightStyle(0, "m"), 4);
    add("svc_updatename", nq, 0, in(nq).updateName(0, "ranger"), 9);
    add("svc_updatefrags", nq, 0, in(nq).updateFrags(0, -2), 4);
    // The fixed part alone: command, two bytes of bits, four of items, two of health and six
    // single bytes. A set bit adds to these 15 only if it has a field of its own.
    add("svc_clientdata no bits", nq, 0, in(nq).clientData(0), 15);
    // The items are sent whether or not their bit is set, and being on the ground is told by the
    // bit itself, so the length stays at 15.
    add("svc_clientdata bits without data", nq, 0, in(nq).clientData(SU_ITEMS | SU_ONGROUND), 15);
    add("svc_clientdata seven fields", nq, 0,
        in(nq).clientData(SU_VIEWHEIGHT | SU_IDEALPITCH | SU_PUNCH1 | SU_VELOCITY3 | SU_WEAPONFRAME | SU_ARMOR |
                          SU_WEAPON),
        22);
    // One byte of further bits and one of data on top of 15. The next case needs both extension
    // bytes and has three fields: 15 + 2 + 3 = 20.
    add("svc_clientdata first extension", fq, 0, in(fq).clientData(SU_WEAPON2), 17);
    add("svc_clientdata both extensions", fq, 0, in(fq).clientData(SU_CELLS2 | SU_WEAPONFRAME2 | SU_WEAPONALPHA), 20);
    add("svc_stopsound", nq, 0, in(nq).stopSound(9), 3);
    add("svc_updatecolors", nq, 0, in(nq).updateColors(1, 0x4D), 3);
    add("svc_particle", nq, 0, in(nq).particle(), 12);
    add("svc_particle float coords", rmq, rmqFloats, in(rmq, rmqFloats).particle(), 18);
    add("svc_damage", nq, 0, in(nq).damage(3, 10), 9);
    add("svc_damage 24-bit coords", rmq, rmq24BitCoordsShortAngles, in(rmq, rmq24BitCoordsShortAngles).damage(3, 10),
        12);
    // Four single bytes of model, frame, colormap and skin, then three pairs of a two-byte
    // coordinate and a one-byte angle: 1 + 4 + 9 = 14. A baseline adds two bytes of entity number,
    // hence its 16.
    add("svc_spawnstatic", nq, 0, in(nq).spawnStatic(5), 14);
    add("svc_spawnstatic 24-bit coords, short angles", rmq, rmq24BitCoordsShortAngles,
        in(rmq, rmq24BitCoordsShortAngles).spawnStatic(5), 20);
    add("svc_spawnbaseline", nq, 0, in(nq).spawnBaseline(12, 5), 16);
    add("svc_spawnbaseline long coords", rmq, rmqLongCoords, in(rmq, rmqLongCoords).spawnBaseline(12, 5), 22);
    for (std::uint8_t type : {0, 1, 2, 3, 4, 7, 8, 10, 11})
        add("svc_temp_entity point type " + std::to_string(type), nq, 0, in(nq).tempEntity(type), 8);
    // A beam has an entity number and two end points where a point type has one: 1 + 1 + 2 + 12 =
    // 16 against 1 + 1 + 6 = 8.
    for (std::uint8_t type : {5, 6, 9, 13})
        add("svc_temp_entity beam type " + std::to_string(type), nq, 0, in(nq).tempEntity(type), 16);
    // A point with two more bytes of colour behind it, 8 + 2. Type 12 therefore fits neither group
    // above.
    add("svc_temp_entity TE_EXPLOSION2", nq, 0, in(nq).tempEntity(12), 10);
    add("svc_temp_entity point, float coords", rmq, rmqFloats, in(rmq, rmqFloats).tempEntity(0), 14);
    add("svc_temp_entity beam, float coords", rmq, rmqFloats, in(rmq, rmqFloats).tempEntity(13), 28);
    add("svc_temp_entity TE_EXPLOSION2, 24-bit coords", rmq, rmq24BitCoordsShortAngles,
        in(rmq, rmq24BitCoordsShortAngles).tempEntity(12), 13);
    add("svc_setpause", nq, 0, in(nq).setPause(true), 2);
    add("svc_signonnum", nq, 0, in(nq).signonNum(2), 2);
    add("svc_centerprint", nq, 0, in(nq).centerPrint("hi"), 4);
    add("svc_killedmonster", nq, 0, in(nq).killedMonster(), 1);
    add("svc_foundsecret", nq, 0, in(nq).foundSecret(), 1);
    add("svc_spawnstaticsound", nq, 0, in(nq).spawnStaticSound(4), 10);
    add("svc_intermission", nq, 0, in(nq).intermission(), 1);
    add("svc_finale", nq, 0, in(nq).finale("the end"), 9);
    add("svc_cdtrack", nq, 0, in(nq).cdTrack(4, 4), 3);
    add("svc_sellscreen", nq, 0, in(nq).sellScreen(), 1);
    add("svc_cutscene", nq, 0, in(nq).cutscene("c"), 3);
    add("svc_skybox", fq, 0, in(fq).skybox("sky1"), 6);
    add("svc_bf", fq, 0, in(fq).bf(), 1);
    add("svc_fog", fq, 0, in(fq).fog(30, 100), 7);
    // Laid out as svc_spawnbaseline with a byte of bits after the entity number, 16 + 1. In the
    // next case the long model, the long frame and the alpha add a byte each.
    add("svc_spawnbaseline2 no bits", fq, 0, in(fq).spawnBaseline2(3, 0), 17);
    add("svc_spawnbaseline2 long model and frame, alpha", fq, 0,
        in(fq).spawnBaseline2(3, B_LARGEMODEL | B_LARGEFRAME | B_ALPHA), 20);
    add("svc_spawnbaseline2 scale, float coords and angles", rmq, rmqFloats,
        in(rmq, rmqFloats).spawnBaseline2(3, B_SCALE), 33);
    add("svc_spawnstatic2 no bits", fq, 0, in(fq).spawnStatic2(0), 15);
    add("svc_spawnstatic2 long model", fq, 0, in(fq).spawnStatic2(B_LARGEMODEL), 16);
    add("svc_spawnstaticsound2", fq, 0, in(fq).spawnStaticSound2(300), 11);
    add("svc_achievement", fq, 0, in(fq).achievement("ach"), 5);
    add("svc_localsound", fq, 0, in(fq).localSound(0, 5), 3);
    add("svc_localsound long sound", fq, 0, in(fq).localSound(SND_LARGESOUND, 300), 4);

    // Entity updates: the command byte holds the first bits.
    add("entity update, entity alone", nq, 0, in(nq).entityUpdate(0, 1), 2);
    // Three origins of two bytes, one angle, one frame, the command byte and the entity number: 6
    // + 1 + 1 + 1 + 1 = 10. U_NOLERP has no data.
    add("entity update, first byte of bits", nq, 0,
        in(nq).entityUpdate(U_ORIGIN1 | U_ORIGIN2 | U_ORIGIN3 | U_ANGLE2 | U_FRAME | U_NOLERP, 5), 10);
    // The first angle's bit lies in the second byte of bits, so that byte is sent for it: command,
    // bits, entity and angle make 4.
    add("entity update, second byte of bits", nq, 0, in(nq).entityUpdate(U_ANGLE1, 1), 4);
    // Entity 300 does not fit in one byte and takes two: 2 bytes of bits, 2 of entity, 5
    // single-byte fields, 6 of origin and 3 of angles make 18.
    add("entity update, every field of 15, long entity", nq, 0,
        in(nq).entityUpdate(U_MODEL | U_FRAME | U_COLORMAP | U_SKIN | U_EFFECTS | U_ORIGIN1 | U_ORIGIN2 | U_ORIGIN3 |
                                U_ANGLE1 | U_ANGLE2 | U_ANGLE3 | U_NOLERP,
                            300),
        18);
    // Bit 15 is U_EXTEND1 in 666 and 999 alone: in 15 no byte of bits follows it.
    cases.push_back({"entity update, bit 15 in 15", nq, 0, {0x81, 0x80, 0x05}, 3});
    // The 0x81 announces a second byte of bits, and the 0x80 there is bit 15. Here that calls for
    // a third byte, 0x00, before entity 5; in the case above the 0x05 comes straight after and is
    // the entity.
    cases.push_back({"entity update, bit 15 in 666", fq, 0, {0x81, 0x80, 0x00, 0x05}, 4});
    add("entity update, third byte of bits", fq, 0, in(fq).entityUpdate(U_ALPHA, 1), 5);
    add("entity update, every byte of 666", fq, 0,
        in(fq).entityUpdate(U_MODEL | U_ALPHA | U_SCALE | U_FRAME2 | U_MODEL2 | U_LERPFINISH, 2), 10);
    // Bit 24 has no field, but sending it takes the second, third and fourth bytes of bits: with
    // the command byte and the entity that is 5.
    add("entity update, fourth byte of bits", fq, 0, in(fq).entityUpdate(1u << 24, 2), 5);
    const std::uint32_t everyPlace = U_ORIGIN1 | U_ORIGIN2 | U_ORIGIN3 | U_ANGLE1 | U_ANGLE2 | U_ANGLE3;
    // Three bytes come before the places: command, second byte of bits and entity. Then 9 of
    // coordinates and 6 of angles make 18. Long coordinates also come to 18, but as 12 and 3;
    // floats come to 3 + 12 + 12 = 27.
    add("entity update, 24-bit coords and short angles", rmq, rmq24BitCoordsShortAngles,
        in(rmq, rmq24BitCoordsShortAngles).entityUpdate(everyPlace, 1), 18);
    add("entity update, float coords and angles", rmq, rmqFloats, in(rmq, rmqFloats).entityUpdate(everyPlace, 1), 27);
    add("entity update, long coords", rmq, rmqLongCoords, in(rmq, rmqLongCoords).entityUpdate(everyPlace, 1), 18);
    return cases;
}

// Walks each message twice, alone and with an unreadable byte behind it. A reader that took a byte
// too few would stop at a smaller index, and one that took a byte too many would swallow the
// unreadable byte.
TEST(QuakeMessageReader, EveryMessageTakesItsLengthAndTheNextByteIsTheNextCommand) {
    std::set<std::uint8_t> covered;
    for (const MessageCase &c : messageCases()) {
        SCOPED_TRACE(c.name);
        // Checks the writer against the written-out length first, so that a mistake in the fixture
        // does not show up as one in the reader.
        ASSERT_EQ(c.message.size(), c.bytes) << "fixture message of the wrong size";
        // From 0x80 on the command byte carries bits of an entity update, so all such bytes count
        // as one command in the set.
        covered.insert(c.message[0] < 0x80 ? c.message[0] : 0x80);
        EXPECT_NE(quakeMessageName(c.message[0]), nullptr);

        QuakeClientState state = stateFor(c.protocol, c.protocolFlags);
        const Walked alone = walkBlock(c.message, state);
        EXPECT_EQ(alone.walk.end, QuakeWalkEnd::clean);
        EXPECT_EQ(alone.walk.index, static_cast<std::int32_t>(c.bytes));
        EXPECT_FALSE(alone.failed);

        // The first walk has already applied the message to the state, so the second starts from a
        // new one.
        state = stateFor(c.protocol, c.protocolFlags);
        const Walked followed = walkBlock(concat(c.message, {unreadByte}), state);
        EXPECT_EQ(followed.walk.end, QuakeWalkEnd::unknownCommand);
        EXPECT_EQ(followed.walk.index, static_cast<std::int32_t>(c.bytes));
        EXPECT_EQ(followed.walk.commandByte, unreadByte);
        EXPECT_EQ(followed.readIndex, static_cast<std::int32_t>(c.bytes)) << "the cursor stays on the unknown byte";
    }
    // Every command byte the reader knows a message of has its case above.
    for (int command = 0; command < 0x80; ++command) {
        // The loop ends at 0x7F because higher bytes are entity updates. A null name marks a byte
        // with no known message, so a message added to the reader fails here until it has a case.
        const char *name = quakeMessageName(static_cast<std::uint8_t>(command));
        if (name == nullptr) continue;
        EXPECT_TRUE(covered.count(static_cast<std::uint8_t>(command))) << name;
    }
}

// Results have to be held back until the whole message is in. A svc_serverinfo cut after its
// protocol number, for one, must not have changed the protocol yet.
TEST(QuakeMessageReader, AMessageCutOffAtAnyLengthRunsPastTheEndAndChangesNothing) {
    for (const MessageCase &c : messageCases()) {
        SCOPED_TRACE(c.name);
        // A state with something in every part, which a cut-off message must leave as it is.
        QuakeClientState before = stateFor(c.protocol, c.protocolFlags);
        before.stats[q1::STAT_MONSTERS] = 4;
        before.lightStyles[0] = "az";
        before.players[0].name = "ranger";
        before.levelPlayers = {"ranger"};
        before.cdTrack = 7;
        before.viewEntity = 3;
        // Starts at 1 so that there is a command byte to report, and stops short of the full
        // length: the six bytes of svc_updatestat are tried at 1 to 5. One-byte messages cannot be
        // cut and run no step here.
        for (std::size_t length = 1; length < c.bytes; ++length) {
            SCOPED_TRACE(length);
            QuakeClientState state = before;
            const Walked walked = walkBlock(Bytes(c.message.begin(), c.message.begin() + length), state);
            EXPECT_EQ(walked.walk.end, QuakeWalkEnd::pastEnd);
            // The index names the start of the message that did not fit, not the place where the
            // bytes ran out.
            EXPECT_EQ(walked.walk.index, 0);
            EXPECT_EQ(walked.walk.commandByte, c.message[0]);
            EXPECT_TRUE(walked.failed);
            EXPECT_TRUE(state == before);
        }
    }
}

TEST(QuakeMessageReader, StopsAtWhatNoQuakeClientReads) {
    // The value is the temp entity type or protocol number that stopped the walk, and 0 where the
    // command byte itself is unknown.
    struct StopCase {
        std::string name;
        Bytes block;
        QuakeWalkEnd end;
        std::int32_t index;
        std::uint8_t commandByte;
        std::int32_t value;
    };
    // Put in front of some cases so that the expected index is 1, which shows that it is the
    // failing message's start and not simply zero.
    const Bytes nop = Messages().nop().data();
    q1::ServerInfo protocol16;
    protocol16.protocol = 16;
    const std::vector<StopCase> cases = {
        {"svc_bad", {0x00}, QuakeWalkEnd::unknownCommand, 0, 0x00, 0},
        {"svc_spawnbinary behind a nop", {0x01, 21}, QuakeWalkEnd::unknownCommand, 1, 21, 0},
        {"byte 35", {35, 0x01}, QuakeWalkEnd::unknownCommand, 0, 35, 0},
        {"byte 127", {127}, QuakeWalkEnd::unknownCommand, 0, 127, 0},
        {"temp entity type 14", concat(nop, Messages().tempEntity(14).data()), QuakeWalkEnd::unknownTempEntity, 1,
         q1::svc_temp_entity, 14},
        {"temp entity type 255", Messages().tempEntity(255).nop(9).data(), QuakeWalkEnd::unknownTempEntity, 0,
         q1::svc_temp_entity, 255},
        {"serverinfo of protocol 16", Messages().serverInfo(protocol16).data(), QuakeWalkEnd::unknownProtocol, 0,
         q1::svc_serverinfo, 16},
        {"svc_version 10002", concat(nop, Messages().version(10002).data()), QuakeWalkEnd::unknownProtocol, 1,
         q1::svc_version, 10002},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        QuakeClientState state;
        const Walked walked = walkBlock(c.block, state);
        EXPECT_EQ(walked.walk.end, c.end);
        EXPECT_EQ(walked.walk.index, c.index);
        EXPECT_EQ(walked.walk.commandByte, c.commandByte);
        EXPECT_EQ(walked.walk.value, c.value);
        // The cursor stands on the command byte even where the reader had to look further to find
        // the type or protocol, and an unknown value is not reported as a failed read.
        EXPECT_EQ(walked.readIndex, c.index);
        EXPECT_FALSE(walked.failed);
        EXPECT_EQ(state.protocol, q1::PROTOCOL_NETQUAKE) << "an unknown protocol is not taken";
    }
}

TEST(QuakeMessageReader, ReadsUpToTheFirstTimeOnlyWhenAskedAndOnFromThereLater) {
    // The stat ends at byte 6, the first time at 11, the kill at 12 and the second time at 17, the
    // block's end.
    const Messages messages = Messages().updateStat(q1::STAT_TOTALMONSTERS, 9).time(2.5f).killedMonster().time(3.0f);
    Bytes block = messages.data();

    QuakeClientState state;
    BlockReader in;
    // Both calls below share this reader and state. The second goes on from the cursor the first
    // left at 11, so resetting the reader between them would count the stat and first time again.
    in.reset(block.data(), static_cast<std::int32_t>(block.size()));
    const QuakeBlockWalk first = readQuakeMessages(in, state, QuakeReadExtent::untilTime);
    // Stopping at the time on request counts as a clean end, although six bytes are still unread.
    EXPECT_EQ(first.end, QuakeWalkEnd::clean);
    EXPECT_TRUE(first.timeRead);
    EXPECT_EQ(first.index, 11) << "just past the first svc_time";
    EXPECT_EQ(state.stats[q1::STAT_TOTALMONSTERS], 9);
    EXPECT_EQ(state.killedMonsters, 0);
    EXPECT_EQ(state.lastTime, 2.5f);

    const QuakeBlockWalk rest = readQuakeMessages(in, state, QuakeReadExtent::wholeBlock);
    EXPECT_EQ(rest.end, QuakeWalkEnd::clean);
    // The index counts from the block's start, 17 here, and not from where this call began.
    EXPECT_EQ(rest.index, static_cast<std::int32_t>(block.size()));
    EXPECT_EQ(state.killedMonsters, 1);
    EXPECT_EQ(state.firstTime, 2.5f);
    EXPECT_EQ(state.lastTime, 3.0f);

    // A block without svc_time is read whole either way.
    QuakeClientState untimed;
    const Walked whole = walkBlock(Messages().killedMonster().nop().data(), untimed, QuakeReadExtent::untilTime);
    EXPECT_EQ(whole.walk.index, 2);
    EXPECT_FALSE(whole.walk.timeRead);
    EXPECT_FALSE(untimed.timeRead);
    EXPECT_EQ(untimed.killedMonsters, 1);
}

// A recording's levels as a walk over every block sees them: a block that opens with the
// greeting begins a level, as the splitter has it.
struct RecordingWalk {
    std::vector<QuakeClientState> levels; // the state at each level's end
    // One line of text for each block whose walk did not end cleanly; empty when the whole
    // recording was read.
    std::vector<std::string> problems;
    int blocks = 0;
    std::size_t bytesLeft = 0; // behind the last whole block
};

RecordingWalk walkRecording(const Bytes &file) {
    RecordingWalk result;
    const auto lineEnd = std::find(file.begin(), file.end(), std::uint8_t{'\n'});
    // Steps over the text line that opens the file. Without a line break the position becomes the
    // file's size, so no block is read and no bytes are left over.
    std::size_t at = lineEnd == file.end() ? file.size() : static_cast<std::size_t>(lineEnd - file.begin()) + 1;
    QuakeClientState state;
    bool inLevel = false;
    Bytes block;
    // A block has 16 bytes in front of it, of which the first four are its length; the other
    // twelve are skipped. The position never passes the file's size, so the unsigned subtraction
    // cannot wrap.
    while (file.size() - at >= 16) {
        std::uint32_t length = 0;
        std::memcpy(&length, file.data() + at, 4); // the test machines are little-endian, as the format
        // Compares with what remains instead of adding to the position, so a huge length cannot
        // overflow the sum. With 40 bytes left, a block of up to 24 fits. A longer one ends the
        // walk and is counted in bytesLeft.
        if (length > file.size() - at - 16) break;
        block.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                     file.begin() + static_cast<std::ptrdiff_t>(at + 16 + length));
        // The size is tested first, so the three bytes are not read from a shorter block.
        const bool greeting = block.size() >= 3 && block[0] == q1::svc_print && block[1] == 0x02 && block[2] == '\n';
        if (greeting) {
            // A level is known to be over only when the next greeting comes, so its state is
            // stored here, before the reset. Blocks ahead of the first greeting are walked but
            // belong to no level.
            if (inLevel) result.levels.push_back(state);
            state = QuakeClientState{};
            inLevel = true;
        }
        // The reader is new for each block, while the state carries on through the level.
        BlockReader in;
        in.reset(block.data(), static_cast<std::int32_t>(block.size()));
        const QuakeBlockWalk walk = readQuakeMessages(in, state, QuakeReadExtent::wholeBlock);
        // The length in front of the block still tells where the next one starts, so the walk
        // notes the problem and goes on.
        if (walk.end != QuakeWalkEnd::clean)
            result.problems.push_back("block at offset " + std::to_string(at) + ": walk ended " +
                                      std::to_string(static_cast<int>(walk.end)) + " at " + std::to_string(walk.index) +
                                      ", byte " + std::to_string(walk.commandByte));
        ++result.blocks;
        at += 16 + length;
    }
    // No greeting follows the last level, so it is stored after the loop.
    if (inLevel) result.levels.push_back(state);
    result.bytesLeft = file.size() - at;
    return result;
}

// Two levels in one protocol: the counters, the stats that set them anew, names, frags,
// colours and light styles, a pause, sky and fog, a static entity after a baseline, a cutscene
// and an intermission, between entity updates and client data as a server sends them.
q1::Recording levelFixture(std::int32_t protocol, std::int32_t flags) {
    using namespace q1;
    const Coding coding = codingFor(protocol, flags);
    // Puts the time first, so what a caller chains behind it happens at that time. The builder is
    // returned unfinished to allow this.
    const auto frame = [&](float time) {
        return Messages().codedAs(coding).time(time).clientData(SU_ONGROUND).entityUpdate(U_ORIGIN1 | U_ANGLE2, 1);
    };
    Level first;
    first.protocol = protocol;
    first.protocolFlags = flags;
    // The writer adds no game blocks of its own, so the level's times are just the ones given
    // below.
    first.blocks = 0;
    Recording recording;
    recording.level(first);
    // This block comes before any time. Its empty name for slot 1 must not turn up among the
    // level's players.
    recording.block(Messages()
                        .codedAs(coding)
                        .spawnBaseline(1, 2)
                        .updateStat(STAT_TOTALMONSTERS, 20)
                        .updateStat(STAT_TOTALSECRETS, 3)
                        .updateName(0, "ranger")
                        .updateName(1, "")
                        .updateColors(0, 0x4D)
                        .lightStyle(5, "abc")
                        .signonNum(2));
    // Slot 1 takes the name slot 0 already has, and the list of players must still hold "ranger"
    // once.
    recording.block(frame(1.25f).killedMonster().killedMonster().updateName(1, "ranger"));
    recording.block(frame(10.5f).killedMonster().foundSecret().updateFrags(0, 3).spawnStatic(4).fog(30, 100));
    // The server's own count replaces the one the client added up; later kills add to it.
    recording.block(frame(20.0f)
                        .updateStat(STAT_MONSTERS, 10)
                        .updateName(1, "bob")
                        .updateName(0, "ranger")
                        .cutscene("the camera")
                        .setPause(true)
                        .skybox("sky1"));
    // The server's 10 and these two kills give 12 monsters; the secrets were never set by a stat
    // and add up to 2. The last time less the first is 31.75 - 1.25 = 30.5 seconds.
    recording.block(frame(31.75f).killedMonster().killedMonster().foundSecret().intermission());

    Level second = first;
    second.mapName = "e1m2";
    recording.level(second);
    // Sends no total of secrets, so a leftover 3 from the first level would show in the figures.
    recording.block(Messages().codedAs(coding).updateStat(STAT_TOTALMONSTERS, 7).updateName(0, "bob"));
    recording.block(frame(1.0f));
    recording.block(frame(2.0f).killedMonster());
    return recording;
}

TEST(QuakeMessageReader, ALevelsFiguresComeFromItsTimesCountersStatsAndNames) {
    for (const auto &[protocol, flags] :
         {std::pair{q1::PROTOCOL_NETQUAKE, 0}, std::pair{q1::PROTOCOL_FITZQUAKE, 0},
          std::pair{q1::PROTOCOL_RMQ, rmq24BitCoordsShortAngles}, std::pair{q1::PROTOCOL_RMQ, rmqFloats}}) {
        SCOPED_TRACE(std::to_string(protocol) + " flags " + std::to_string(flags));
        const RecordingWalk walked = walkRecording(levelFixture(protocol, flags).bytes());
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(walked.problems.empty()) << walked.problems.front();
        ASSERT_EQ(walked.levels.size(), 2u);

        const QuakeClientState &first = walked.levels[0];
        EXPECT_EQ(first.protocol, protocol);
        EXPECT_EQ(first.protocolFlags, static_cast<std::uint32_t>(flags));
        EXPECT_TRUE(first.timeRead);
        // The plain count of kill messages, 2 + 1 + 2. The stat of 10 does not touch it and enters
        // only the figures, which give 12.
        EXPECT_EQ(first.killedMonsters, 5);
        EXPECT_EQ(first.foundSecrets, 2);
        // The intermission took the cutscene's place, its text with it.
        EXPECT_EQ(first.completion, q1::svc_intermission);
        // The text "the camera" came with the cutscene; svc_intermission has none, so it must be
        // gone.
        EXPECT_EQ(first.completionText, "");
        EXPECT_EQ(first.completedTime, 31.75f);
        EXPECT_EQ(first.paused, 1);
        EXPECT_EQ(first.skybox, "sky1");
        // These are the message's four single bytes; the two-byte time behind them is not part of
        // the array.
        EXPECT_EQ(first.fog, (std::array<std::uint8_t, 4>{30, 128, 128, 140}));
        const Messages coded = Messages().codedAs(q1::codingFor(protocol, flags));
        // The state keeps the spawn messages as raw bytes in the order they came, still in the
        // level's own coding. Each is built on a copy of the builder, which is const and would
        // otherwise gather both.
        EXPECT_EQ(first.spawns,
                  concat(Messages(coded).spawnBaseline(1, 2).data(), Messages(coded).spawnStatic(4).data()));
        // One end for each of the two messages, which allows the joined bytes to be split again.
        EXPECT_EQ(first.spawnEnds.size(), 2u);
        EXPECT_EQ(first.players[0].name, "ranger");
        EXPECT_EQ(first.players[0].frags, 3);
        EXPECT_EQ(first.players[0].colors, 0x4D);
        EXPECT_EQ(first.players[1].name, "bob");
        EXPECT_EQ(first.lightStyles[5], "abc");
        EXPECT_TRUE(first.lightStylesSet[5]);
        EXPECT_FALSE(first.lightStylesSet[4]);
        // Counts slots and not messages: five names were sent, to two slots.
        EXPECT_EQ(first.namesSet.count(), 2u);
        EXPECT_TRUE(first.cdTrackSet);
        // The added blocks hold no svc_cdtrack or svc_setview, so this track and the view entity
        // below come from the level opening the writer makes.
        EXPECT_EQ(first.cdTrack, 2);
        EXPECT_TRUE(first.viewEntitySet);
        EXPECT_EQ(first.viewEntity, 1);
        EXPECT_EQ(first.signonStage, 2);

        const QuakeLevelFigures figures = quakeLevelFigures(first);
        EXPECT_TRUE(figures.timed);
        EXPECT_DOUBLE_EQ(figures.seconds, 30.5);
        EXPECT_EQ(figures.monsters, 12);
        EXPECT_EQ(figures.monstersTotal, 20);
        EXPECT_EQ(figures.secrets, 2);
        EXPECT_EQ(figures.secretsTotal, 3);
        // Names stand in the order they first appeared, without the empty one and without repeats.
        // "ranger" stays ahead although it was sent again after "bob".
        EXPECT_EQ(figures.players, (std::vector<std::string>{"ranger", "bob"}));

        // The second level's serverinfo cleared what the first had set.
        const QuakeLevelFigures second = quakeLevelFigures(walked.levels[1]);
        // The times are 1.0 and 2.0. Measuring from the first level's 1.25 would give another
        // result.
        EXPECT_DOUBLE_EQ(second.seconds, 1.0);
        EXPECT_EQ(second.monsters, 1);
        EXPECT_EQ(second.monstersTotal, 7);
        EXPECT_EQ(second.secrets, 0);
        EXPECT_EQ(second.secretsTotal, 0);
        EXPECT_EQ(second.players, std::vector<std::string>{"bob"});
        EXPECT_FALSE(walked.levels[1].lightStylesSet.any());
        EXPECT_EQ(walked.levels[1].completion, 0);
        EXPECT_EQ(walked.levels[1].paused, 0);
        EXPECT_FALSE(walked.levels[1].skyboxSet || walked.levels[1].fogSet);
        EXPECT_TRUE(walked.levels[1].spawns.empty());
    }
}

// The counters work without any svc_time: the kill is still counted, while the seconds stay at
// exactly 0 and timed tells that they mean nothing.
TEST(QuakeMessageReader, ALevelWithoutTimeHasNoFrame) {
    q1::Level level;
    level.blocks = 0;
    q1::Recording recording;
    recording.level(level).block(Messages().signonNum(2).killedMonster());
    const RecordingWalk walked = walkRecording(recording.bytes());
    ASSERT_EQ(walked.levels.size(), 1u);
    EXPECT_FALSE(walked.levels[0].timeRead);
    const QuakeLevelFigures figures = quakeLevelFigures(walked.levels[0]);
    EXPECT_FALSE(figures.timed);
    EXPECT_EQ(figures.seconds, 0.0);
    EXPECT_EQ(figures.monsters, 1);
}

// The figures of the real recordings were worked out apart from this reader: the level time also
// from the svc_time that opens every game block, the counters from a separate scan of the
// messages; every level there has one player, "player".
TEST(QuakeMessageReader, RealRecordingsAreReadToTheirEndsWithTheirFigures) {
    const fs::path folder = testing_support::recordingsFolder();
    // The recordings are optional, so a machine without the folder skips the test. Once the folder
    // is there, a missing file in it is a failure.
    if (folder.empty()) GTEST_SKIP() << "no real recordings here (../shared/recordings)";
    struct Expected {
        std::int32_t protocol;
        double seconds;
        std::int32_t monsters, monstersTotal, secrets, secretsTotal;
    };
    const std::vector<std::pair<std::string, std::vector<Expected>>> recordings = {
        {"librequake_demo1_lite.dem", {{15, 60.2797, 1, 54, 0, 3}}},
        {"librequake_MEDSR.dem", {{666, 47.954, 5, 5, 0, 0}, {666, 1.628, 0, 14, 0, 0}}},
        {"vgio_test.dem", {{666, 1.529, 0, 0, 0, 0}}},
    };
    for (const auto &[name, levels] : recordings) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(folder / name));
        const RecordingWalk walked = walkRecording(testing_support::readBytes(folder / name));
        EXPECT_TRUE(walked.problems.empty()) << walked.problems.front();
        // With no bytes left over, the last block ended exactly at the file's end, so the
        // recording was not cut short.
        EXPECT_EQ(walked.bytesLeft, 0u);
        // Stops this test on a wrong number of levels, since the loop below indexes both lists
        // together.
        ASSERT_EQ(walked.levels.size(), levels.size());
        for (std::size_t i = 0; i < levels.size(); ++i) {
            SCOPED_TRACE(i);
            const QuakeLevelFigures figures = quakeLevelFigures(walked.levels[i]);
            EXPECT_EQ(walked.levels[i].protocol, levels[i].protocol);
            EXPECT_TRUE(figures.timed);
            // The expected seconds are rounded decimals and the level's times are floats, so they
            // are compared to within a millisecond.
            EXPECT_NEAR(figures.seconds, levels[i].seconds, 0.001);
            EXPECT_EQ(figures.monsters, levels[i].monsters);
            EXPECT_EQ(figures.monstersTotal, levels[i].monstersTotal);
            EXPECT_EQ(figures.secrets, levels[i].secrets);
            EXPECT_EQ(figures.secretsTotal, levels[i].secretsTotal);
            EXPECT_EQ(figures.players, std::vector<std::string>{"player"});
        }
    }
}

} // namespace
