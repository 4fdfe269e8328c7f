// Quake II level files that a client can play, whatever the recording brings: protocols the walk
// does not know are refused, a level's setup is never cut, no frame deltas from one the client
// does not hold, no block is empty, a level is named after its own map only, an empty recording
// is no success, every level file ends with the end marker, and an interrupted run leaves no
// scratch file.
#include "quake2/protocol.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake2_reader.h"
#include "tests/quake2_state_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using q2::Block;
using q2::Bytes;
using q2::Recording;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;

const std::string inputPath = "in/rec.dm2";

struct Outcome {
    int exitCode = -1;
    std::string lines; // standard output after the banner
};

Outcome run(const Recording &recording, std::vector<std::string> options = {}) {
    fs::create_directories("in");
    recording.save(inputPath);
    options.push_back(inputPath);
    const auto result = testing_support::runMapcarve(options);
    EXPECT_EQ(result.errors, "");
    return {result.exitCode, testing_support::afterBanner(result.output)};
}

q2read::Demo readLevel(const std::string &name) {
    q2read::Demo demo = q2read::readDemo(readBytes(name));
    EXPECT_TRUE(demo.ok()) << name << ": " << demo.error;
    return demo;
}

Block levelStart(const std::string &title, const std::string &map, std::int32_t protocol = 34, std::uint8_t flag = 0) {
    return Block().serverData(title, protocol, flag).configString(0, "").mapConfigString(map);
}

// A game frame that deltas from `back` frames before it, as real servers do from the last frame
// the client acknowledged; nops make the length depend on the number, so that no run of frames
// looks frozen unless a test wants it.
Block frameBlock(std::int32_t n, std::int32_t back = 1) {
    Block block;
    block.gameFrame(n, n > back ? n - back : -1);
    for (int j = 0; j < n % 3; ++j) block.nop();
    return block;
}

// Frames of one length: more than eleven in a row are a frozen stretch.
Block sameLengthFrame(std::int32_t n, std::int32_t back = 1) { return Block().gameFrame(n, n - back); }

const std::string shortPause = std::string(18, 'x') + "pause"; // the pause layout, 23 characters

const std::vector<std::vector<std::string>> everyOptionSet = {{}, {"-t"}, {"-s2"}, {"-t", "-s1"}};

// Every frame of the level file is one the client can use, as the tests' own state reader finds.
void expectUsableFrames(const q2read::Demo &demo) {
    const q2state::Reading reading = q2state::readStates(demo);
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.unusableFrames, std::vector<std::string>{});
}

// Every level file here keeps the client's delta rule, and no block is empty.
void expectPlayableFiles() {
    for (const std::string &name : testing_support::filesHere()) {
        SCOPED_TRACE(name);
        const q2read::Demo demo = readLevel(name);
        EXPECT_EQ(q2read::firstUnusableDelta(demo), "");
        expectUsableFrames(demo);
        for (const auto &block : demo.blocks) EXPECT_GT(block.length, 0) << "block at " << block.fileOffset;
    }
}

