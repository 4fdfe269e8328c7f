// The Quake splitter: the greeting scan, the names read from a level's first block, and whole runs
// of the executable that leave one level file per level in the current directory, from a regular
// file, a pipe or a FIFO.
#include "app/command_line.h"
#include "quake/quake_splitter.h"
#include "tests/output_invariants.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <process.h> // getpid
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using q1::Bytes;
using q1::Greeting;
using testing_support::filesHere;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;

std::string bannerText() {
    ::testing::internal::CaptureStdout();
    printBanner();
    return ::testing::internal::GetCapturedStdout();
}

struct Split {
    int exitCode = -1;
    std::string progress; // what the run printed behind the banner
};

// Runs the executable on `input` in the current directory.
Split split(const std::string &input) {
    const testing_support::RunResult result = testing_support::runMapcarve({input});
    EXPECT_EQ(result.errors, "");
    const std::string banner = bannerText();
    EXPECT_EQ(result.output.substr(0, banner.size()), banner);
    return {result.exitCode, result.output.substr(std::min(banner.size(), result.output.size()))};
}

Split split(const q1::Recording &recording, const std::string &input = "recording.dem") {
    recording.save(input);
    return split(input);
}

q1::Level makeLevel(std::string title, std::string mapName, int blocks = 3, Greeting greeting = Greeting::version,
                    std::int32_t protocol = q1::PROTOCOL_NETQUAKE, std::int32_t flags = 0) {
    q1::Level level;
    level.title = std::move(title);
    level.mapName = std::move(mapName);
    level.blocks = blocks;
    level.greeting = greeting;
    level.protocol = protocol;
    level.protocolFlags = flags;
    return level;
}

std::string foundLine(std::size_t offset) {
    char line[80];
    std::snprintf(line, sizeof line, "Found level at offset: %zu %zX (hex)\n", offset, offset);
    return line;
}

// A level as the run reports it: its title line and the name of its file.
struct Written {
    std::string title;
    std::string file;
};

std::string levelLines(const q1::Recording &recording, std::size_t index, const Written &level) {
    return "level demo size = " + std::to_string(recording.levelFile(index).size()) + "\n" + level.title + "\n" +
           "Writing demo to: " + level.file + "\n";
}

// Every line of a run in which each level of the recording reaches its file.
std::string expectedProgress(const q1::Recording &recording, const std::vector<Written> &levels) {
    std::string text = "Locating levels...\n";
    for (std::size_t start : recording.levelStarts()) text += foundLine(start);
    text += "Writing files...\n";
    for (std::size_t i = 0; i < levels.size(); ++i) text += levelLines(recording, i, levels[i]);
    return text;
}

// The current directory holds exactly the level files, each with its level's bytes, and `others`.
void expectLevelFiles(const q1::Recording &recording, const std::vector<Written> &levels,
                      const std::vector<std::string> &others = {"recording.dem"}) {
    std::vector<std::string> expected = others;
    for (const Written &level : levels) expected.push_back(level.file);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesHere(), expected);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(levels[i].file);
        EXPECT_EQ(readBytes(levels[i].file), recording.levelFile(i));
    }
}

// Splits the recording and expects a clean run: exit code 0, the progress lines of its levels
// and exactly their files.
void expectSplitIntoLevels(const q1::Recording &recording, const std::vector<Written> &levels) {
    const Split result = split(recording);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.progress, expectedProgress(recording, levels));
    expectLevelFiles(recording, levels);
}

// The greeting scan run in this process on the given bytes; the printed lines go to `printed`.
std::vector<std::int64_t> locate(const Bytes &bytes, std::string *printed = nullptr) {
    // A named file of this process's own: on Windows tmpfile() makes its files in the drive's root
    // under names that test programs running side by side share.
    static int count = 0;
    const fs::path path =
        fs::temp_directory_path() / ("mapcarve-locate-" + std::to_string(getpid()) + "-" + std::to_string(++count));
    std::FILE *file = std::fopen(path.string().c_str(), "w+b");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    ::testing::internal::CaptureStdout();
    std::vector<std::int64_t> offsets;
    {
        RecordingInput input(file); // closes the file
        Console out;
        offsets = locateLevels(input, out);
    }
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = text;
    fs::remove(path);
    return offsets;
}

std::vector<std::int64_t> offsetsOf(const q1::Recording &recording) {
    std::vector<std::int64_t> offsets(recording.levelStarts().begin(), recording.levelStarts().end());
    offsets.push_back(static_cast<std::int64_t>(recording.size()));
    return offsets;
}

// View angles whose last bytes, the ones right before a block's first message, are `tail`.
q1::ViewAngles anglesEndingWith(const Bytes &tail) {
    std::uint8_t bytes[12] = {};
    std::copy(tail.begin(), tail.end(), bytes + 12 - tail.size());
    float angles[3];
    for (int i = 0; i < 3; ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
        angles[i] = std::bit_cast<float>(bits);
    }
    return {angles[0], angles[1], angles[2]};
}

// The line a run gives about the last level's blocks, followed from `start` by their lengths to
// the end of the bytes: empty when they end with the bytes.
std::string lastLevelDamageLine(const Bytes &bytes, std::size_t start) {
    std::size_t at = start;
    while (at + 4 <= bytes.size()) {
        const std::int32_t claimed = static_cast<std::int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                                               static_cast<std::uint32_t>(bytes[at + 3]) << 24);
        if (claimed < 0 || claimed > (1 << 24))
            return "Damaged block at offset " + std::to_string(at) + ": it claims " + std::to_string(claimed) +
                   " bytes, which no block can hold; the level keeps the bytes from there.\n";
        if (at + 16 + static_cast<std::size_t>(claimed) > bytes.size()) {
            const std::size_t held = bytes.size() - at > 16 ? bytes.size() - at - 16 : 0;
            return "Damaged block at offset " + std::to_string(at) + ": the recording ends after " +
                   std::to_string(held) + " of its " + std::to_string(claimed) + " bytes; the level keeps them.\n";
        }
        at += 16 + static_cast<std::size_t>(claimed);
    }
    if (at == bytes.size()) return "";
    return "Damaged block at offset " + std::to_string(at) + ": the recording ends inside its length; the level " +
           "keeps its last " + std::to_string(bytes.size() - at) + " bytes.\n";
}

TEST(QuakeSplitter, ARecordingWithoutAGreetingHasNothingToSplit) {
    q1::Recording nearMisses;
    nearMisses.block(q1::Messages().print("\x02\nVERSIOX 1.09 SERVER (1234 CRC)\n").print("\x02\nWelcome\n"));
    nearMisses.block(q1::gameMessages(0)).block(q1::gameMessages(1));
    q1::Recording cutGreeting;
    cutGreeting.block(q1::gameMessages(0)).raw({0x08, 0x02, 0x0A, 'V', 'E', 'R', 'S', 'I', 'O'});
    // The only greeting stands where no block header fits before it.
    q1::Recording early("");
    early.raw(q1::Messages().greeting().data()).block(q1::gameMessages(0));
    const std::string noLevel =
        "No level found: the recording holds no level greeting (\"VERSION ... SERVER\" or \"FITZQUAKE ... SERVER\"); "
        "recordings of engines that print none are not supported yet.\n";
    const struct {
        const char *name;
        Bytes bytes;
        std::string lines; // behind "Locating levels..."
    } cases[] = {
        {"empty file", {}, noLevel},
        {"only the CD-track line", {'-', '1', '\n'}, noLevel},
        {"print messages that are no greeting", nearMisses.bytes(), noLevel},
        {"a greeting cut off by the end", cutGreeting.bytes(), noLevel},
        {"a greeting within the first sixteen bytes", early.bytes(),
         "Greeting at offset 1 lies inside the recording's first bytes, where no level can begin; it is passed "
         "over.\n" +
             noLevel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir dir;
        testing_support::writeBytes("recording.dem", c.bytes);
        const Split result = split("recording.dem");
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.progress, "Locating levels...\n" + c.lines);
        // No level file and no scratch file.
        EXPECT_EQ(filesHere(), std::vector<std::string>{"recording.dem"});
    }
}

