// The Quake II block stream run end to end: level split, file naming, progress lines, the freeze
// rule, damaged and oversized input, the 1400-byte client limit and the exit codes. Every level
// file is read back with the independent reader.
#include "quake2/protocol.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake2_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q2::Block;
using q2::Bytes;
using q2::Recording;
using testing_support::afterBanner;
using testing_support::ScopedWorkDir;

const std::string inputPath = "in/rec.dm2";

struct Outcome {
    int exitCode = -1;
    std::string lines; // standard output after the banner
};

// The input goes into a folder of its own, so that the current directory holds only what the
// run writes.
Outcome run(const Recording &recording, std::vector<std::string> options = {}) {
    fs::create_directories("in");
    recording.save(inputPath);
    options.push_back(inputPath);
    const auto result = testing_support::runMapcarve(options);
    EXPECT_EQ(result.errors, "");
    return {result.exitCode, afterBanner(result.output)};
}

std::string format(const char *pattern, long long a, long long b = 0, long long c = 0) {
    char text[400];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string newMapLines(const std::string &title, long long messageOffset, long long blockOffset) {
    return "New map found: " + title + "\n" + format("  offset: %lld  block: %lld\n", messageOffset, blockOffset);
}

// A game frame whose block length depends on its number, so that no run of frames looks frozen.
Block frameBlock(std::int32_t n) {
    Block block;
    block.gameFrame(n, n - 1);
    for (int j = 0; j < n % 3; ++j) block.nop();
    return block;
}

Block levelStart(const std::string &title, const std::string &map, std::uint8_t flag) {
    return Block().serverData(title, 34, flag).configString(0, "").mapConfigString(map);
}

// A level as recorded (flag byte 0) and as the rewriter must write it (flag byte 1).
struct LevelPair {
    Recording input;
    Recording output;
};

void addLevel(LevelPair &pair, const std::string &title, const std::string &map, int frames, std::int32_t first = 1) {
    pair.input.block(levelStart(title, map, 0));
    pair.output.block(levelStart(title, map, 1));
    for (int i = 0; i < frames; ++i) {
        pair.input.block(frameBlock(first + i));
        pair.output.block(frameBlock(first + i));
    }
}

q2read::Demo readLevel(const std::string &name, std::int32_t protocol = 26) {
    q2read::ReadOptions options;
    options.protocol = protocol;
    q2read::Demo demo = q2read::readDemo(testing_support::readBytes(name), options);
    EXPECT_TRUE(demo.ok()) << name << ": " << demo.error;
    return demo;
}

// Every level file here is whole blocks of whole messages; with no input block above 1400 bytes,
// no written block is either.
void expectCleanLevelFiles(std::size_t longestInputBlock) {
    for (const std::string &name : testing_support::filesHere()) {
        const q2read::Demo demo = readLevel(name);
        if (longestInputBlock <= 1400) {
            EXPECT_LE(demo.longestBlock(), 1400u) << name;
        }
    }
}

std::vector<std::int32_t> serverFrames(const q2read::Demo &demo) {
    std::vector<std::int32_t> frames;
    for (const auto &m : demo.all(20)) frames.push_back(m.serverFrame);
    return frames;
}

std::vector<std::string> names(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }

#ifndef _WIN32 // the recording is fed through a FIFO
// Runs the tool on a recording fed through a pipe.
Outcome runThroughPipe(const Recording &recording) {
    fs::create_directories("in");
    if (mkfifo(inputPath.c_str(), 0600) != 0) return {};
    testing_support::RunResult result;
    std::thread tool([&result] { result = testing_support::runMapcarve({inputPath}); });
    const int pipe = open(inputPath.c_str(), O_WRONLY);
    const Bytes &bytes = recording.bytes();
    std::size_t sent = 0;
    while (pipe >= 0 && sent < bytes.size()) {
        const ssize_t done = write(pipe, bytes.data() + sent, bytes.size() - sent);
        if (done <= 0) break;
        sent += static_cast<std::size_t>(done);
    }
    if (pipe >= 0) close(pipe);
    tool.join();
    return {result.exitCode, afterBanner(result.output)};
}
#endif

} // namespace