TEST(Quake2Protocols, ProtocolsOtherThan26To34AreRefusedAndTheLevelsBeforeThemKept) {
    const std::string line = "Unsupported protocol %: only Quake II recordings of protocols 26 to 34, the ones the "
                             "original game's clients record, can be split.\n";
    const auto lineFor = [&line](int protocol) {
        std::string text = line;
        return text.replace(text.find('%'), 1, std::to_string(protocol));
    };
    // Protocols 1 to 25 number their messages otherwise: their svc_serverdata is byte 7.
    Block oldNumbering;
    oldNumbering.byte(7).longValue(25).longValue(1).byte(0).string("baseq2").shortValue(0).string("Old");
    struct Case {
        const char *what;
        Recording recording;
        int protocol;
    };
    const std::vector<Case> firstLevels = {
        {"old numbering", Recording().block(oldNumbering).block(frameBlock(1)), 25},
        {"protocol 35", Recording().block(levelStart("New", "base1.bsp", 35)).block(frameBlock(1)), 35},
        {"protocol 56", Recording().block(levelStart("Other", "base1.bsp", 56)).block(frameBlock(1)), 56},
        {"blocks before it", Recording().block(frameBlock(1)).block(levelStart("X", "q2dm1.bsp", 2023)), 2023},
    };
    for (const Case &c : firstLevels) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        const Outcome outcome = run(c.recording);
        EXPECT_EQ(outcome.exitCode, 3);
        EXPECT_EQ(outcome.lines, lineFor(c.protocol));
        EXPECT_TRUE(testing_support::filesHere().empty()) << "no level file, no scratch file";
    }

    // A later level of another protocol ends the run; the level before it is named as at a split.
    for (const int protocol : {25, 35, 56}) {
        SCOPED_TRACE(protocol);
        ScopedWorkDir dir;
        Recording input;
        Recording firstOut;
        input.block(levelStart("One", "base1.bsp"));
        firstOut.block(levelStart("One", "base1.bsp", 34, 1));
        for (int n = 1; n <= 4; ++n) {
            input.block(frameBlock(n));
            firstOut.block(frameBlock(n));
        }
        input.block(Block().print(1, "lost").raw(levelStart("Two", "base2.bsp", protocol).data())).block(frameBlock(5));
        const Outcome outcome = run(input);
        EXPECT_EQ(outcome.exitCode, 3);
        EXPECT_NE(outcome.lines.find("Writing demo to: base1.dm2\n" + lineFor(protocol)), std::string::npos)
            << outcome.lines;
        EXPECT_EQ(testing_support::filesHere(), std::vector<std::string>{"base1.dm2"});
        EXPECT_EQ(readBytes("base1.dm2"), firstOut.endMarker().bytes());
    }
}

TEST(Quake2LevelSetup, APauseOrFrozenStretchAcrossALevelChangeNeverCutsTheNewLevelsSetup) {
    struct Case {
        const char *what;
        Recording recording;
    };
    // A pause: the pause layout, then frames; the new level comes while the game is paused.
    Recording paused;
    paused.block(levelStart("One", "base1.bsp"));
    for (int n = 1; n <= 4; ++n) paused.block(frameBlock(n));
    paused.block(Block().layout(shortPause)).block(frameBlock(5));
    // A frozen stretch: frames of one length, and the new level's blocks keep that length.
    Recording frozen;
    frozen.block(levelStart("One", "base1.bsp"));
    for (int n = 1; n <= 14; ++n) frozen.block(sameLengthFrame(n));
    for (const Recording *recording : {&paused, &frozen}) {
        Recording r = *recording;
        const Block second = levelStart("Two", "base2.bsp");
        r.block(second);
        r.block(Block().configString(40, "players/male/tris.md2"));
        r.block(Block().spawnBaseline({0x0003, 1}));
        r.block(Block().gameFrame(100, -1)).block(frameBlock(101)).block(frameBlock(102));
        for (const auto &options : everyOptionSet) {
            SCOPED_TRACE((recording == &paused ? "paused, " : "frozen, ") + std::to_string(options.size()));
            ScopedWorkDir dir;
            EXPECT_EQ(run(r, options).exitCode, 0);
            const q2read::Demo demo = readLevel("base2.dm2");
            ASSERT_GE(demo.blocks.size(), 4u);
            ASSERT_FALSE(demo.blocks[0].messages.empty());
            EXPECT_EQ(demo.blocks[0].messages[0].command, 12) << "the file begins with its svc_serverdata";
            EXPECT_EQ(demo.blocks[1].count(13), 1u);
            EXPECT_EQ(demo.blocks[2].count(14), 1u);
            ASSERT_NE(demo.blocks[3].find(20), nullptr);
            EXPECT_EQ(demo.blocks[3].find(20)->serverFrame, 100);
            expectPlayableFiles();
        }
    }
}