TEST(QuakeSplitter, OneLevelIsCopiedFromItsFirstBlockToTheEnd) {
    ScopedWorkDir dir;
    // Blocks recorded before the first greeting and the CD-track line belong to no level.
    q1::Recording recording("7");
    recording.block(q1::gameMessages(0)).block(q1::gameMessages(1));
    recording.level(makeLevel("the Slipgate Complex", "e1m1", 6));
    const std::vector<Written> levels = {{"the Slipgate Complex", "e1m1.dem"}};

    expectSplitIntoLevels(recording, levels);
    const Bytes file = readBytes("e1m1.dem");
    ASSERT_GE(file.size(), 20u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 3), (Bytes{'-', '1', '\n'}));
    EXPECT_EQ(file[3 + 16], q1::svc_print);
}

TEST(QuakeSplitter, SeveralLevelsEachGetTheirFile) {
    ScopedWorkDir dir;
    q1::Level large = makeLevel("Castle of the Damned", "e1m2", 12);
    large.padding = 9000; // blocks beyond 8000 bytes, a level beyond one copy chunk of 100000
    const q1::Recording recording = q1::buildRecording(
        {makeLevel("the Slipgate Complex", "e1m1", 4), large, makeLevel("the Necropolis", "e1m3", 7)});
    ASSERT_GT(recording.levelFile(1).size(), 100000u);
    const std::vector<Written> levels = {
        {"the Slipgate Complex", "e1m1.dem"}, {"Castle of the Damned", "e1m2.dem"}, {"the Necropolis", "e1m3.dem"}};

    expectSplitIntoLevels(recording, levels);
}