TEST(Quake2Levels, LaterServerDataStartsALevelAndDropsWhatCameBeforeItInItsBlock) {
    ScopedWorkDir dir;
    const Block before = Block().stuffText("echo hello\n").print(2, "before any level");
    const Block keptHead = Block().print(2, "kept");
    const Block lostHead = Block().print(2, "lost").configString(5, "lost too").frame(50, 49);

    Recording input;
    Recording firstOut;
    input.block(before);
    firstOut.block(before);
    const auto firstBlock = static_cast<long long>(input.bytes().size());
    input.block(Block(keptHead).raw(levelStart("Level One", "base1.bsp", 0).data()));
    firstOut.block(Block(keptHead).raw(levelStart("Level One", "base1.bsp", 1).data()));
    for (int n = 1; n <= 4; ++n) {
        input.block(frameBlock(n));
        firstOut.block(frameBlock(n));
    }
    const auto secondBlock = static_cast<long long>(input.bytes().size());
    input.block(Block(lostHead).raw(levelStart("Level Two", "base2.bsp", 0).data()).gameFrame(5, 4));
    Recording secondOut;
    secondOut.block(levelStart("Level Two", "base2.bsp", 1).gameFrame(5, 4));
    for (int n = 6; n <= 8; ++n) {
        input.block(frameBlock(n));
        secondOut.block(frameBlock(n));
    }

    const Outcome outcome = run(input);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.lines,
              newMapLines("Level One", firstBlock + 4 + static_cast<long long>(keptHead.size()), firstBlock) +
                  "    Demo mapname: base1.bsp\n"
                  "Writing demo to: base1.dm2\n" +
                  newMapLines("Level Two", secondBlock + 4 + static_cast<long long>(lostHead.size()), secondBlock) +
                  "    Demo mapname: base2.bsp\n"
                  "Writing demo to: base2.dm2\n");
    EXPECT_EQ(testing_support::filesHere(), names({"base1.dm2", "base2.dm2"}));
    // The whole files, byte for byte: the flag byte goes out as 1, and the second level's first
    // block, length field included, begins at its svc_serverdata.
    EXPECT_EQ(testing_support::readBytes("base1.dm2"), firstOut.endMarker().bytes());
    EXPECT_EQ(testing_support::readBytes("base2.dm2"), secondOut.endMarker().bytes());
    expectCleanLevelFiles(1400);
    for (const auto *name : {"base1.dm2", "base2.dm2"})
        for (const auto &m : readLevel(name).all(12)) EXPECT_EQ(m.flag, 1);
}