TEST(Quake2Deltas, NoWrittenFrameDeltasFromAFrameTheClientDoesNotHold) {
    struct Case {
        const char *what;
        Recording recording;
    };
    std::vector<Case> cases;
    {
        // A pause cut in a level whose frames delta from three frames back.
        Recording r;
        r.block(levelStart("One", "base1.bsp")).block(Block().gameFrame(1, -1));
        for (int n = 2; n <= 10; ++n) r.block(frameBlock(n, 3));
        r.block(Block().layout(shortPause));
        for (int n = 11; n <= 30; ++n) r.block(frameBlock(n, 3));
        cases.push_back({"a pause, deltas three back", r});
    }
    {
        // A frozen stretch; the frames after it delta from frames inside it for a while.
        Recording r;
        r.block(levelStart("One", "base1.bsp")).block(Block().gameFrame(1, -1));
        for (int n = 2; n <= 5; ++n) r.block(frameBlock(n, 1));
        for (int n = 6; n <= 20; ++n) r.block(sameLengthFrame(n, 1));
        for (int n = 21; n <= 30; ++n) r.block(frameBlock(n, 3));
        cases.push_back({"a frozen stretch, deltas three back after it", r});
    }
    {
        // The old level ends frozen; the new level's first frame is uncompressed and stays so.
        Recording r;
        r.block(levelStart("One", "base1.bsp")).block(Block().gameFrame(1, -1));
        for (int n = 2; n <= 16; ++n) r.block(sameLengthFrame(n, 1));
        // The new level's first frame comes in its svc_serverdata's block, the first block of
        // another length after the stretch: the block that the freeze rule resumes.
        r.block(levelStart("Two", "base2.bsp").gameFrame(100, -1));
        for (int n = 101; n <= 105; ++n) r.block(frameBlock(n, n == 101 ? 1 : 2));
        cases.push_back({"an uncompressed first frame after a frozen stretch", r});
    }
    for (const Case &c : cases) {
        const q2read::Demo input = q2read::readDemo(c.recording.bytes(), {.levelFile = false});
        ASSERT_TRUE(input.ok()) << input.error;
        ASSERT_EQ(q2read::firstUnusableDelta(input), "") << c.what << ": the fixture itself must be playable";
        for (const auto &options : everyOptionSet) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(options.size()) + " options");
            ScopedWorkDir dir;
            EXPECT_EQ(run(c.recording, options).exitCode, 0);
            expectPlayableFiles();
        }
    }
    // The uncompressed first frame of the second level keeps its -1.
    ScopedWorkDir dir;
    run(cases.back().recording);
    EXPECT_EQ(readLevel("base2.dm2").all(20).at(0).deltaFrame, -1);
}

TEST(Quake2Deltas, AFrameInTheBlockOfALaterLevelsServerDataIsNoFrameOfThatLevel) {
    // Frame 3 stands in the block of the second level's svc_serverdata, before it: it goes to
    // neither file, and the second level's client holds nothing from before its svc_serverdata,
    // so frame 5 must delta from 4, the last frame written in its level.
    Recording r;
    r.block(levelStart("One", "base1.bsp")).block(Block().gameFrame(1, -1)).block(Block().gameFrame(2, 1));
    r.block(Block().gameFrame(3, 2).serverData("Two").configString(0, "").mapConfigString("base2.bsp"));
    r.block(Block().gameFrame(4, -1)).block(Block().gameFrame(5, 3));
    for (const auto &options : everyOptionSet) {
        SCOPED_TRACE(std::to_string(options.size()) + " options");
        ScopedWorkDir dir;
        EXPECT_EQ(run(r, options).exitCode, 0);
        std::set<std::int32_t> numbers;
        for (const q2read::Message &m : readLevel("base2.dm2").all(20)) {
            numbers.insert(m.serverFrame);
            EXPECT_EQ(m.deltaFrame, m.serverFrame == 5 ? 4 : -1) << "frame " << m.serverFrame;
        }
        EXPECT_EQ(numbers, (std::set<std::int32_t>{4, 5}));
        expectPlayableFiles();
    }
}

// What a client shows of a frame, whichever frame it came from: the events of its entities fire
// only in the frame that sends them, and old_origin is where an entity is drawn coming from.
q2state::Frame shownOf(q2state::Frame frame) {
    frame.deltaFrame = 0;
    for (q2state::Entity &entity : frame.entities) {
        entity.oldOrigin = entity.origin;
        entity.event = 0;
    }
    return frame;
}