TEST(QuakeSplitter, TheGreetingWordIgnoresCaseAndKnowsTheFitzQuakeFamily) {
    const struct {
        const char *text;
        bool found;
    } cases[] = {
        {"\x02\nVERSION 1.09 SERVER (1234 CRC)\n", true},
        {"\x02\nversion 1.09 SERVER (1234 CRC)\n", true},
        {"\x02\nVersion 1.09 SERVER (1234 CRC)\n", true},
        {"\x02\nVERSION", true},
        {"\x02\nFITZQUAKE 0.85 SERVER (1234 CRC)\n", true},
        {"\x02\nfitzQuake 0.85 SERVER (1234 CRC)\n", true},
        {"\x02\nFITZQUAKX 0.85 SERVER (1234 CRC)\n", false},
        {"\x02\nFITZQUAXE 0.85 SERVER (1234 CRC)\n", false},
        {"\x02\nFITZQUA 0.85 SERVER (1234 CRC)\n", false},
        {"\x02\nVERSIOM 1.09 SERVER (1234 CRC)\n", false},
        {"\x02\nVERSIO\xCE 1.09", false}, // only A to Z are folded
        {"\x02\rVERSION 1.09", false},
        {"\x03\nVERSION 1.09", false},
        {"\nVERSION 1.09", false},
        {"\x02\n VERSION 1.09", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        q1::Recording recording = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1")});
        const std::size_t candidate = recording.size();
        recording.block(q1::Messages().print(c.text).serverInfo(q1::serverInfoFor(makeLevel("Castle", "e1m2"))));
        recording.block(q1::gameMessages(0));

        std::string printed;
        const std::vector<std::int64_t> offsets = locate(recording.bytes(), &printed);
        std::vector<std::int64_t> expected = {static_cast<std::int64_t>(recording.levelStarts()[0])};
        if (c.found) expected.push_back(static_cast<std::int64_t>(candidate));
        expected.push_back(static_cast<std::int64_t>(recording.size()));
        EXPECT_EQ(offsets, expected);
        std::string lines = "Locating levels...\n" + foundLine(recording.levelStarts()[0]);
        if (c.found) lines += foundLine(candidate);
        EXPECT_EQ(printed, lines);
    }
}

TEST(QuakeSplitter, AGreetingInsideTheBytesOfAFailedMatchIsPassedOver) {
    // A plain forward scan: the byte that ends a partial match is consumed, never looked at again
    // as the first byte of a greeting. The tail bytes stand right before the greeting's 0x08.
    const struct {
        const char *name;
        Bytes tail;
        bool found;
    } cases[] = {
        {"nothing special before it", {}, true},
        {"a failed match ended by a zero", {0x08, 0x00}, true},
        {"a failed match of all ten bytes", {0x08, 0x02, 0x0A, 'V', 'E', 'R', 'S', 'I', 'O', 'X'}, true},
        {"directly after 0x08", {0x08}, false},
        {"after 0x08 0x02", {0x08, 0x02}, false},
        {"after 0x08 0x02 0x0A", {0x08, 0x02, 0x0A}, false},
        {"after 0x08 0x02 0x0A FITZQUAK", {0x08, 0x02, 0x0A, 'F', 'I', 'T', 'Z', 'Q', 'U', 'A', 'K'}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        q1::Recording recording = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1")});
        const std::size_t candidate = recording.size();
        recording.block(q1::levelFirstMessages(makeLevel("Castle of the Damned", "e1m2")), anglesEndingWith(c.tail));
        recording.block(q1::gameMessages(0));

        std::vector<std::int64_t> expected = {static_cast<std::int64_t>(recording.levelStarts()[0])};
        if (c.found) expected.push_back(static_cast<std::int64_t>(candidate));
        expected.push_back(static_cast<std::int64_t>(recording.size()));
        EXPECT_EQ(locate(recording.bytes()), expected);
    }
}

TEST(QuakeSplitter, AGreetingCutOffByTheEndOfTheRecordingEndsTheScan) {
    const q1::Recording whole = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1")});
    const std::string greeting = "\x08" + q1::greetingText(Greeting::fitzQuake);
    for (std::size_t cut = 1; cut <= 11; ++cut) { // up to "FITZQUAK": never a whole greeting
        SCOPED_TRACE(cut);
        Bytes bytes = whole.bytes();
        bytes.insert(bytes.end(), greeting.begin(), greeting.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(locate(bytes), (std::vector<std::int64_t>{static_cast<std::int64_t>(whole.levelStarts()[0]),
                                                            static_cast<std::int64_t>(bytes.size())}));
    }
}

TEST(QuakeSplitter, TheScanAgreesWithAnIndependentScanOnBytesDenseInGreetingParts) {
    // Recordings made of the pieces greetings are made of, thick with svc_print bytes, runs of
    // them, openings cut short and whole greetings in both cases, some 200 KB long so that they
    // run over several pieces of the input. Each mix is drawn from a fixed seed.
    const std::vector<std::string> pieces = {"\x08",
                                             "\x08\x08",
                                             "\x02",
                                             "\n",
                                             "\x08\x02",
                                             "\x08\x02\n",
                                             "\x08\x02\nV",
                                             "VERSION",
                                             "version",
                                             "FITZQUA",
                                             "KE",
                                             "ke",
                                             "FITZQUAKE",
                                             "\x08\x02\nVERSION",
                                             "\x08\x02\nFITZQUAKE",
                                             "\x08\x02\nfitzquake",
                                             "\x08\x02\nFITZQUAX",
                                             "\x08\x08\x02\nVERSION",
                                             "\x08\x02\x08\x02\nVERSION",
                                             "Z",
                                             std::string(1, '\0'),
                                             "xyz"};
    const struct {
        const char *name;
        std::uint32_t seed;
        unsigned noise;    // in 256ths: the share of random bytes between the pieces
        const char *first; // the recording's first bytes
    } mixes[] = {
        {"pieces only", 1, 0, "-1\n"},
        {"pieces and a little noise", 2, 64, "-1\n"},
        {"mostly noise", 3, 240, "-1\n"},
        {"pieces from the first byte on", 4, 0, "\x02"},
    };
    for (const auto &mix : mixes) {
        SCOPED_TRACE(mix.name);
        std::mt19937 random(mix.seed);
        Bytes bytes(mix.first, mix.first + std::strlen(mix.first));
        while (bytes.size() < 200000) {
            const std::uint32_t draw = static_cast<std::uint32_t>(random());
            if ((draw & 0xFF) < mix.noise) {
                bytes.push_back(static_cast<std::uint8_t>(draw >> 8));
            } else {
                const std::string &piece = pieces[(draw >> 8) % pieces.size()];
                bytes.insert(bytes.end(), piece.begin(), piece.end());
            }
        }
        const std::vector<std::int64_t> expected = output_invariants::quakeLevelOffsets(bytes);
        ASSERT_GT(expected.size(), 10u); // the mix holds greetings
        EXPECT_EQ(locate(bytes), expected);
    }
}

TEST(QuakeSplitter, AGreetingWithinTheFirstSixteenBytesIsPassedOverWithALine) {
    // No CD-track text and no block header: the greeting's block would begin before the file.
    q1::Recording recording("");
    recording.raw(q1::Messages().greeting().data());
    recording.level(makeLevel("the Slipgate Complex", "e1m1"));
    std::string printed;
    EXPECT_EQ(locate(recording.bytes(), &printed), offsetsOf(recording));
    EXPECT_EQ(printed, "Locating levels...\n"
                       "Greeting at offset 1 lies inside the recording's first bytes, where no level can begin; "
                       "it is passed over.\n" +
                           foundLine(recording.levelStarts()[0]));
}

// Serverinfo layouts: protocol 15 from original servers, 666 and 999 from the FitzQuake family;
// 999 carries protocol flags that must not be taken for the title.
struct Layout {
    const char *name;
    Greeting greeting;
    std::int32_t protocol;
};
const Layout layouts[] = {
    {"15 with VERSION", Greeting::version, q1::PROTOCOL_NETQUAKE},
    {"666 with FITZQUAKE", Greeting::fitzQuake, q1::PROTOCOL_FITZQUAKE},
    {"999 with FITZQUAKE", Greeting::fitzQuake, q1::PROTOCOL_RMQ},
    {"999 with VERSION", Greeting::version, q1::PROTOCOL_RMQ},
};

TEST(QuakeSplitter, EveryServerinfoLayoutGivesTitleAndMap) {
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        ScopedWorkDir dir;
        const auto level = [&](const char *title, const char *map) {
            return makeLevel(title, map, 4, layout.greeting, layout.protocol, 0x4D4D4D4D);
        };
        const q1::Recording recording =
            q1::buildRecording({level("Introduction", "start"), level("the Slipgate Complex", "e1m1"),
                                level("the Slipgate Complex", "e1m1")});
        const std::vector<Written> levels = {{"Introduction", "start.dem"},
                                             {"the Slipgate Complex", "e1m1.dem"},
                                             {"the Slipgate Complex", "e1m1_1.dem"}};
        expectSplitIntoLevels(recording, levels);
    }
}

TEST(QuakeSplitter, LayoutsMayChangeFromLevelToLevel) {
    ScopedWorkDir dir;
    std::vector<q1::Level> levelList;
    std::vector<Written> levels;
    int number = 1;
    for (const Layout &layout : layouts) {
        const std::string map = "e" + std::to_string(number) + "m1";
        levelList.push_back(makeLevel(layout.name, map, number, layout.greeting, layout.protocol, 7));
        levels.push_back({layout.name, map + ".dem"});
        ++number;
    }
    const q1::Recording recording = q1::buildRecording(levelList);
    expectSplitIntoLevels(recording, levels);
}

TEST(QuakeSplitter, AFileFromBeforeTheRunIsNeverTouched) {
    ScopedWorkDir dir;
    // The user's level file and scratch file stay as they are: the level gets the next numbered
    // name and is written through the next scratch name.
    testing_support::writeBytes("e1m1.dem", Bytes(50000, 0x5A));
    testing_support::writeBytes("demo.tmp", Bytes(50000, 0x5B));
    const q1::Recording recording = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1")});
    const std::vector<Written> levels = {{"the Slipgate Complex", "e1m1_1.dem"}};
    const Split result = split(recording);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.progress, expectedProgress(recording, levels));
    expectLevelFiles(recording, levels, {"demo.tmp", "e1m1.dem", "recording.dem"});
    EXPECT_EQ(readBytes("e1m1.dem"), Bytes(50000, 0x5A));
    EXPECT_EQ(readBytes("demo.tmp"), Bytes(50000, 0x5B));
}

TEST(QuakeSplitter, LevelsOnTheSameMapGetTheFirstFreeNumberedName) {
    ScopedWorkDir dir;
    testing_support::writeBytes("e1m1_1.dem", Bytes(300, 0x5A)); // from before the run: passed over
    fs::create_directory("e1m1_2.dem");                          // a directory: passed over
    fs::create_directory("e1m1_2.dem/keep");
    const q1::Recording recording =
        q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1"), makeLevel("Castle of the Damned", "e1m2"),
                            makeLevel("the Slipgate Complex", "e1m1"), makeLevel("the Slipgate Complex", "e1m1"),
                            makeLevel("Castle of the Damned", "e1m2")});
    const std::vector<Written> levels = {{"the Slipgate Complex", "e1m1.dem"},
                                         {"Castle of the Damned", "e1m2.dem"},
                                         {"the Slipgate Complex", "e1m1_3.dem"},
                                         {"the Slipgate Complex", "e1m1_4.dem"},
                                         {"Castle of the Damned", "e1m2_1.dem"}};
    const Split result = split(recording);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.progress, expectedProgress(recording, levels));
    expectLevelFiles(recording, levels, {"e1m1_1.dem", "recording.dem"});
    EXPECT_EQ(readBytes("e1m1_1.dem"), Bytes(300, 0x5A));
    EXPECT_TRUE(fs::is_directory("e1m1_2.dem/keep"));
}

TEST(QuakeSplitter, TheInputIsNeverReplacedByALevelOfItsName) {
    const q1::Recording recording =
        q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1"), makeLevel("Castle of the Damned", "e1m2"),
                            makeLevel("the Slipgate Complex", "e1m1")});
    const std::vector<Written> levels = {{"the Slipgate Complex", "e1m1_1.dem"},
                                         {"Castle of the Damned", "e1m2.dem"},
                                         {"the Slipgate Complex", "e1m1_2.dem"}};
    for (const std::string input : {"e1m1.dem", "./e1m1.dem", "sub/../e1m1.dem"}) {
        SCOPED_TRACE(input);
        ScopedWorkDir dir;
        fs::create_directory("sub");
        recording.save("e1m1.dem");
        const Split result = split(input);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.progress, expectedProgress(recording, levels));
        expectLevelFiles(recording, levels, {"e1m1.dem"});
        EXPECT_EQ(readBytes("e1m1.dem"), recording.bytes());
    }
}