TEST(Quake2Levels, FilesAreNamedAfterTheMapAndStayInTheCurrentDirectory) {
    const std::string longName(60, 'm');
    const struct {
        std::string mapText; // behind "maps/"
        std::string shownName;
        std::string fileName;
    } cases[] = {
        {"base1.bsp", "base1.bsp", "base1.dm2"},
        {"q2dm1", "q2dm1", "q2dm1.dm2"},
        {"x.y.z", "x.y.z", "x.dm2"},
        {"sub/dir.bsp", "sub/dir.bsp", "sub_dir.dm2"},
        {"a\\b:c.bsp", "a\\\\b:c.bsp", "a_b_c.dm2"}, // a backslash is shown as two
        {"/abs/name.bsp", "/abs/name.bsp", "_abs_name.dm2"},
        {"../escape.bsp", "../escape.bsp", "unnamed.dm2"},
        {"..\\escape.bsp", "..\\\\escape.bsp", "unnamed.dm2"},
        {"", "", "unnamed.dm2"},
        {longName + ".bsp", longName.substr(0, 51), longName.substr(0, 51) + ".dm2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mapText);
        ScopedWorkDir dir;
        Recording recording;
        recording.block(Block().serverData("Title").mapConfigString(c.mapText)).block(frameBlock(1));
        const Outcome outcome = run(recording);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_NE(outcome.lines.find("    Demo mapname: " + c.shownName + "\n"), std::string::npos) << outcome.lines;
        EXPECT_EQ(testing_support::filesHere(), std::vector<std::string>{c.fileName});
        std::vector<std::string> everything;
        for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
            everything.push_back(fs::relative(entry.path(), dir.path()).generic_string());
        std::sort(everything.begin(), everything.end());
        std::vector<std::string> expected = {c.fileName, "in", inputPath};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(everything, expected);
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.dm2"));
        expectCleanLevelFiles(1400);
    }
}

TEST(Quake2Levels, LevelsWithoutAMapNameOfTheirOwnAreUnnamed) {
    const struct {
        const char *what;
        Recording recording;
        std::vector<std::string> files;
    } cases[] = {
        {"no svc_serverdata, map string not taken",
         Recording().block(Block().mapConfigString("base1.bsp").frame(1, 0, 26).nop()).block(Block().print(1, "x")),
         {"unnamed.dm2"}},
        {"two levels without map strings",
         Recording()
             .block(Block().serverData("A"))
             .block(frameBlock(1))
             .block(Block().serverData("B"))
             .block(frameBlock(2)),
         {"unnamed.dm2", "unnamed_1.dm2"}},
        {"second level without its own map string",
         Recording()
             .block(levelStart("A", "base1.bsp", 0))
             .block(frameBlock(1))
             .block(Block().serverData("B"))
             .block(frameBlock(2)),
         {"base1.dm2", "unnamed.dm2"}},
        {"same map twice",
         Recording()
             .block(levelStart("A", "base1.bsp", 0))
             .block(frameBlock(1))
             .block(levelStart("B", "base1.bsp", 0))
             .block(frameBlock(2)),
         {"base1.dm2", "base1_1.dm2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        const Outcome outcome = run(c.recording);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(testing_support::filesHere(), c.files);
        expectCleanLevelFiles(1400);
    }
}

TEST(Quake2Levels, ExistingFilesAreNeverReplaced) {
    ScopedWorkDir dir;
    const Bytes keep = {'k', 'e', 'e', 'p'};
    testing_support::writeBytes("base1.dm2", keep);
    testing_support::writeBytes("base1_1.dm2", keep);
    fs::create_directory("base2.dm2");
    testing_support::writeBytes("demo.tmp", {'s', 't', 'a', 'l', 'e'}); // left by an earlier run
    LevelPair pair;
    addLevel(pair, "One", "base1.bsp", 2);
    addLevel(pair, "Two", "base1.bsp", 2, 3);
    addLevel(pair, "Three", "base2.bsp", 2, 5);
    EXPECT_EQ(run(pair.input).exitCode, 0);
    EXPECT_EQ(testing_support::filesHere(),
              names({"base1.dm2", "base1_1.dm2", "base1_2.dm2", "base1_3.dm2", "base2_1.dm2", "demo.tmp"}));
    EXPECT_EQ(testing_support::readBytes("demo.tmp"), (Bytes{'s', 't', 'a', 'l', 'e'}));
    EXPECT_EQ(testing_support::readBytes("base1.dm2"), keep);
    EXPECT_EQ(testing_support::readBytes("base1_1.dm2"), keep);
    EXPECT_TRUE(fs::is_directory("base2.dm2"));
    EXPECT_EQ(serverFrames(readLevel("base1_2.dm2")), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(serverFrames(readLevel("base1_3.dm2")), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(serverFrames(readLevel("base2_1.dm2")), (std::vector<std::int32_t>{5, 6}));
}

TEST(Quake2Levels, Protocol26FramesHaveNoByteAfterTheDeltaFrame) {
    // Frames of version 26 before any svc_serverdata and in a level of version 26, then a level of
    // version 34. A frame read with the wrong layout would shift every message behind it: the
    // "cmd" command behind each frame is left out and the repeat blocks of "-s1" hold the frame
    // through its svc_packetentities only when the walk stays in step. Each level's first frame,
    // 2 and 4, is uncompressed.
    ScopedWorkDir dir;
    const auto frameOf = [](std::int32_t protocol, std::int32_t n) {
        return Block()
            .frame(n, n == 2 || n == 4 ? -1 : n - 1, protocol, {0xFF})
            .stuffText("cmd x\n")
            .playerInfo(0x0002, 0)
            .packetEntities({{0x3, 1}});
    };
    const auto oldFrame = [&](std::int32_t n) { return frameOf(26, n); };
    const auto newFrame = [&](std::int32_t n) { return frameOf(34, n); };
    Recording recording;
    recording.block(oldFrame(1).nop());
    recording.block(Block().serverData("Old", 26, 0).mapConfigString("old.bsp"));
    recording.block(oldFrame(2)).block(oldFrame(3).nop());
    recording.block(Block().serverData("New", 34, 0).mapConfigString("new.bsp"));
    recording.block(newFrame(4)).block(newFrame(5).nop());
    EXPECT_EQ(run(recording, {"-s1"}).exitCode, 0);
    EXPECT_EQ(testing_support::filesHere(), names({"new.dm2", "old.dm2"}));

    const q2read::Demo old = readLevel("old.dm2");
    const q2read::Demo fresh = readLevel("new.dm2", 34);
    EXPECT_EQ(serverFrames(old), (std::vector<std::int32_t>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(serverFrames(fresh), (std::vector<std::int32_t>{4, 4, 5, 5}));
    for (const q2read::Demo *demo : {&old, &fresh}) {
        for (std::size_t i = 0; i < demo->blocks.size(); ++i) {
            const q2read::Block &block = demo->blocks[i];
            if (!block.find(20)) continue;
            // A written block has lost its "cmd"; the repeat behind it is the input as read.
            const bool repeat = i > 0 && demo->blocks[i - 1].find(20) &&
                                demo->blocks[i - 1].messages.front().serverFrame == block.messages.front().serverFrame;
            EXPECT_EQ(block.count(11), repeat ? 1u : 0u) << "block " << i;
            if (repeat) {
                EXPECT_EQ(block.messages.back().command, 18);
            }
        }
    }
}

TEST(Quake2Levels, EndMarkersAndEmptyBlocksArePassedOverAndCountInTheFreezeRun) {
    ScopedWorkDir dir;
    LevelPair pair;
    addLevel(pair, "One", "base1.bsp", 3);
    pair.input.endMarker().length(0);
    pair.input.block(frameBlock(4));
    // Twelve bare lengths of 0 in a row make a frozen stretch of their own: the frame after them
    // resumes from frame 4.
    for (int i = 0; i < 12; ++i) pair.input.length(0);
    pair.input.block(Block().gameFrame(10, 9));
    pair.input.endMarker();
    addLevel(pair, "Two", "base2.bsp", 1, 11);
    pair.input.endMarker();

    const Outcome outcome = run(pair.input);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(testing_support::filesHere(), names({"base1.dm2", "base2.dm2"}));
    const q2read::Demo one = readLevel("base1.dm2");
    EXPECT_EQ(serverFrames(one), (std::vector<std::int32_t>{1, 2, 3, 4, 10}));
    for (const auto &block : one.blocks) EXPECT_GT(block.length, 0);
    EXPECT_EQ(one.all(20).back().deltaFrame, 4);
    EXPECT_EQ(serverFrames(readLevel("base2.dm2")), (std::vector<std::int32_t>{11}));
}

TEST(Quake2Freeze, TheTwelfthBlockOfOneLengthIsCutAndTheNextBlockResumesFromTheEleventh) {
    const struct {
        const char *what;
        int equalBlocks;
        bool endsWithoutFrame; // the stretch ends with a block that holds no svc_frame
        std::vector<std::int32_t> written;
        std::int32_t lastDelta;
    } cases[] = {
        {"eleven in a row", 11, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100}, 10},
        {"twelve in a row", 12, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100}, 11},
        {"fifteen in a row", 15, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100}, 11},
        {"stretch ends without svc_frame", 12, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100}, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        Recording recording;
        recording.block(levelStart("One", "base1.bsp", 0));
        for (int n = 1; n <= c.equalBlocks; ++n) recording.block(Block().gameFrame(n, n - 1));
        if (c.endsWithoutFrame) recording.block(Block().print(1, "a block of another length"));
        // Two svc_frame messages in the block that ends the stretch: both are given the delta, and
        // the repeat block of the second one carries it too. Frame 10 is one the client holds.
        recording.block(Block().frame(100, 10).gameFrame(100, 10));
        EXPECT_EQ(run(recording, {"-s1"}).exitCode, 0);
        const q2read::Demo demo = readLevel("base1.dm2");
        std::vector<std::int32_t> written;
        // Each written block is followed by its repeat: the same server frame twice in a row.
        for (const std::int32_t frame : serverFrames(demo))
            if (written.empty() || written.back() != frame) written.push_back(frame);
        EXPECT_EQ(written, c.written);
        // The last written block, and its repeat, which is copied from the input block.
        const auto frames = demo.all(20);
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(frames[frames.size() - 3].deltaFrame, c.lastDelta);
        EXPECT_EQ(frames[frames.size() - 2].deltaFrame, c.lastDelta);
        EXPECT_EQ(frames.back().deltaFrame, c.lastDelta);
    }
}

// The words of the first row of a "-l" listing, level number first.
std::vector<std::string> firstRowWords(const std::string &listing) {
    const std::size_t row = listing.find("\n    1 ");
    std::istringstream words(listing.substr(row + 1, listing.find('\n', row + 1) - row - 1));
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

TEST(Quake2Freeze, BlocksOfOneLengthThatStillChangeAreKeptAndOnlyAStillGameIsCut) {
    // Twenty blocks of one length after the level's first frame, each differing from the one
    // before in the way the case says.
    const struct {
        const char *what;
        std::function<Block(std::int32_t)> frame;
        std::int64_t cut;
    } cases[] = {
        {"a stat counting up",
         [](std::int32_t n) {
             return Block().frame(n, n - 1).playerInfo(0, 1u << 1, {static_cast<std::int16_t>(n)}).packetEntities({});
         },
         0},
        {"an entity's animation frame",
         [](std::int32_t n) {
             return Block().frame(n, n - 1).playerInfo(0, 0).packetEntities(
                 {{U_FRAME8, 1, static_cast<std::uint8_t>(n)}});
         },
         0},
        {"nothing but the frame numbers", [](std::int32_t n) { return Block().gameFrame(n, n - 1); }, 20 - 11},
    };
    for (const auto &c : cases) {
        for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-t"}, {"-s2"}}) {
            SCOPED_TRACE(std::string(c.what) + (options.empty() ? "" : ", " + options[0]));
            ScopedWorkDir dir;
            Recording recording;
            recording.block(levelStart("One", "base1.bsp", 0)).block(frameBlock(1));
            for (std::int32_t n = 2; n <= 21; ++n) recording.block(c.frame(n));
            recording.block(frameBlock(22));
            EXPECT_EQ(run(recording, options).exitCode, 0);
            std::vector<std::int32_t> expected;
            for (std::int32_t n = 1; n <= 22; ++n)
                if (c.cut == 0 || n <= 12 || n == 22) expected.push_back(n);
            std::vector<std::int32_t> written = serverFrames(readLevel("base1.dm2"));
            written.erase(std::unique(written.begin(), written.end()), written.end()); // the repeats of -s2
            EXPECT_EQ(written, expected);
            fs::remove("base1.dm2");
            std::vector<std::string> listOptions = options;
            listOptions.push_back("-l");
            const std::vector<std::string> row = firstRowWords(run(recording, listOptions).lines);
            ASSERT_GT(row.size(), 8u);
            EXPECT_EQ(row[8], "0+" + std::to_string(c.cut)); // cut: paused + frozen
        }
    }
}

TEST(Quake2Freeze, BlocksAreComparedAsReadWhereverTheReadsOfTheRecordingFall) {
    // Twenty blocks equal as read, each with the layouts stat at 0, which -t sets to 1 in the
    // block itself; a long print block before them moves them against the 64 KiB pieces the
    // recording is read in, so that a piece ends in a length field or in a block's data, at
    // every byte of one of the equal blocks.
    const auto still = [](std::int32_t n) {
        return Block().frame(n, n - 1).playerInfo(0, 1u << STAT_LAYOUTS, {0}).packetEntities({{U_ORIGIN1, 1}});
    };
    const std::size_t period = 4 + still(2).size();
    for (std::size_t shift = 0; shift <= period; ++shift) {
        Recording recording;
        recording.block(levelStart("One", "base1.bsp", 0)).block(frameBlock(1));
        // The fifth equal block begins `shift` bytes before the piece's end.
        const std::size_t before = recording.bytes().size() + 4 + 2 + 1 + 4 * period;
        recording.block(Block().print(1, std::string(65536 - shift - before, 'x')));
        for (std::int32_t n = 2; n <= 21; ++n) recording.block(still(n));
        // The next piece is a whole one, which takes every byte of the one before away.
        recording.block(Block().print(1, std::string(65000, 'y'))).block(frameBlock(22));
        for (const char *option : {"-l", "-t"}) {
            SCOPED_TRACE("shift " + std::to_string(shift) + ", " + option);
            ScopedWorkDir dir;
            std::vector<std::string> options = {"-l"};
            if (std::string(option) != "-l") options.push_back(option);
            const std::vector<std::string> row = firstRowWords(run(recording, options).lines);
            ASSERT_GT(row.size(), 8u);
            EXPECT_EQ(row[8], "0+9"); // cut: paused + frozen, the twelfth to the twentieth
        }
    }
}

TEST(Quake2Freeze, AStretchBeforeAnySvcFrameResumesWithNoDeltaFrame) {
    ScopedWorkDir dir;
    Recording recording;
    recording.block(levelStart("One", "base1.bsp", 0));
    for (int i = 0; i < 12; ++i) recording.block(Block().print(1, "waiting"));
    recording.block(Block().gameFrame(7, 6));
    EXPECT_EQ(run(recording).exitCode, 0);
    const q2read::Demo demo = readLevel("base1.dm2");
    // Up to the level's first frame the blocks set the level up: none of them is cut.
    EXPECT_EQ(demo.blocks.size(), 1u + 12u + 1u);
    EXPECT_EQ(demo.all(20).at(0).deltaFrame, -1);
}

TEST(Quake2Damage, AnInputCutShortKeepsEverythingBeforeTheCut) {
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE(cut);
        ScopedWorkDir dir;
        LevelPair pair;
        addLevel(pair, "One", "base1.bsp", 3);
        const auto at = static_cast<long long>(pair.input.bytes().size());
        pair.input.raw(Bytes(cut, 0x20));
        const Outcome outcome = run(pair.input);
        EXPECT_EQ(outcome.exitCode, 5) << "damage met";
        const std::string left = cut == 1 ? "byte is" : std::to_string(cut) + " bytes are";
        EXPECT_NE(outcome.lines.find(format("Damaged recording: it ends inside the length of a block at offset %lld; "
                                            "the last ",
                                            at) +
                                     left + " left out.\n"),
                  std::string::npos)
            << outcome.lines;
        EXPECT_EQ(testing_support::readBytes("base1.dm2"), pair.output.endMarker().bytes());
    }
}

TEST(Quake2Damage, ABlockCutShortIsWrittenWithTheBytesThatAreThere) {
    const Block whole = Block().gameFrame(4, 3).print(1, "tail");
    const Block broken = Block().gameFrame(4, 3).byte(10).byte(1).raw({'a', 'b', 'c'}); // print without its zero
    const struct {
        const char *what;
        Block there;
        bool messageCutOff;
    } cases[] = {{"whole messages", whole, false}, {"a message cut off", broken, true}, {"no data", Block(), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        LevelPair pair;
        addLevel(pair, "One", "base1.bsp", 3);
        const auto at = static_cast<long long>(pair.input.bytes().size());
        pair.input.length(100).raw(c.there.data());
        if (c.there.size() > 0) pair.output.block(c.there);

        const Outcome outcome = run(pair.input);
        EXPECT_EQ(outcome.exitCode, 5) << "damage met";
        std::string expected = format("Damaged block at offset %lld: the recording ends after %lld of its 100 bytes; "
                                      "the messages there are kept.\n",
                                      at, static_cast<long long>(c.there.size()));
        if (c.messageCutOff)
            expected += format("Damaged block at offset %lld: svc_print runs past the end of the block; the rest of "
                               "the block is kept unchanged.\n",
                               at);
        expected += "Writing demo to: base1.dm2\n";
        EXPECT_EQ(outcome.lines.substr(outcome.lines.find("Damaged")), expected);
        EXPECT_EQ(testing_support::readBytes("base1.dm2"), pair.output.endMarker().bytes());
    }
}

TEST(Quake2Damage, ALengthBeyondTheEndOfTheInputEndsTheRecordingThere) {
    ScopedWorkDir dir;
    LevelPair pair;
    addLevel(pair, "One", "base1.bsp", 2);
    addLevel(pair, "Two", "base2.bsp", 2, 3);
    const auto at = static_cast<long long>(pair.input.bytes().size());
    pair.input.length(2000000000).raw(Bytes(10, 6));
    pair.input.block(Block().print(1, "never read"));
    const auto left = static_cast<long long>(pair.input.bytes().size()) - at - 4;
    const Outcome outcome = run(pair.input);
    EXPECT_EQ(outcome.exitCode, 5) << "damage met";
    EXPECT_NE(outcome.lines.find(format("Damaged block at offset %lld: it claims 2000000000 bytes, but only %lld are "
                                        "left; the recording ends there.\n",
                                        at, left)),
              std::string::npos)
        << outcome.lines;
    EXPECT_EQ(testing_support::filesHere(), names({"base1.dm2", "base2.dm2"}));
    expectCleanLevelFiles(1400);
    EXPECT_EQ(serverFrames(readLevel("base2.dm2")), (std::vector<std::int32_t>{3, 4}));
}

TEST(Quake2Damage, AMessageCutOffByItsBlockEndKeepsTheRestOfTheBlockUnchanged) {
    const struct {
        const char *name;
        Bytes cutMessage;
    } cases[] = {
        {"svc_print", {10, 2, 'n', 'o', ' ', 'e', 'n', 'd'}},
        {"svc_layout", {4, 'x', 'v', ' ', '1'}},
        {"svc_playerinfo", {17, 0x02, 0x00, 1, 2, 3}},
        {"svc_packetentities", {18, 0x03, 1, 1, 2, 3, 4}},
        {"svc_inventory", {5, 1, 2, 3}},
        {"svc_serverdata", {12, 34, 0, 0, 0, 1, 2, 3, 4, 0, 'b'}}, // game folder without its zero
        {"svc_frame", {20, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir dir;
        LevelPair pair;
        addLevel(pair, "One", "base1.bsp", 2);
        const Block head = Block().gameFrame(3, 2);
        const auto at = static_cast<long long>(pair.input.bytes().size());
        pair.input.block(Block().stuffText("cmd say\n").raw(head.data()).raw(c.cutMessage));
        pair.output.block(Block(head).raw(c.cutMessage));
        pair.input.block(frameBlock(4));
        pair.output.block(frameBlock(4));

        const Outcome outcome = run(pair.input);
        EXPECT_EQ(outcome.exitCode, 5) << "damage met";
        EXPECT_NE(outcome.lines.find(format("Damaged block at offset %lld: ", at) + c.name +
                                     " runs past the end of the block; the rest of the block is kept unchanged.\n"),
                  std::string::npos)
            << outcome.lines;
        // A cut-off svc_serverdata splits nothing.
        EXPECT_EQ(testing_support::filesHere(), names({"base1.dm2"}));
        EXPECT_EQ(testing_support::readBytes("base1.dm2"), pair.output.endMarker().bytes());
        q2read::ReadOptions framing;
        framing.framingOnly = true;
        EXPECT_TRUE(q2read::readDemo(testing_support::readBytes("base1.dm2"), framing).ok());
    }
}

namespace {
// A block of exactly `size` bytes: a "cmd" command (left out when the block is walked), prints
// and svc_nop bytes.
Block blockOfSize(std::size_t size) {
    Block block;
    block.stuffText("cmd x\n");
    while (size - block.size() > 1003) block.print(1, std::string(1000, 'p'));
    while (block.size() < size) block.nop();
    return block;
}
} // namespace

TEST(Quake2LongBlocks, BlocksUpTo65536BytesAreWalkedAndLongerOnesCopiedOrCut) {
    const struct {
        std::size_t size;
        bool paused;
        bool walked;
    } cases[] = {{1501, false, true},   {3000, false, true},  {65536, false, true}, {65537, false, false},
                 {70000, false, false}, {70000, true, false}, {3000, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.paused ? " paused" : ""));
        ScopedWorkDir dir;
        LevelPair pair;
        addLevel(pair, "One", "base1.bsp", 2);
        if (c.paused) pair.input.block(frameBlock(3).layout(std::string(18, ' ') + "pause"));
        const auto at = static_cast<long long>(pair.input.bytes().size());
        const Block big = blockOfSize(c.size);
        pair.input.block(big);
        pair.input.block(frameBlock(20));

        const Outcome outcome = run(pair.input);
        EXPECT_EQ(outcome.exitCode, 0);
        const std::string line = format("Block at offset %lld holds %lld bytes, too many to rewrite; it is ", at,
                                        static_cast<long long>(c.size)) +
                                 (c.paused ? "cut" : "copied") + " unchanged.\n";
        EXPECT_EQ(outcome.lines.find(line) != std::string::npos, !c.walked) << outcome.lines;
        const q2read::Demo demo = readLevel("base1.dm2");
        std::size_t walkedCopies = 0; // without its "cmd" command
        std::size_t wholeCopies = 0;
        for (const auto &block : demo.blocks) {
            walkedCopies += block.data.size() == c.size - 8 ? 1 : 0;
            wholeCopies += block.data.size() == c.size ? 1 : 0;
        }
        EXPECT_EQ(walkedCopies, !c.paused && c.walked ? 1u : 0u);
        EXPECT_EQ(wholeCopies, !c.paused && !c.walked ? 1u : 0u);
        if (!c.paused && !c.walked) {
            const Bytes file = testing_support::readBytes("base1.dm2");
            const Bytes copied = q2::demoBlock(big.data());
            EXPECT_NE(std::search(file.begin(), file.end(), copied.begin(), copied.end()), file.end());
        }
    }
}

#ifndef _WIN32 // a FIFO and SIGPIPE
TEST(Quake2LongBlocks, AFramePartAsLongAsAWalkedBlockIsRepeatedWhole) {
    // A block of 65536 bytes that is all frame part: it and its repeats are longer than the level
    // file's buffer and go to the file whole, each the frame part as it stands.
    std::vector<q2::Entity> entities(10913, q2::Entity{U_ORIGIN1 | U_ORIGIN2, 0});
    for (std::size_t i = 0; i < entities.size(); ++i) entities[i].number = static_cast<std::int32_t>(1 + i % 255);
    for (std::int32_t i = 0; i < 5; ++i) entities.push_back({U_ORIGIN1 | U_ORIGIN2 | U_ANGLE2, 200 + i});
    const Block framePart = Block().frame(3, 2).playerInfo(0, 0).packetEntities(entities);
    ASSERT_EQ(framePart.size(), 65536u);
    ScopedWorkDir dir;
    LevelPair pair;
    addLevel(pair, "One", "base1.bsp", 2);
    pair.input.block(framePart).block(frameBlock(20));
    EXPECT_EQ(run(pair.input, {"-s2"}).exitCode, 0);
    const q2read::Demo demo = readLevel("base1.dm2", 34);
    std::vector<std::size_t> copies; // where the block and its repeats stand
    for (std::size_t i = 0; i < demo.blocks.size(); ++i)
        if (demo.blocks[i].data == framePart.data()) copies.push_back(i);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[2] - copies[0], 2u);
}

TEST(Quake2LongBlocks, ThroughAPipeALongBlockIsHeldUntilItsEndIsKnown) {
    // The size of a pipe cannot be told, so a block too long to be walked is read ahead and held,
    // up to 3 MiB, until all of it is there: the run gives what it gives on the same bytes in a
    // file. A longer block is not held: its length field could not be kept true, and the
    // recording ends there.
    constexpr std::size_t heldMost = 3 * 1024 * 1024;
    const struct {
        const char *what;
        std::size_t size;
        bool whole;
        bool asFromAFile;
    } cases[] = {{"a long block", 70000, true, true},
                 {"a long block held whole", heldMost, true, true},
                 {"a claim past the end", 5000000, false, true},
                 {"a whole block longer than is held", heldMost + 1, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        LevelPair pair;
        addLevel(pair, "One", "base1.bsp", 3);
        const auto at = static_cast<long long>(pair.input.bytes().size());
        if (c.whole)
            pair.input.block(blockOfSize(c.size));
        else
            pair.input.length(static_cast<std::int32_t>(c.size)).raw(Bytes(1000, 6));
        pair.input.block(frameBlock(20));

        // A tool that stops reading leaves what is still being sent to a closed pipe.
        const auto previous = std::signal(SIGPIPE, SIG_IGN);
        const Outcome piped = runThroughPipe(pair.input);
        std::signal(SIGPIPE, previous);
        const Bytes pipedLevel = testing_support::readBytes("base1.dm2");
        fs::remove("base1.dm2");
        fs::remove(inputPath);
        const Outcome fromFile = run(pair.input);
        EXPECT_EQ(piped.exitCode, c.asFromAFile ? fromFile.exitCode : 5);
        if (c.asFromAFile) {
            EXPECT_EQ(piped.lines, fromFile.lines);
            EXPECT_EQ(pipedLevel, testing_support::readBytes("base1.dm2"));
        } else {
            EXPECT_NE(piped.lines.find(format("Damaged block at offset %lld: it claims %lld bytes, more than a block "
                                              "of an input of unknown size may hold; the recording ends there.\n",
                                              at, static_cast<long long>(c.size))),
                      std::string::npos)
                << piped.lines;
            EXPECT_EQ(pipedLevel, q2::Recording(pair.output).endMarker().bytes());
        }
    }
}
#endif

TEST(Quake2ClientLimit, AdditionsUnderTheClockOptionNeverTakeABlockPast1400Bytes) {
    // The frame block of the first level frame is padded to `size` bytes; its svc_playerinfo has
    // no stats, so "-t" wants to add the layouts stat (2 bytes) there.
    const struct {
        std::size_t size;
        bool statAdded;
    } cases[] = {{1397, true}, {1398, true}, {1399, false}, {1400, false}, {1450, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        ScopedWorkDir dir;
        Recording recording;
        recording.block(levelStart("One", "base1.bsp", 0));
        Block padded = frameBlock(1);
        padded.print(1, std::string(c.size - padded.size() - 3, 'q'));
        ASSERT_EQ(padded.size(), c.size);
        recording.block(padded).block(frameBlock(2)).block(frameBlock(3));
        EXPECT_EQ(run(recording, {"-t"}).exitCode, 0);
        const q2read::Demo demo = readLevel("base1.dm2");
        ASSERT_EQ(demo.blocks.size(), 4u);
        const auto layouts = [&](std::size_t block) { return demo.blocks[block].find(17)->layoutsStat; };
        EXPECT_EQ(layouts(1), c.statAdded ? 1 : -1);
        EXPECT_EQ(demo.blocks[1].data.size(), c.size + (c.statAdded ? 2 : 0));
        // Still pending, the stat goes into the next svc_playerinfo without stats.
        EXPECT_EQ(layouts(2), c.statAdded ? -1 : 1);
        EXPECT_EQ(layouts(3), -1);
        expectCleanLevelFiles(c.size);
    }
}

TEST(Quake2ClientLimit, TheClockWaitsForABlockWithRoomAtTheSameLevelTime) {
    const struct {
        std::size_t size; // of the block of level frame 20
        bool clockThere;
    } cases[] = {{1366, true}, {1367, false}, {1400, false}, {1450, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        ScopedWorkDir dir;
        Recording recording;
        recording.block(levelStart("One", "base1.bsp", 0));
        for (int n = 1; n < 20; ++n) recording.block(frameBlock(n));
        Block padded = frameBlock(20);
        padded.print(1, std::string(c.size - padded.size() - 3, 'q'));
        recording.block(padded).block(Block().print(1, "same level time")).block(frameBlock(21));
        EXPECT_EQ(run(recording, {"-t"}).exitCode, 0);
        const q2read::Demo demo = readLevel("base1.dm2");
        ASSERT_EQ(demo.blocks.size(), 23u);
        const q2read::Block &frame20 = demo.blocks[20];
        const q2read::Block &after = demo.blocks[21];
        EXPECT_EQ(frame20.messages.back().command == 4, c.clockThere);
        ASSERT_EQ(after.messages.back().command, 4);
        EXPECT_EQ(after.messages.back().text, "xr -60 yb -10 string2 \"0:00:02\" ");
        EXPECT_EQ(demo.blocks[22].count(4), 0u);
        expectCleanLevelFiles(c.size);
    }
}

namespace {
// The rewritten copy of a recording that the rules predict without options, worked out from the
// reader's view of its blocks: end markers and empty blocks go, frozen stretches (more than ten
// blocks in a row equal to the one before but for their svc_frame numbers) are cut, the
// block after one resumes from the frame before it, the flag byte of svc_serverdata is 1, "cmd"
// commands are left out and the argument of "precache" is blanked.
// A block's data with the frame numbers of its svc_frame messages left out.
Bytes withoutFrameNumbers(const q2read::Block &block) {
    Bytes data = block.data;
    for (const q2read::Message &m : block.messages)
        if (m.command == 20) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(m.offset) + 1, 8, 0);
    return data;
}

std::vector<Bytes> predictedBlocks(const q2read::Demo &input, int &cutBlocks, int &patchedFrames) {
    std::vector<Bytes> blocks;
    std::int32_t previous = 0;
    Bytes previousShown;
    int run = 0;
    bool frozen = false;
    std::int32_t lastFrame = -1;
    std::int32_t resumeFrom = 0;
    for (const q2read::Block &block : input.blocks) {
        bool patch = false;
        Bytes shown = withoutFrameNumbers(block);
        if (block.length == previous && shown == previousShown) {
            ++run;
        } else {
            run = 0;
            previous = block.length;
            previousShown = std::move(shown);
            patch = frozen;
            frozen = false;
        }
        if (run > 10) {
            if (!frozen) resumeFrom = lastFrame;
            frozen = true;
        }
        Bytes out;
        for (const q2read::Message &m : block.messages) {
            Bytes bytes(block.data.begin() + static_cast<std::ptrdiff_t>(m.offset),
                        block.data.begin() + static_cast<std::ptrdiff_t>(m.offset + m.length));
            if (m.command == 12) bytes[9] = 1;
            if (m.command == 11 && m.text.size() >= 3 && (m.text[0] | 0x20) == 'c' && (m.text[1] | 0x20) == 'm' &&
                (m.text[2] | 0x20) == 'd')
                continue;
            if (m.command == 11 && m.text.size() >= 10 && m.text.compare(0, 8, "precache") == 0)
                std::fill(bytes.begin() + 9, bytes.begin() + static_cast<std::ptrdiff_t>(m.text.size()), ' ');
            if (m.command == 20) {
                lastFrame = m.serverFrame;
                if (patch) {
                    for (int i = 0; i < 4; ++i)
                        bytes[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(resumeFrom >> (8 * i));
                    ++patchedFrames;
                }
            }
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        if (block.length <= 0) continue;
        if (frozen) {
            ++cutBlocks;
            continue;
        }
        blocks.push_back(out);
    }
    return blocks;
}
} // namespace

TEST(Quake2Recording, ARealRecordingIsRewrittenAsTheRulesSay) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty() || !fs::exists(folder / "libq2_test.dm2")) GTEST_SKIP() << "no real recordings here";
    const Bytes bytes = testing_support::readBytes(folder / "libq2_test.dm2");
    q2read::ReadOptions options;
    options.levelFile = false;
    options.acceptEndMarkers = true;
    const q2read::Demo input = q2read::readDemo(bytes, options);
    ASSERT_TRUE(input.ok()) << input.error;
    // Nothing in it pauses or shows a scoreboard, so those rules change nothing here.
    for (const auto &m : input.all(4)) ASSERT_LT(m.text.size(), 23u) << m.text;

    const struct {
        std::vector<std::string> options;
        int copiesOfEachFrame;
    } runs[] = {{{}, 1}, {{"-t"}, 1}, {{"-s2"}, 3}, {{"-t", "-s1"}, 2}};
    for (const auto &r : runs) {
        SCOPED_TRACE(r.options.empty() ? "no options"
                                       : r.options[0] + (r.options.size() > 1 ? " " + r.options[1] : ""));
        ScopedWorkDir dir;
        fs::create_directories("in");
        testing_support::writeBytes(inputPath, bytes);
        std::vector<std::string> arguments = r.options;
        arguments.push_back(inputPath);
        const auto result = testing_support::runMapcarve(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(afterBanner(result.output).find("Damaged"), std::string::npos) << result.output;
        ASSERT_EQ(testing_support::filesHere(), names({"q2dm1.dm2"}));
        expectCleanLevelFiles(input.longestBlock());
        const q2read::Demo output = readLevel("q2dm1.dm2");

        int cut = 0;
        int patched = 0;
        const std::vector<Bytes> predicted = predictedBlocks(input, cut, patched);
        // Every written frame block ends in its svc_packetentities, so each gets its repeats.
        EXPECT_EQ(output.all(20).size(), (input.all(20).size() - static_cast<std::size_t>(cut)) *
                                             static_cast<std::size_t>(r.copiesOfEachFrame));
        if (!r.options.empty()) continue;
        // Its one run of twelve blocks of one length is a player standing still whose weapon
        // and an entity still animate, frame by frame: it is no frozen stretch, and nothing is
        // cut; the rest is copied as it stands.
        EXPECT_EQ(cut, 0);
        EXPECT_EQ(patched, 0);
        ASSERT_EQ(output.blocks.size(), predicted.size());
        for (std::size_t i = 0; i < predicted.size(); ++i)
            EXPECT_EQ(output.blocks[i].data, predicted[i]) << "block " << i;
    }
}