// A level whose frames show something new every frame (a stat, an entity's origin, an event
// every fifth frame), frames 4, 8, ... delta from three back, but for three still stretches,
// blocks equal but for their frame numbers, of which 15, 16 and 31 frames are cut (frames 22 to
// 36, 57 to 72, 92 to 122), and a pause that cuts 15 (131 to 145, two pause layouts). The frames
// after them, 37, 73, 123 and 146, resume from 21, 56, 91 and 130: 37, 123 and 146 take the
// client's slot of the frame they delta from.
Recording stillStretchesAndAPause(std::int32_t protocol) {
    constexpr std::uint32_t allMoreBits = U_MOREBITS1 | U_MOREBITS2 | U_MOREBITS3;
    const auto frame = [protocol](std::int32_t n, std::int32_t look) {
        std::vector<q2::Entity> entities = {{U_ORIGIN1 | U_ANGLE2, 1, static_cast<std::uint8_t>(look)}};
        if (look % 5 == 0)
            entities.push_back({allMoreBits | U_OLDORIGIN | U_EVENT | U_ORIGIN2, 2, static_cast<std::uint8_t>(look)});
        const std::int32_t back = n % 4 == 0 ? 3 : 1;
        return Block()
            .frame(n, n == 1 ? -1 : n - back, protocol)
            .playerInfo(PS_M_ORIGIN, 1u << 1, {static_cast<std::int16_t>(look)})
            .packetEntities(entities);
    };
    Recording r;
    r.block(levelStart("Still", "base1.bsp", protocol));
    std::int32_t n = 1;
    const auto play = [&](std::int32_t last) {
        for (; n <= last; ++n) r.block(frame(n, n));
    };
    const auto still = [&](std::int32_t cut) { // eleven blocks written, then `cut` cut
        const std::int32_t look = n;
        for (const std::int32_t last = n + 10 + cut; n <= last; ++n) r.block(frame(n, look));
    };
    play(10);
    still(15);
    play(45);
    still(16);
    play(80);
    still(31);
    play(130);
    for (const std::int32_t last = n + 14; n <= last; ++n)
        r.block(n == 131 || n == 135 ? frame(n, n).layout(shortPause) : frame(n, n));
    play(160);
    return r;
}

// Each repeat (a frame read again under its own number) shows what the frame before it showed;
// returns how many of them delta from their own frame.
std::size_t expectRepeatsShowTheirFrame(const q2state::Reading &reading) {
    std::size_t fromItself = 0;
    for (std::size_t i = 1; i < reading.frames.size(); ++i) {
        const q2state::Frame &frame = reading.frames[i];
        if (frame.serverFrame != reading.frames[i - 1].serverFrame) continue;
        EXPECT_EQ(shownOf(frame), shownOf(reading.frames[i - 1])) << "repeat of frame " << frame.serverFrame;
        if (frame.deltaFrame == frame.serverFrame) ++fromItself;
    }
    return fromItself;
}

TEST(Quake2Deltas, SlowMotionAfterCutsRepeatsOnlyFramesTheClientCanUse) {
    const struct {
        std::vector<std::string> options;
        std::size_t repeats;
    } optionSets[] = {{{"-s1"}, 1}, {{"-s2"}, 2}, {{"-t", "-s3"}, 3}};
    // The level file, 160 frames less 77 cut; and a clip from frame 78 on, whose frame 80 deltas
    // from before it and is coded anew, and which holds frames 123 and 146 but not 37.
    const struct {
        const char *clip;
        std::size_t framesWritten;
        std::size_t framesTakingTheirSlot;
    } runs[] = {{nullptr, 83, 3}, {"-c7.7-", 37, 2}};
    for (const std::int32_t protocol : {34, 26}) {
        const Recording recording = stillStretchesAndAPause(protocol);
        for (const auto &set : optionSets) {
            for (const auto &c : runs) {
                SCOPED_TRACE("protocol " + std::to_string(protocol) + ", " + set.options.back() +
                             (c.clip ? std::string(", ") + c.clip : ""));
                ScopedWorkDir dir;
                std::vector<std::string> options = set.options;
                if (c.clip) options.push_back(c.clip);
                EXPECT_EQ(run(recording, options).exitCode, 0);
                const q2read::Demo demo = readLevel("base1.dm2");
                expectUsableFrames(demo);
                const q2state::Reading reading = q2state::readStates(demo);
                EXPECT_EQ(reading.frames.size(), c.framesWritten * (set.repeats + 1));
                // The repeats of the frames taking their slot delta from their own frame; every
                // other repeat is the frame part of its block as it stands.
                EXPECT_EQ(expectRepeatsShowTheirFrame(reading), c.framesTakingTheirSlot * set.repeats);
            }
        }
    }
}