TEST(QuakeSplitter, MapNamesNeverLeadOutOfTheCurrentDirectory) {
    ScopedWorkDir dir;
    // Folders an unguarded name would reach: they must stay empty.
    fs::create_directories("run/a");
    fs::create_directories("run/sub");
    fs::current_path("run");
    const struct {
        const char *model;
        const char *file;
    } cases[] = {
        {"maps/../../evil.bsp", "unnamed.dem"}, // the map name ends at its first '.'
        {"maps/a/b.bsp", "a_b.dem"},
        {"maps//mapcarve-root-level", "_mapcarve-root-level.dem"},
        {"maps/..\\..\\evil.bsp", "unnamed_1.dem"},
        {"maps/c:\\evil.bsp", "c__evil.dem"},
        {"maps/sub/../e1m1.bsp", "sub_.dem"},
        {"maps/a\\b.bsp", "a_b_1.dem"},
    };
    std::vector<q1::Level> levelList;
    std::vector<Written> levels;
    for (const auto &c : cases) {
        q1::Level level = makeLevel(c.model, "");
        level.modelName = c.model;
        levelList.push_back(level);
        // The title line shows a backslash as two.
        std::string shown;
        for (const char *at = c.model; *at != '\0'; ++at)
            shown += *at == '\\' ? std::string("\\\\") : std::string(1, *at);
        levels.push_back({shown, c.file});
    }
    const q1::Recording recording = q1::buildRecording(levelList);
    expectSplitIntoLevels(recording, levels);
    EXPECT_TRUE(fs::is_empty("a"));
    EXPECT_TRUE(fs::is_empty("sub"));
    fs::current_path(dir.path());
    EXPECT_EQ(filesHere(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/mapcarve-root-level.dem"));
}

TEST(QuakeSplitter, AVeryLongMapNameIsCutToFitAFileName) {
    ScopedWorkDir dir;
    const std::string map(400, 'm');
    const q1::Recording recording = q1::buildRecording({makeLevel("Long", map), makeLevel("Long", map)});
    const std::vector<Written> levels = {{"Long", std::string(240, 'm') + ".dem"},
                                         {"Long", std::string(240, 'm') + "_1.dem"}};
    expectSplitIntoLevels(recording, levels);
}

// Where the title and the first model name of a level's first block end.
struct NamePositions {
    std::size_t titleEnd;
    std::size_t modelEnd;
};
NamePositions positionsIn(const Bytes &block, const std::string &title, const std::string &model) {
    const auto find = [&](const std::string &text) {
        Bytes needle(text.begin(), text.end());
        needle.push_back(0);
        const auto at = std::search(block.begin(), block.end(), needle.begin(), needle.end());
        EXPECT_NE(at, block.end()) << text;
        return static_cast<std::size_t>(at - block.begin()) + text.size();
    };
    return {find(title), find(model)};
}

TEST(QuakeSplitter, NamesAreReadOnlyWithinTheBytesRead) {
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const q1::Level level = makeLevel("the Slipgate Complex", "e1m1", 0, layout.greeting, layout.protocol, -1);
        const Bytes block = q1::levelFirstBlock(level);
        const NamePositions at = positionsIn(block, level.title, "maps/e1m1.bsp");
        // Every shorter first chunk, each in a buffer of exactly its size so that a read past
        // it shows under the address sanitizer.
        for (std::size_t count = 0; count <= block.size(); ++count) {
            SCOPED_TRACE(count);
            const Bytes chunk(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count));
            const LevelNames names = readLevelNames(chunk.data(), chunk.size());
            EXPECT_EQ(names.title, count > at.titleEnd ? level.title : "");
            EXPECT_EQ(names.mapName, count > at.modelEnd ? "e1m1" : "");
            EXPECT_EQ(names.settled, count > at.modelEnd);
        }
    }
}

TEST(QuakeSplitter, TheMapNameIsTheFirstModelNameBehindFiveCharacters) {
    const struct {
        const char *model;
        const char *mapName;
    } cases[] = {
        {"maps/e1m1.bsp", "e1m1"},
        {"MAPS/E1M1.BSP", "E1M1"},
        {"maps/dm3", "dm3"},           // no '.': up to the end of the name
        {"maps/e1m1.bsp.old", "e1m1"}, // up to the first '.'
        {"progs/e1m1.bsp", "/e1m1"},   // the five characters are not compared
        {"maps/", ""},
        {"maps/.bsp", ""},
        {"maps", ""}, // shorter than five characters
        {"", ""},     // an empty model list
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        q1::ServerInfo info = q1::serverInfoFor(makeLevel("the Slipgate Complex", "e1m1"));
        info.models = {c.model, "progs/player.mdl"};
        if (std::string(c.model).empty()) info.models.clear();
        const Bytes block = q1::demoBlock(q1::Messages().greeting().serverInfo(info));
        const LevelNames names = readLevelNames(block.data(), block.size());
        EXPECT_EQ(names.title, "the Slipgate Complex");
        EXPECT_EQ(names.mapName, c.mapName);
    }
}

TEST(QuakeSplitter, ALevelWithoutItsNamesIsUnnamed) {
    const q1::Level plain = makeLevel("the Slipgate Complex", "e1m1", 0);
    const Bytes block = q1::levelFirstBlock(plain);
    const NamePositions at = positionsIn(block, plain.title, "maps/e1m1.bsp");
    const q1::Level longTitle = makeLevel(std::string(100010, 't'), "e1m2", 2);
    // svc_print, the greeting text and its zero behind the block header.
    const std::size_t greetingEnd = 16 + 1 + q1::greetingText(Greeting::version).size() + 1;
    const auto firstBytes = [&](std::size_t count) {
        return q1::Recording().raw(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count)));
    };

    const struct {
        const char *name;
        q1::Recording recording;
        const char *title;
    } cases[] = {
        {"cut right behind the greeting", firstBytes(greetingEnd), ""},
        {"cut inside the title", firstBytes(at.titleEnd - 3), ""},
        {"cut inside the model name", firstBytes(at.modelEnd), "the Slipgate Complex"},
        {"a title longer than the first chunk", q1::buildRecording({longTitle}), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir dir;
        // The level starts right behind the CD-track line in every case.
        q1::Recording recording = c.recording;
        const Bytes file = [&] {
            Bytes bytes = recording.bytes();
            bytes[0] = '-';
            bytes[1] = '1';
            bytes[2] = '\n';
            return bytes;
        }();
        const Split result = split(recording);
        // Cut inside its first block, the level is damaged, and holds no frame: it is not kept,
        // and its row in a list shows the names as far as they are there.
        const std::string damage = lastLevelDamageLine(recording.bytes(), 3);
        EXPECT_EQ(result.exitCode, damage.empty() ? 0 : 5);
        ASSERT_LT(result.progress.size(), 1000u); // not the long title
        if (!damage.empty()) {
            // The line keeps no bytes for the level, which is not kept.
            const std::string cutLine = damage.substr(0, damage.find("; the level keeps them.")) + ".\n";
            EXPECT_EQ(result.progress, "Locating levels...\n" + foundLine(3) + "Writing files...\n" + cutLine +
                                           "Level at offset 3 holds no frame: not kept.\n");
            EXPECT_EQ(filesHere(), std::vector<std::string>{"recording.dem"});
            const auto list = testing_support::runMapcarve({"-l", "recording.dem"});
            EXPECT_NE(list.output.find("    1 -             -             3       -        0        -       - - " +
                                       std::string(*c.title != '\0' ? c.title : "-") + "\n"),
                      std::string::npos)
                << list.output;
            continue;
        }
        EXPECT_EQ(result.progress, "Locating levels...\n" + foundLine(3) + "Writing files...\n" +
                                       "level demo size = " + std::to_string(file.size()) + "\n" + c.title +
                                       "\nWriting demo to: unnamed.dem\n");
        EXPECT_EQ(filesHere(), (std::vector<std::string>{"recording.dem", "unnamed.dem"}));
        EXPECT_EQ(readBytes("unnamed.dem"), file);
    }
}

TEST(QuakeSplitter, AnyNumberOfLevelsIsWritten) {
    ScopedWorkDir dir;
    std::vector<q1::Level> levelList;
    std::vector<Written> levels;
    int sameMap = 0;
    for (int i = 0; i < 130; ++i) {
        // Every third level on one map: its names run to e1m1_43.dem.
        const bool repeated = i % 3 == 0;
        const std::string map = repeated ? "e1m1" : std::string("m").append(std::to_string(i));
        const std::string title = "level " + std::to_string(i);
        levelList.push_back(makeLevel(title, map, 1 + i % 4)); // a level holds a frame, or it is not kept
        levels.push_back({title, repeated ? (sameMap == 0 ? "e1m1.dem" : "e1m1_" + std::to_string(sameMap) + ".dem")
                                          : map + ".dem"});
        if (repeated) ++sameMap;
    }
    const q1::Recording recording = q1::buildRecording(levelList);
    expectSplitIntoLevels(recording, levels);
}

// Block starts of a Quake recording: behind the CD-track line, each block is its 4-byte length,
// 12 bytes of view angles and that many message bytes.
std::set<std::int64_t> blockStarts(const Bytes &bytes) {
    std::set<std::int64_t> starts;
    auto position = static_cast<std::size_t>(std::find(bytes.begin(), bytes.end(), '\n') - bytes.begin()) + 1;
    while (position + 16 <= bytes.size()) {
        starts.insert(static_cast<std::int64_t>(position));
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= std::uint32_t{bytes[position + static_cast<std::size_t>(i)]} << (8 * i);
        position += 16 + length;
    }
    return starts;
}

TEST(QuakeSplitter, RealRecordingsSplitAtBlockStarts) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    // The maps of the levels, as the folder's README lists them.
    const std::map<std::string, std::vector<std::string>> recordings = {
        {"librequake_demo1_lite.dem", {"lq_e0m1"}},
        {"librequake_MEDSR.dem", {"medusa", "start"}},
        {"vgio_test.dem", {"test"}},
    };
    for (const auto &[name, maps] : recordings) {
        SCOPED_TRACE(name);
        if (!fs::is_regular_file(folder / name)) continue;
        ScopedWorkDir dir;
        const Bytes input = readBytes(folder / name);
        // The recording is named relatively, or with its drive where it lies on another drive than
        // the work directory (Windows).
        const fs::path relative = fs::relative(folder / name, dir.path());
        const Split result = split((relative.empty() ? folder / name : relative).string());
        EXPECT_EQ(result.exitCode, 0);

        std::vector<std::int64_t> offsets;
        std::vector<std::string> files;
        std::istringstream lines(result.progress);
        for (std::string line; std::getline(lines, line);) {
            long long offset = 0;
            if (std::sscanf(line.c_str(), "Found level at offset: %lld", &offset) == 1) offsets.push_back(offset);
            if (line.rfind("Writing demo to: ", 0) == 0) files.push_back(line.substr(17));
        }
        std::vector<std::string> expectedFiles;
        for (const std::string &map : maps) expectedFiles.push_back(map + ".dem");
        EXPECT_EQ(files, expectedFiles);
        ASSERT_EQ(offsets.size(), maps.size());

        const std::set<std::int64_t> starts = blockStarts(input);
        offsets.push_back(static_cast<std::int64_t>(input.size()));
        for (std::size_t i = 0; i < maps.size(); ++i) {
            SCOPED_TRACE(expectedFiles[i]);
            EXPECT_EQ(starts.count(offsets[i]), 1u) << "level at " << offsets[i] << " is no block start";
            Bytes expected = {'-', '1', '\n'};
            expected.insert(expected.end(), input.begin() + offsets[i], input.begin() + offsets[i + 1]);
            EXPECT_EQ(readBytes(expectedFiles[i]), expected);
        }
    }
}

// How the recording reaches the executable: a regular file, a pipe on its standard input (named
// "x.dem", a link to /dev/stdin, since the name must end in "dem") or a FIFO named "x.dem".
// Windows has neither FIFOs nor /dev/stdin: there the regular file alone.
enum class Feed { regularFile, pipe, fifo };
const struct {
    const char *name;
    Feed feed;
} feeds[] = {
    {"regular file", Feed::regularFile},
#ifndef _WIN32
    {"pipe", Feed::pipe},
    {"FIFO", Feed::fifo},
#endif
};

#ifdef _WIN32
// Runs the executable in the folder "out" of the current directory on the recording.
Split splitFed(const Bytes &bytes, Feed) {
    fs::create_directory("out");
    testing_support::writeBytes("x.dem", bytes);
    fs::current_path("out");
    const Split result = split("../x.dem");
    fs::current_path("..");
    fs::remove("x.dem");
    return result;
}
#else
// Writes the bytes to fd, or as many as the reader takes before it goes away.
void sendAll(int fd, const Bytes &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t done = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        sent += static_cast<std::size_t>(done);
    }
}