TEST(Quake2Deltas, RealRecordingsAsTheyAreAndWithPausesAddedStayPlayable) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no real recordings here (../shared/recordings)";
    for (const char *name : {"libq2_test.dm2", "libq2_testduel.dm2"}) {
        if (!fs::exists(folder / name)) continue;
        SCOPED_TRACE(name);
        const Bytes bytes = readBytes(folder / name);
        const q2read::Demo input = q2read::readDemo(bytes, {.levelFile = false, .acceptEndMarkers = true});
        ASSERT_TRUE(input.ok()) << input.error;
        ASSERT_EQ(q2read::firstUnusableDelta(input), "");
        // A short pause layout, alone in a block, a third of the way in; and two of them five
        // blocks apart two thirds of the way in, which cut fifteen frames: the frame after them
        // then takes the client's slot of the frame it resumes from.
        const std::size_t third = input.blocks.size() / 3;
        Recording paused;
        std::size_t from = 0;
        for (const std::size_t at : {third, 2 * third, 2 * third + 5}) {
            const auto cut = static_cast<std::ptrdiff_t>(input.blocks[at].fileOffset);
            paused.raw(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + cut));
            paused.block(Block().layout(shortPause));
            from = static_cast<std::size_t>(cut);
        }
        paused.raw(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()));
        const struct {
            const char *what;
            Recording recording;
            std::vector<std::vector<std::string>> optionSets;
        } cases[] = {{"as it is", Recording().raw(bytes), {{"-s2"}}}, {"paused", paused, everyOptionSet}};
        for (const auto &c : cases) {
            for (const auto &options : c.optionSets) {
                SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(options.size()) + " options");
                ScopedWorkDir dir;
                EXPECT_EQ(run(c.recording, options).exitCode, 0);
                expectPlayableFiles();
            }
        }
    }
}

TEST(Quake2EmptyBlocks, ABlockWhoseMessagesWereAllLeftOutIsNotWritten) {
    for (const Block &lonely :
         {Block().stuffText("cmd configstrings 1 0\n"), Block().layout("client 0 0 0 0 0 0 0 0 0"),
          Block().download(20), Block().stuffText("cmd a").layout("client 0 0 0 0 0 0 0 0 0")}) {
        ScopedWorkDir dir;
        Recording input;
        Recording output;
        input.block(levelStart("One", "base1.bsp"));
        output.block(levelStart("One", "base1.bsp", 34, 1));
        input.block(frameBlock(1)).block(lonely).block(frameBlock(2));
        output.block(frameBlock(1));
        // A download leaves four svc_nop bytes: that block is not empty.
        if (lonely.data()[0] == 16) output.block(Block().raw({6, 6, 6, 6}));
        output.block(frameBlock(2));
        EXPECT_EQ(run(input).exitCode, 0);
        EXPECT_EQ(readBytes("base1.dm2"), output.endMarker().bytes());
        expectPlayableFiles();
    }
}

TEST(Quake2LevelNames, ALevelWhoseMapStringNeverComesIsUnnamed) {
    ScopedWorkDir dir;
    Recording recording;
    recording.block(levelStart("One", "asylum.bsp"));
    for (int n = 1; n <= 3; ++n) recording.block(frameBlock(n));
    recording.block(levelStart("Two", "asylum.bsp"));
    for (int n = 4; n <= 5; ++n) recording.block(frameBlock(n));
    // The recording ends two blocks after the third level's svc_serverdata, before its map.
    recording.block(Block().serverData("Three")).block(Block().print(1, "x")).block(frameBlock(6));
    const Outcome outcome = run(recording);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(testing_support::filesHere(), (std::vector<std::string>{"asylum.dm2", "asylum_1.dm2", "unnamed.dm2"}));
    EXPECT_NE(outcome.lines.find("Writing demo to: asylum_1.dm2\nNew map found: Three\n"), std::string::npos);
    EXPECT_NE(outcome.lines.find("Writing demo to: unnamed.dm2\n"), std::string::npos);
}