// Runs the executable in the folder "out" of the current directory on the recording, fed as
// asked. The wait is bounded: a run still going after a minute is killed and fails the test, and
// the FIFO's writer never waits for a reader that does not come, so no test hangs.
Split splitFed(const Bytes &bytes, Feed feed) {
    fs::create_directory("out");
    const std::string input = "x.dem";
    int pipeEnds[2] = {-1, -1};
    if (feed == Feed::regularFile) testing_support::writeBytes(input, bytes);
    if (feed == Feed::pipe) {
        fs::create_symlink("/dev/stdin", input);
        if (pipe(pipeEnds) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
    }
    if (feed == Feed::fifo && mkfifo(input.c_str(), 0600) != 0) {
        ADD_FAILURE() << "no FIFO";
        return {};
    }
    const std::string outPath = fs::absolute("stdout.txt").string();
    const std::string errPath = fs::absolute("stderr.txt").string();

    // A run that stops reading leaves the writer with a closed pipe rather than a SIGPIPE.
    const auto previousSigpipe = std::signal(SIGPIPE, SIG_IGN);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        const int in = feed == Feed::pipe ? pipeEnds[0] : open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir("out") != 0)
            _exit(126);
        if (pipeEnds[1] >= 0) close(pipeEnds[1]); // the input ends when the test closes its end
        execl(MAPCARVE_EXECUTABLE, MAPCARVE_EXECUTABLE, "../x.dem", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pipeEnds[0] >= 0) close(pipeEnds[0]);
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        int fd = pipeEnds[1];
        if (feed == Feed::fifo) {
            // Opened without waiting: while the run has not opened the FIFO there is no reader.
            while (!ended && (fd = open(input.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        if (fd < 0) return;
        sendAll(fd, bytes);
        close(fd);
    });
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 60000 && !exited; ++i) {
        exited = waitpid(child, &status, WNOHANG) == child;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the run did not end";
    }
    ended = true;
    writer.join();
    std::signal(SIGPIPE, previousSigpipe);

    const Bytes out = readBytes(outPath), err = readBytes(errPath);
    EXPECT_TRUE(err.empty()) << std::string(err.begin(), err.end());
    const std::string text(out.begin(), out.end()), banner = bannerText();
    EXPECT_EQ(text.substr(0, banner.size()), banner);
    fs::remove(outPath);
    fs::remove(errPath);
    fs::remove(input);
    return {exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.substr(std::min(banner.size(), text.size()))};
}
#endif

// The lines of a run as the independent greeting scan has them: the levels found, then each
// level's size, its title and its file's name as given.
std::string linesFromScan(const Bytes &bytes, const std::vector<Written> &levels) {
    const std::vector<std::int64_t> offsets = output_invariants::quakeLevelOffsets(bytes);
    const std::vector<Bytes> files = output_invariants::expectedQuakeLevelFiles(bytes);
    EXPECT_EQ(files.size(), levels.size());
    std::string text = "Locating levels...\n";
    if (files.empty())
        return text + "No level found: the recording holds no level greeting (\"VERSION ... SERVER\" or \"FITZQUAKE "
                      "... SERVER\"); recordings of engines that print none are not supported yet.\n";
    for (std::size_t i = 0; i < files.size(); ++i) text += foundLine(static_cast<std::size_t>(offsets[i]));
    text += "Writing files...\n";
    for (std::size_t i = 0; i < std::min(files.size(), levels.size()); ++i) {
        if (i + 1 == files.size()) text += lastLevelDamageLine(bytes, static_cast<std::size_t>(offsets[i]));
        text += "level demo size = " + std::to_string(files[i].size()) + "\n" + levels[i].title + "\n" +
                "Writing demo to: " + levels[i].file + "\n";
    }
    return text;
}

// Feeds the recording to the executable in every way and expects from each the same lines and
// the same level files: those of the independent greeting scan, named as given.
void expectEveryFeedToSplit(const Bytes &bytes, const std::vector<Written> &levels) {
    const std::string lines = linesFromScan(bytes, levels);
    const std::vector<Bytes> files = output_invariants::expectedQuakeLevelFiles(bytes);
    std::vector<std::string> names;
    for (const Written &level : levels) names.push_back(level.file);
    std::sort(names.begin(), names.end());
    for (const auto &f : feeds) {
        SCOPED_TRACE(f.name);
        ScopedWorkDir dir;
        const Split result = splitFed(bytes, f.feed);
        const bool damaged = lines.find("\nDamaged block at offset") != std::string::npos;
        EXPECT_EQ(result.exitCode, levels.empty() ? 3 : damaged ? 5 : 0);
        EXPECT_EQ(result.progress, lines);
        fs::current_path("out");
        EXPECT_EQ(filesHere(), names); // no scratch file either
        for (std::size_t i = 0; i < std::min(files.size(), levels.size()); ++i)
            EXPECT_EQ(readBytes(levels[i].file), files[i]) << levels[i].file;
        fs::current_path(dir.path());
    }
}

TEST(QuakeSplitter, ARegularFileAPipeAndAFifoGiveTheSameLevels) {
    q1::Level large = makeLevel("Castle of the Damned", "e1m2", 30);
    large.padding = 9000; // several pieces of the input and more than a level's first 100000 bytes
    q1::Recording several("7");
    several.block(q1::gameMessages(0));
    several.level(makeLevel("the Slipgate Complex", "e1m1", 4)).level(large);
    several.level(makeLevel("the Necropolis", "e1m3", 7));
    q1::Recording none;
    none.block(q1::Messages().print("\x02\nWelcome\n")).block(q1::gameMessages(0));
    const struct {
        const char *name;
        Bytes bytes;
        std::vector<Written> levels;
    } cases[] = {
        {"three levels",
         several.bytes(),
         {{"the Slipgate Complex", "e1m1.dem"}, {"Castle of the Damned", "e1m2.dem"}, {"the Necropolis", "e1m3.dem"}}},
        {"no greeting", none.bytes(), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectEveryFeedToSplit(c.bytes, c.levels);
    }
}

TEST(QuakeSplitter, TheLinesOfThousandsOfLevelsComeOutInTheirOrder) {
    // More than 64 KiB of lines wait for the end of the scan, where they stand in a temporary file.
    std::vector<q1::Level> many;
    std::vector<Written> levels;
    for (int i = 0; i < 1200; ++i) {
        const std::string title = "Level number " + std::to_string(i);
        many.push_back(makeLevel(title, i % 2 == 0 ? "e1m1" : "e2m2", 1));
        const int sameMap = i / 2;
        const std::string stem = i % 2 == 0 ? "e1m1" : "e2m2";
        levels.push_back({title, sameMap == 0 ? stem + ".dem" : stem + "_" + std::to_string(sameMap) + ".dem"});
    }
    const Bytes bytes = q1::buildRecording(many).bytes();
    ASSERT_GT(linesFromScan(bytes, levels).size(), 64u * 1024);
    expectEveryFeedToSplit(bytes, levels);
}

// A level on e1m1 padded with zero bytes up to the block of a level on e1m2 whose greeting, its
// svc_print byte, stands at offset `svcPrintAt`.
Bytes levelsWithSecondGreetingAt(std::size_t svcPrintAt) {
    Bytes bytes = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1", 2)}).bytes();
    EXPECT_LE(bytes.size() + 16, svcPrintAt);
    bytes.resize(svcPrintAt - 16, 0);
    for (const Bytes &block :
         {q1::levelFirstBlock(makeLevel("Castle of the Damned", "e1m2")), q1::demoBlock(q1::gameMessages(0))})
        bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

// The input is read in pieces of 100000 bytes; a level's names come from its first 100000.
constexpr std::size_t pieceEnds[] = {100000, 2 * 100000};
// Every place around a piece's end; under Wine, where a run costs far more, every third one (the
// reading is the same code on both systems).
#ifdef _WIN32
constexpr std::size_t sweepStep = 3;
#else
constexpr std::size_t sweepStep = 1;
#endif
constexpr std::size_t firstLevelChunkEnd = 3 + 100000; // the first level begins behind "-1\n"

TEST(QuakeSplitter, AGreetingAcrossTheEndOfAPieceOfTheInputIsFound) {
    // The second greeting at every place from its letters across the end to its block header
    // across it, and so the first level's length across 100000 bytes.
    const std::vector<Written> levels = {{"the Slipgate Complex", "e1m1.dem"}, {"Castle of the Damned", "e1m2.dem"}};
    for (const std::size_t end : {pieceEnds[0], pieceEnds[1], firstLevelChunkEnd}) {
        for (std::size_t at = end - 12; at <= end + 16; at += sweepStep) {
            SCOPED_TRACE("svc_print at " + std::to_string(at) + ", the end at " + std::to_string(end));
            expectEveryFeedToSplit(levelsWithSecondGreetingAt(at), levels);
        }
    }
}

// Three levels, the second `gap` bytes long (10 to 16): its greeting, whose svc_print byte stands
// at `secondAt`, lies in the third level's block header, so the second level holds only the
// bytes before its own greeting.
Bytes closeGreetings(std::size_t secondAt, std::size_t gap) {
    Bytes bytes = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1", 2)}).bytes();
    EXPECT_LE(bytes.size() + 16, secondAt);
    bytes.resize(secondAt - 16 + gap, 0);
    Bytes third = q1::levelFirstBlock(makeLevel("Castle of the Damned", "e1m2"));
    const std::string greeting = "\x08\x02\nVERSION";
    std::copy(greeting.begin(), greeting.end(), third.begin() + static_cast<std::ptrdiff_t>(16 - gap));
    for (const Bytes &block : {third, q1::demoBlock(q1::gameMessages(0))})
        bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

TEST(QuakeSplitter, ALevelShorterThanABlockHeaderBetweenTwoGreetingsGetsItsFile) {
    // The second level has no names of its own: its bytes end before its greeting.
    const std::vector<Written> levels = {
        {"the Slipgate Complex", "e1m1.dem"}, {"", "unnamed.dem"}, {"Castle of the Damned", "e1m2.dem"}};
    for (const std::size_t gap : {10u, 13u, 15u}) {
        SCOPED_TRACE("a level of " + std::to_string(gap) + " bytes");
        expectEveryFeedToSplit(closeGreetings(2000, gap), levels);
    }
    {
        // Sixteen bytes are one whole block, empty: a level without a frame, which is not kept.
        ScopedWorkDir dir;
        testing_support::writeBytes("recording.dem", closeGreetings(2000, 16));
        const Split result = split("recording.dem");
        EXPECT_EQ(result.exitCode, 5); // the third level's blocks, read from inside its header
        EXPECT_NE(result.progress.find("Writing demo to: e1m1.dem\nLevel at offset 1984 holds no frame: not kept.\n"
                                       "Damaged block at offset 2000"),
                  std::string::npos)
            << result.progress;
        EXPECT_EQ(filesHere(), (std::vector<std::string>{"e1m1.dem", "e1m2.dem", "recording.dem"}));
    }
    // Both greetings and the short level at every place around the end of a piece of the input.
    for (const std::size_t gap : {10u, 15u}) {
        for (std::size_t at = pieceEnds[0] - gap - 12; at <= pieceEnds[0] + 16; at += sweepStep) {
            SCOPED_TRACE("a level of " + std::to_string(gap) + " bytes, the second svc_print at " + std::to_string(at));
            expectEveryFeedToSplit(closeGreetings(at, gap), levels);
        }
    }
}

TEST(QuakeSplitter, NamesComeFromTheLevelsFirst100000Bytes) {
    const q1::Level plain = makeLevel("the Slipgate Complex", "e1m1", 2);
    const std::size_t modelEnd = positionsIn(q1::levelFirstBlock(plain), plain.title, "maps/e1m1.bsp").modelEnd;
    // The first model name's zero as the last of those bytes, and as the first byte behind them.
    for (const std::size_t zeroAt : {99999u, 100000u}) {
        SCOPED_TRACE(zeroAt);
        q1::Level level = plain;
        level.modelName = "maps/e1m1.bsp" + std::string(zeroAt - modelEnd, 'x');
        const Bytes bytes = q1::buildRecording({level, makeLevel("Castle of the Damned", "e1m2")}).bytes();
        expectEveryFeedToSplit(bytes, {{"the Slipgate Complex", zeroAt < 100000 ? "e1m1.dem" : "unnamed.dem"},
                                       {"Castle of the Damned", "e1m2.dem"}});
    }
}

// A level's record as a row: number, start, bytes, file, map, title.
std::string row(const QuakeLevel &level) {
    return std::to_string(level.number) + " " + std::to_string(level.start) + " " + std::to_string(level.fileBytes) +
           " " + level.fileName + " " + level.mapName + " " + level.title;
}

TEST(QuakeSplitter, EachLevelIsReportedOnceWithItsRecordAndListModeTouchesNoFile) {
    const q1::Recording recording =
        q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1"), makeLevel("Castle of the Damned", "e1m2", 9),
                            makeLevel("the Slipgate Complex", "e1m1", 2)});
    const auto expectedRow = [&](std::size_t index, const char *file, const char *map, const char *title) {
        return std::to_string(index + 1) + " " + std::to_string(recording.levelStarts()[index]) + " " +
               std::to_string(recording.levelFile(index).size()) + " " + file + " " + map + " " + title;
    };
    // A level file and a scratch file from before the run: the levels are named past the one.
    const std::vector<std::string> rows = {expectedRow(0, "e1m1_1.dem", "e1m1", "the Slipgate Complex"),
                                           expectedRow(1, "e1m2.dem", "e1m2", "Castle of the Damned"),
                                           expectedRow(2, "e1m1_2.dem", "e1m1", "the Slipgate Complex")};
    std::string found = "Locating levels...\n";
    for (std::size_t start : recording.levelStarts()) found += foundLine(start);
    for (const bool listOnly : {false, true}) {
        SCOPED_TRACE(listOnly ? "list mode" : "writing");
        ScopedWorkDir dir;
        recording.save("recording.dem");
        testing_support::writeBytes("e1m1.dem", Bytes(300, 0x5A));
        testing_support::writeBytes("demo.tmp", Bytes(40, 0x5B));
        Settings settings;
        settings.inputs = {"recording.dem"};
        settings.listOnly = listOnly;
        std::FILE *file = std::fopen("recording.dem", "rb");
        ASSERT_NE(file, nullptr);
        auto input = std::make_unique<RecordingInput>(file);
        Console console;
        console.hold();
        std::vector<std::string> reported;
        ::testing::internal::CaptureStdout();
        Console out;
        const QuakeSplit split =
            writeQuakeLevels(*input, settings, out, console, [&reported](const QuakeLevel &level, const std::string &) {
                reported.push_back(row(level));
                return std::string();
            });
        console.release(); // no failure line was kept
        const std::string printed = ::testing::internal::GetCapturedStdout();
        input.reset();

        EXPECT_EQ(split.outcome, SplitOutcome::allLevelsWritten);
        EXPECT_EQ(split.levels, 3);
        EXPECT_EQ(reported, rows);
        EXPECT_EQ(printed, listOnly ? "" : found) << "a list shows rows in place of the progress lines";
        std::vector<std::string> files = {"demo.tmp", "e1m1.dem", "recording.dem"};
        if (!listOnly) files.insert(files.end(), {"e1m1_1.dem", "e1m1_2.dem", "e1m2.dem"});
        std::sort(files.begin(), files.end());
        EXPECT_EQ(filesHere(), files);
        EXPECT_EQ(readBytes("e1m1.dem"), Bytes(300, 0x5A));
        EXPECT_EQ(readBytes("demo.tmp"), Bytes(40, 0x5B));
        EXPECT_EQ(readBytes("recording.dem"), recording.bytes());
    }
}

TEST(QuakeSplitter, RealRecordingsSplitTheSameFromEveryFeed) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    for (const char *name : {"librequake_demo1_lite.dem", "librequake_MEDSR.dem", "vgio_test.dem"}) {
        SCOPED_TRACE(name);
        if (!fs::is_regular_file(folder / name)) continue;
        const Bytes input = readBytes(folder / name);
        std::string firstLines;
        std::map<std::string, Bytes> firstFiles;
        for (const auto &f : feeds) {
            SCOPED_TRACE(f.name);
            ScopedWorkDir dir;
            const Split result = splitFed(input, f.feed);
            EXPECT_EQ(result.exitCode, 0);
            std::map<std::string, Bytes> files;
            for (const auto &entry : fs::directory_iterator("out"))
                files[entry.path().filename().string()] = readBytes(entry.path());
            if (f.feed == Feed::regularFile) {
                firstLines = result.progress;
                firstFiles = files;
                EXPECT_EQ(files.size(), output_invariants::expectedQuakeLevelFiles(input).size());
            } else {
                EXPECT_EQ(result.progress, firstLines);
                EXPECT_TRUE(files == firstFiles) << "the level files differ from the regular file's";
            }
        }
    }
}

} // namespace