TEST(Quake2NothingToSplit, AnEmptyRecordingOrOneOfOnlyCutBlocksIsNoSuccess) {
    for (std::size_t size = 0; size < 4; ++size) {
        SCOPED_TRACE(size);
        ScopedWorkDir dir;
        const Outcome outcome = run(Recording().raw(Bytes(size, 0x01)));
        EXPECT_EQ(outcome.exitCode, size == 0 ? 3 : 5) << "a length cut off is damage";
        EXPECT_NE(outcome.lines.find("No block found: the recording is empty.\n"), std::string::npos) << outcome.lines;
        EXPECT_TRUE(testing_support::filesHere().empty());
    }
    // Blocks before any svc_serverdata, all cut by a pause: no level is left of them.
    ScopedWorkDir dir;
    Recording recording;
    recording.block(Block().layout(shortPause)).block(Block().gameFrame(1, -1)).endMarker();
    const Outcome outcome = run(recording);
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_EQ(outcome.lines, "Nothing left of the level at offset 0 after the cuts: no file written.\n");
    EXPECT_TRUE(testing_support::filesHere().empty());
}

TEST(Quake2EndMarker, EveryLevelFileEndsWithTheEndMarkerAsTheGamesRecordingsDo) {
    // The first level ends at a split in the middle of a block, the second where the recording
    // ends: with or without its own end marker, inside a block, after a block too long to walk,
    // or at a protocol that cannot be walked.
    Recording levels;
    levels.block(levelStart("One", "base1.bsp"));
    for (int n = 1; n <= 3; ++n) levels.block(frameBlock(n));
    levels.block(frameBlock(4).raw(levelStart("Two", "base2.bsp").data())).block(Block().gameFrame(5, -1));
    struct Case {
        const char *what;
        Recording recording;
    };
    std::vector<Case> cases = {{"the recording's own end marker", levels}, {"no end marker", levels}};
    cases[0].recording.endMarker();
    cases.push_back({"a block cut off", Recording(levels).length(100).raw(frameBlock(6).data())});
    cases.push_back({"a block too long to walk", Recording(levels).block(Block().raw(Bytes(70000, 6)))});
    cases.push_back({"an unsupported protocol", Recording(levels).block(levelStart("Three", "q2dm1.bsp", 56))});
    const Bytes endMarker = {0xFF, 0xFF, 0xFF, 0xFF};
    for (const Case &c : cases) {
        for (const auto &options : everyOptionSet) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(options.size()) + " options");
            ScopedWorkDir dir;
            run(c.recording, options);
            ASSERT_EQ(testing_support::filesHere(), (std::vector<std::string>{"base1.dm2", "base2.dm2"}));
            for (const std::string &name : testing_support::filesHere()) {
                const Bytes file = readBytes(name);
                ASSERT_GT(file.size(), 4u) << name;
                EXPECT_EQ(Bytes(file.end() - 4, file.end()), endMarker) << name;
                readLevel(name); // and no other length below zero before it
            }
        }
    }
}