namespace {

// The levels writeQuakeLevels reports for a file, in list mode or not, and its outcome.
std::vector<QuakeLevel> reportedLevels(const std::string &path, bool listOnly, SplitOutcome *outcome = nullptr) {
    Settings settings;
    settings.inputs = {path};
    settings.listOnly = listOnly;
    std::vector<QuakeLevel> levels;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return levels;
    RecordingInput input(file);
    Console console;
    console.hold(); // the lines are not looked at here
    const QuakeSplit split =
        writeQuakeLevels(input, settings, console, console, [&levels](const QuakeLevel &level, const std::string &) {
            levels.push_back(level);
            return std::string();
        });
    if (outcome != nullptr) *outcome = split.outcome;
    return levels;
}

} // namespace

// A level without an svc_time after its serverinfo holds no frame (a recording that ends as the
// next map loads): its scratch file is removed, and a recording of which nothing is kept has
// nothing to split. So is one whose last block, cut off by the end of the file, follows blocks
// without an svc_time: the recording is damaged, and nothing of the level could be played. A
// level with a frame whose last block is cut off keeps its bytes.
TEST(QuakeSplitter, ALevelWithoutAFrameIsNotKept) {
    q1::Level loading = makeLevel("Castle of the Damned", "e1m2", 0);
    q1::Recording recording = q1::buildRecording({makeLevel("the Slipgate Complex", "e1m1", 2), loading});
    recording.block(q1::Messages().signonNum(2).lightStyle(0, "m")); // setup, no frame
    const std::string notKept =
        "Level at offset " + std::to_string(recording.levelStarts()[1]) + " holds no frame: not kept.\n";
    {
        ScopedWorkDir dir;
        const Split result = split(recording);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.progress, "Locating levels...\n" + foundLine(recording.levelStarts()[0]) +
                                       foundLine(recording.levelStarts()[1]) + "Writing files...\n" +
                                       levelLines(recording, 0, {"the Slipgate Complex", "e1m1.dem"}) + notKept);
        EXPECT_EQ(filesHere(), (std::vector<std::string>{"e1m1.dem", "recording.dem"}));
        const auto list = testing_support::runMapcarve({"-l", "recording.dem"});
        EXPECT_EQ(list.exitCode, 0);
        // Its row shows what was there, with no file and nothing written.
        ASSERT_EQ(recording.levelStarts()[1], 255u);
        EXPECT_NE(list.output.find(notKept +
                                   "    2 -             e1m2        255       -        0      0/0     0/0 - Castle of "
                                   "the Damned\n"),
                  std::string::npos)
            << list.output;
    }
    {
        ScopedWorkDir dir;
        const q1::Recording alone = q1::buildRecording({loading});
        const Split result = split(alone);
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_NE(result.progress.find("Level at offset 3 holds no frame: not kept.\n"), std::string::npos);
        EXPECT_EQ(filesHere(), std::vector<std::string>{"recording.dem"});
    }
    {
        ScopedWorkDir dir;
        q1::Recording cut = q1::buildRecording({loading});
        const Bytes block = q1::demoBlock(q1::Messages().time(1).nop(20));
        cut.raw(Bytes(block.begin(), block.begin() + 30));
        const Split result = split(cut);
        EXPECT_EQ(result.exitCode, 5);
        EXPECT_NE(result.progress.find("Damaged block at offset "), std::string::npos) << result.progress;
        EXPECT_NE(result.progress.find("Level at offset 3 holds no frame: not kept.\n"), std::string::npos)
            << result.progress;
        EXPECT_EQ(filesHere(), std::vector<std::string>{"recording.dem"});
    }
    {
        ScopedWorkDir dir;
        q1::Recording cut = q1::buildRecording({makeLevel("Castle of the Damned", "e1m2", 1)});
        const Bytes block = q1::demoBlock(q1::Messages().time(1).nop(20));
        cut.raw(Bytes(block.begin(), block.begin() + 30));
        const Split result = split(cut);
        EXPECT_EQ(result.exitCode, 5);
        EXPECT_EQ(result.progress.find("holds no frame"), std::string::npos) << result.progress;
        EXPECT_EQ(readBytes("e1m2.dem"), cut.levelFile(0));
    }
}