#if !defined(_WIN32)
// Waits, a bounded while, for a file the tool makes.
bool waitFor(const fs::path &path) {
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

TEST(Quake2Interruption, AnInterruptedRunRemovesItsScratchFileAndKeepsTheLevelsNamed) {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        ScopedWorkDir dir;
        // Levels of more than the 64 KiB the tool reads at a time, so that it has named the first
        // and writes the second while it waits for the rest.
        Recording first;
        first.block(levelStart("One", "base1.bsp"));
        for (int n = 1; n <= 2000; ++n) first.block(frameBlock(n));
        Recording second;
        second.block(levelStart("Two", "base2.bsp"));
        for (int n = 2001; n <= 5000; ++n) second.block(frameBlock(n));
        // Run once on the whole, for the level file the interrupted run must leave.
        fs::create_directory("clean");
        fs::current_path("clean");
        Recording whole = first;
        whole.raw(second.bytes());
        run(whole);
        const Bytes firstLevel = readBytes("base1.dm2");
        fs::current_path(dir.path());

        // The recording comes through a FIFO: the first level, most of the second, then nothing
        // until the signal.
        ASSERT_EQ(mkfifo("rec.dm2", 0600), 0);
        const pid_t child = fork();
        if (child == 0) {
            const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            execl(MAPCARVE_EXECUTABLE, MAPCARVE_EXECUTABLE, "rec.dm2", static_cast<char *>(nullptr));
            _exit(127);
        }
        const int fifo = open("rec.dm2", O_WRONLY);
        ASSERT_GE(fifo, 0);
        const Bytes &head = first.bytes();
        ASSERT_EQ(write(fifo, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        const Bytes &more = second.bytes();
        ASSERT_EQ(write(fifo, more.data(), more.size() - 100), static_cast<ssize_t>(more.size() - 100));
        EXPECT_TRUE(waitFor("base1.dm2"));
        EXPECT_TRUE(waitFor("demo.tmp"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(child, signalNumber);
        int status = 0;
        waitpid(child, &status, 0);
        close(fifo);

        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
        EXPECT_FALSE(fs::exists("demo.tmp"));
        EXPECT_EQ(readBytes("base1.dm2"), firstLevel);
        EXPECT_FALSE(fs::exists("base2.dm2"));
        const Bytes printed = readBytes("out.txt");
        const std::string text(printed.begin(), printed.end());
        // The level kept is told before the interruption, then where the recording stopped.
        const std::string stopped = "Interrupted: the level being written was not kept.\nStopped at offset ";
        ASSERT_NE(text.find(stopped), std::string::npos) << text;
        EXPECT_LT(text.find("Writing demo to: base1.dm2\n"), text.find(stopped));
        EXPECT_TRUE(text.ends_with(" of rec.dm2.\n1 level file kept.\n")) << text;
    }
}

TEST(Quake2Interruption, AnInterruptedRunOfSeveralRecordingsLeavesNoScratchFile) {
    ScopedWorkDir dir;
    Recording small;
    small.block(levelStart("One", "base1.bsp"));
    for (int n = 1; n <= 20; ++n) small.block(frameBlock(n));
    small.save("a.dm2");
    small.save("b.dm2");
    Recording big;
    big.block(levelStart("Two", "base2.bsp"));
    for (int n = 1; n <= 3000; ++n) big.block(frameBlock(n));
    // The last recording comes through a FIFO and stops half-way until the signal. The output
    // folder is there before the run looks at it.
    ASSERT_EQ(mkfifo("z.dm2", 0600), 0);
    fs::create_directory("levels");
    const pid_t child = fork();
    if (child == 0) {
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        execl(MAPCARVE_EXECUTABLE, MAPCARVE_EXECUTABLE, "-j4", "-olevels", "a.dm2", "b.dm2", "z.dm2",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    const int fifo = open("z.dm2", O_WRONLY);
    ASSERT_GE(fifo, 0);
    const Bytes &bytes = big.bytes();
    ASSERT_EQ(write(fifo, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
    EXPECT_TRUE(waitFor("levels/base1_1.dm2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    close(fifo);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator("levels")) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"base1.dm2", "base1_1.dm2"})) << "no scratch file, no level cut off";
    const Bytes printed = readBytes("out.txt");
    const std::string text(printed.begin(), printed.end());
    EXPECT_NE(text.find("Recording b.dm2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Interrupted: the level being written was not kept.\nStopped at offset "), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(" of z.dm2.\n2 level files kept.\n")) << text;
}
#endif

} // namespace

namespace {

// A level whose frames hold `entities` entities and delta from `lag` frames back, as a client
// behind a slow line records them: the first `lag` frames whole, as a server sends them until
// the client acknowledges one; later frames change one entity.
Recording laggingLevel(int entities, std::int32_t lag, std::int32_t frames) {
    Recording recording;
    recording.block(levelStart("One", "base1.bsp"));
    std::vector<q2::Entity> all;
    for (int e = 1; e <= entities; ++e) all.push_back({U_ORIGIN1 | U_MOREBITS1 | U_NUMBER16, e, 0x11});
    for (std::int32_t n = 1; n <= frames; ++n) {
        Block block;
        block.frame(n, n > lag ? n - lag : -1).playerInfo(0x0002, 0);
        if (n <= lag)
            block.packetEntities(all);
        else
            block.packetEntities(
                {{U_ORIGIN1 | U_MOREBITS1 | U_NUMBER16, 1 + n % entities, static_cast<std::uint8_t>(n)}});
        for (int j = 0; j < n % 3; ++j) block.nop();
        recording.block(block);
    }
    return recording;
}

} // namespace

// Slow motion far beyond the parse reach: of a frame's 100 repeats, those past the reach are the
// frame from itself, made from the repeat block, which stands in the level file's buffer; the
// copies written before them (frame parts of some 800 bytes) fill that buffer and write it
// out, and its place is taken.
TEST(Quake2Deltas, ManyRepeatsOfLargeFramesStayWholeWhereTheyBecomeTheFrameFromItself) {
    Recording recording;
    recording.block(levelStart("One", "base1.bsp"));
    const std::uint32_t allFields = 0xFFFFFFFFu & ~(U_REMOVE | U_NUMBER16);
    std::vector<q2::Entity> entities;
    for (int e = 1; e <= 10; ++e) entities.push_back({allFields, e, static_cast<std::uint8_t>(e)});
    std::vector<std::int16_t> stats(32, 7);
    for (std::int32_t n = 1; n <= 60; ++n)
        recording.block(Block()
                            .frame(n, n - 1, 34, Bytes(255, static_cast<std::uint8_t>(n)))
                            .playerInfo(0x0002, 0xFFFFFFFFu, stats)
                            .packetEntities(entities));
    ScopedWorkDir dir;
    EXPECT_EQ(run(recording, {"-s100"}).exitCode, 0);
    const q2read::Demo demo = readLevel("base1.dm2");
    expectUsableFrames(demo);
    const q2state::Reading reading = q2state::readStates(demo);
    EXPECT_EQ(reading.error, "");
    EXPECT_GT(reading.frames.size(), 60u * 100u);
    EXPECT_EQ(reading.frames.back().serverFrame, 60);
    EXPECT_GT(expectRepeatsShowTheirFrame(reading), 0u);
}

// Every copy of a frame parses all of its entities, and a client drops a frame whose delta
// frame's entities lie more than MAX_PARSE_ENTITIES - 128 parsed entities back: slow motion of a
// recording with many entities whose frames delta from a few frames back keeps every frame
// readable, with fewer repeats where it must; with few entities every repeat is written.
TEST(Quake2Deltas, SlowMotionOfManyEntitiesAndFarDeltasKeepsEveryFrameReadable) {
    const struct {
        int entities;
        std::int32_t lag;
        bool everyRepeat;
    } levels[] = {{150, 3, false}, {300, 2, false}, {20, 3, true}, {150, 1, true}};
    for (const auto &level : levels) {
        const Recording recording = laggingLevel(level.entities, level.lag, 60);
        // A clip that starts later codes its first frames anew; its repeats keep to the count too.
        for (const std::vector<std::string> &options : std::vector<std::vector<std::string>>{
                 {"-s1"}, {"-s3"}, {"-t", "-s3"}, {"-c2-", "-s3"}, {"-c2-", "-s10"}, {"-t", "-c2-", "-s3"}}) {
            const std::string &slowMotion = options.back();
            const bool clipped = std::find(options.begin(), options.end(), "-c2-") != options.end();
            SCOPED_TRACE(std::to_string(level.entities) + " entities, lag " + std::to_string(level.lag) + ", " +
                         (clipped ? "-c2- " : "") + slowMotion);
            ScopedWorkDir dir;
            EXPECT_EQ(run(recording, options).exitCode, 0);
            const q2read::Demo demo = readLevel("base1.dm2");
            expectUsableFrames(demo);
            const q2state::Reading reading = q2state::readStates(demo);
            expectRepeatsShowTheirFrame(reading);
            // Every frame of the recording (of the clip: from the first one after 2 s on) is
            // there; with few entities, with every repeat.
            std::vector<int> frames;
            for (const auto &frame : reading.frames)
                if (frames.empty() || frames.back() != frame.serverFrame) frames.push_back(frame.serverFrame);
            ASSERT_FALSE(frames.empty());
            const std::size_t expected = clipped ? 40u : 60u;
            EXPECT_EQ(frames.size(), expected);
            EXPECT_EQ(frames.front(), clipped ? 21 : 1);
            EXPECT_EQ(frames.back(), 60);
            const auto repeats = static_cast<std::size_t>(std::stoi(slowMotion.substr(2)));
            if (level.everyRepeat) {
                // A frame coded anew in more than one block is read once for each.
                std::map<int, std::size_t> copies;
                for (const auto &frame : reading.frames) ++copies[frame.serverFrame];
                for (const auto &[frame, count] : copies) EXPECT_GE(count, repeats + 1) << "frame " << frame;
            } else {
                EXPECT_LT(reading.frames.size(), expected * (repeats + 1));
            }
        }
    }
}