// A block the reader cannot walk up to the level's first svc_time is damage, with one line, in
// a run and in a list alike; the level keeps its bytes and its messages are read no further.
// Past the first svc_time only a list reads on, for its figures: a block it cannot walk there
// ends them without a line, so that a list prints what a run prints.
TEST(QuakeSplitter, ABlockTheReaderCannotWalkIsDamage) {
    struct Case {
        std::string what;
        q1::Messages messages;
        std::size_t index; // of the message in its block
        std::string line;  // behind "Damaged block at offset N: ", with M for the message's offset
    };
    q1::Level level = makeLevel("the Slipgate Complex", "e1m1", 0);
    const std::vector<Case> cases = {
        {"an unknown command byte", q1::Messages().nop().byte(64).time(1), 1, "byte 64 at offset M begins no message"},
        {"a message past its block's end", q1::Messages().nop(2).byte(q1::svc_updatestat).byte(14), 2,
         "its svc_updatestat at offset M runs past the block's end"},
        {"an unknown temp entity", q1::Messages().tempEntity(77), 0, "its svc_temp_entity at offset M is of type 77"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        q1::Recording recording = q1::buildRecording({level});
        const std::size_t blockAt = recording.size();
        recording.block(c.messages).block(q1::Messages().time(2));
        std::string line = "Damaged block at offset " + std::to_string(blockAt) + ": " + c.line;
        line.replace(line.find(" M "), 3, " " + std::to_string(blockAt + 16 + c.index) + " ");
        for (const bool list : {false, true}) {
            SCOPED_TRACE(list ? "-l" : "split");
            ScopedWorkDir dir;
            recording.save("recording.dem");
            const auto run = testing_support::runMapcarve(list ? std::vector<std::string>{"-l", "recording.dem"}
                                                               : std::vector<std::string>{"recording.dem"});
            EXPECT_EQ(run.exitCode, 5);
            EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("; the level keeps its bytes, and its messages are read no further.\n"),
                      std::string::npos);
            if (!list) {
                EXPECT_EQ(readBytes("e1m1.dem"), recording.levelFile(0));
            }
        }
    }

    // Past the first svc_time: no line either way; the list's figures end at the block.
    q1::Recording later = q1::buildRecording({level});
    later.block(q1::Messages().time(1).killedMonster())
        .block(q1::Messages().killedMonster().byte(64))
        .block(q1::Messages().time(9).killedMonster());
    ScopedWorkDir dir;
    later.save("recording.dem");
    for (const bool list : {false, true}) {
        const auto run = testing_support::runMapcarve(list ? std::vector<std::string>{"-l", "recording.dem"}
                                                           : std::vector<std::string>{"recording.dem"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output.find("Damaged"), std::string::npos) << run.output;
    }
    const std::vector<QuakeLevel> levels = reportedLevels("recording.dem", true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].figures.monsters, 2);
    EXPECT_EQ(levels[0].figures.seconds, 0);
}

// The real recordings' figures, against those worked out by a script of their own.
TEST(QuakeSplitter, RealRecordingsListTheirTimeScoreAndPlayers) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    struct Figures {
        std::string map;
        double seconds;
        std::int32_t monsters, monstersTotal, secrets, secretsTotal;
    };
    const std::map<std::string, std::vector<Figures>> expected = {
        {"librequake_demo1_lite.dem", {{"lq_e0m1", 60.280, 1, 54, 0, 3}}},
        {"librequake_MEDSR.dem", {{"medusa", 47.954, 5, 5, 0, 0}, {"start", 1.628, 0, 14, 0, 0}}},
        {"vgio_test.dem", {{"test", 1.529, 0, 0, 0, 0}}},
    };
    for (const auto &[name, figures] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::is_regular_file(folder / name));
        ScopedWorkDir dir;
        SplitOutcome outcome = SplitOutcome::nothingToSplit;
        const std::vector<QuakeLevel> levels = reportedLevels((folder / name).string(), true, &outcome);
        EXPECT_EQ(outcome, SplitOutcome::allLevelsWritten);
        ASSERT_EQ(levels.size(), figures.size());
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const QuakeLevel &level = levels[i];
            SCOPED_TRACE(level.mapName);
            EXPECT_EQ(level.mapName, figures[i].map);
            EXPECT_TRUE(level.kept && level.figuresRead && level.figures.timed);
            EXPECT_NEAR(level.figures.seconds, figures[i].seconds, 0.0005);
            EXPECT_EQ(level.figures.monsters, figures[i].monsters);
            EXPECT_EQ(level.figures.monstersTotal, figures[i].monstersTotal);
            EXPECT_EQ(level.figures.secrets, figures[i].secrets);
            EXPECT_EQ(level.figures.secretsTotal, figures[i].secretsTotal);
            EXPECT_EQ(level.figures.players, std::vector<std::string>{"player"});
        }
    }
    // The row of the list, as a reader sees it.
    ScopedWorkDir dir;
    const auto list = testing_support::runMapcarve({"-l", (folder / "librequake_demo1_lite.dem").string()});
    EXPECT_NE(list.output.find("\n    1 lq_e0m1.dem   lq_e0m1       3 0:01:00   503491     1/54     0/3 player "
                               "Baseless Base Banter\n"),
              std::string::npos)
        << list.output;
}
