// How a recording's bytes reach the splitters: plain and gzip data read the same, joined gzip
// members read as one, damaged compressed data ends the recording where zlib finds it; the game
// told by the first bytes before the name; and whole runs from standard input, from gzip files
// and from recordings whose name says another game or none.
#include "batch/recording_game.h"
#include "common/recording_input.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#ifndef _WIN32 // the exit status of a shell command
#include <sys/wait.h>
#endif

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::afterBanner;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;
using testing_support::writeBytes;

using testing_support::gzipped;

Bytes joined(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes firstOf(const Bytes &bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// A Quake II recording of two levels, with a block too long to be walked in the first.
Bytes quake2Recording() {
    q2::Recording recording;
    q2::appendLevel(recording, "The Outer Base", "base1.bsp", 40);
    q2::Block big;
    while (big.size() < 70000) big.print(1, std::string(1000, 'p'));
    recording.block(big);
    q2::appendLevel(recording, "Installation", "base2.bsp", 40, 41);
    recording.endMarker();
    return recording.bytes();
}

Bytes quakeRecording() {
    q1::Recording recording;
    q1::appendLevel(recording, "the Slipgate Complex", "e1m1", 60);
    q1::appendLevel(recording, "Castle of the Damned", "e1m2", 60);
    q1::appendLevel(recording, "the Slipgate Complex", "e1m1", 20);
    return recording.bytes();
}

// Everything an input gives, read in pieces of the given size, with what it printed meanwhile.
struct Read {
    Bytes bytes;
    std::string printed;
    bool damaged = false;
};
Read readAll(const Bytes &file, std::size_t piece) {
    ScopedWorkDir dir;
    writeBytes("input", file);
    Read result;
    ::testing::internal::CaptureStdout();
    {
        RecordingInput input(std::fopen("input", "rb"));
        Bytes buffer(piece);
        while (const std::size_t got = input.read(buffer.data(), piece))
            result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        EXPECT_EQ(input.read(buffer.data(), piece), 0u) << "nothing after the end";
        result.damaged = input.damaged();
    }
    result.printed = ::testing::internal::GetCapturedStdout();
    return result;
}

TEST(RecordingInput, GzipDataAndJoinedMembersReadAsTheirPlainBytes) {
    const Bytes plain = quake2Recording();
    const Bytes parts = joined(gzipped(firstOf(plain, 5000)), gzipped(Bytes(plain.begin() + 5000, plain.end())));
    const struct {
        const char *what;
        Bytes file;
    } cases[] = {{"plain", plain},
                 {"gzip", gzipped(plain)},
                 {"stored gzip", gzipped(plain, 0)},
                 {"two members", parts},
                 {"an empty member between", joined(joined(gzipped(firstOf(plain, 7)), gzipped({})),
                                                    gzipped(Bytes(plain.begin() + 7, plain.end())))}};
    for (const auto &c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{65536}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const Read read = readAll(c.file, piece);
            EXPECT_TRUE(read.bytes == plain);
            EXPECT_EQ(read.printed, "");
            EXPECT_FALSE(read.damaged);
        }
    }
}

TEST(RecordingInput, TellsTheFirstBytesAndTheSizeWhereItCan) {
    const Bytes plain = quake2Recording();
    ScopedWorkDir dir;
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        writeBytes("input", compressed ? gzipped(plain) : plain);
        RecordingInput input(std::fopen("input", "rb"));
        EXPECT_TRUE(Bytes(input.firstBytes().begin(), input.firstBytes().end()) ==
                    firstOf(plain, RecordingInput::firstBytesAtOpen));
        EXPECT_EQ(input.knownSize(), compressed ? -1 : static_cast<long long>(plain.size()));
        EXPECT_EQ(input.compressed(), compressed);
        // Read ahead further, the first bytes are still handed out first, each once.
        const auto ahead = input.lookAhead(5000);
        EXPECT_TRUE(Bytes(ahead.begin(), ahead.end()) == firstOf(plain, 5000));
        Bytes all(plain.size() + 1);
        EXPECT_EQ(input.read(all.data(), 100), 100u);
        EXPECT_EQ(input.lookAhead(10000).size(), 5000u) << "nothing is read ahead once reading began";
        all.resize(100 + input.read(all.data() + 100, all.size() - 100));
        EXPECT_TRUE(all == plain);
    }
    // A recording shorter than the first bytes read gives all it holds, and then nothing.
    writeBytes("short", {'-', '1', '\n'});
    RecordingInput input(std::fopen("short", "rb"));
    EXPECT_EQ(input.firstBytes().size(), 3u);
    std::uint8_t bytes[8];
    EXPECT_EQ(input.read(bytes, 8), 3u);
    EXPECT_EQ(input.read(bytes, 8), 0u);
}

// Damaged gzip data gives the good bytes before the damage, then one line naming the offset in
// the uncompressed bytes and what zlib said.
TEST(RecordingInput, DamagedCompressedDataEndsWhereZlibFindsIt) {
    const Bytes plain = quake2Recording();
    const Bytes whole = gzipped(plain);
    const Bytes first = gzipped(firstOf(plain, 9000));
    const Bytes second = gzipped(Bytes(plain.begin() + 9000, plain.end()));
    Bytes badTrailer = joined(first, second);
    badTrailer[first.size() - 8] ^= 0xFF; // the first member's CRC
    Bytes badHeader = joined(first, second);
    badHeader[first.size() + 1] = 0x00; // the second member's magic
    const struct {
        const char *what;
        Bytes file;
        std::size_t good; // bytes before the damage; 0: some, fewer than all
        const char *said;
    } cases[] = {
        {"the first member's check", badTrailer, 9000, "incorrect data check"},
        {"the second member's header", badHeader, 9000, "incorrect header check"},
        {"trailing bytes", joined(whole, {'x', 'y', 'z'}), plain.size(), "incorrect header check"},
        {"cut inside the data", firstOf(whole, whole.size() / 2), 0, "unexpected end of file"},
        {"cut inside the trailer", firstOf(whole, whole.size() - 3), plain.size(), "unexpected end of file"},
        {"cut inside the header", firstOf(whole, 5), 0, "unexpected end of file"},
        {"magic bytes alone", {0x1F, 0x8B}, 0, "unexpected end of file"},
    };
    for (const auto &c : cases) {
        for (const std::size_t piece : {std::size_t{7}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const Read read = readAll(c.file, piece);
            EXPECT_TRUE(read.damaged);
            if (c.good > 0) {
                EXPECT_EQ(read.bytes.size(), c.good);
            } else if (c.file.size() > 10) {
                EXPECT_GT(read.bytes.size(), 0u);
                EXPECT_LT(read.bytes.size(), plain.size());
            }
            EXPECT_TRUE(read.bytes == firstOf(plain, read.bytes.size())) << "what was read before stays";
            EXPECT_EQ(read.printed, "Damaged compressed data at offset " + std::to_string(read.bytes.size()) + ": " +
                                        c.said + "; the recording ends there.\n");
        }
    }
}

Bytes recordingOf(const std::vector<q2::Block> &blocks) {
    q2::Recording recording;
    for (const q2::Block &block : blocks) recording.block(block);
    return recording.endMarker().bytes();
}

q2::Block levelOpening(std::int32_t protocol = 34) {
    return q2::Block().serverData("T", protocol).mapConfigString("q2dm1.bsp");
}

// A block of exactly `length` data bytes: the block given and a print that fills it.
q2::Block filledTo(q2::Block block, std::size_t length) {
    return block.print(1, std::string(length - block.size() - 3, 'p'));
}

// A QuakeWorld client's first block: the time, a message block of the packet, and in it the
// server's svc_serverdata of the protocol.
Bytes quakeWorldOpening(float time, std::int32_t protocol) {
    const q2::Block packet =
        q2::Block().longValue(1).longValue(1).byte(11).longValue(protocol).longValue(7).string("qw").byte(0).string(
            "The Abandoned Base");
    q2::Block block;
    block.longValue(std::bit_cast<std::int32_t>(time)).byte(1).longValue(static_cast<std::int32_t>(packet.size()));
    return block.raw(packet.data()).data();
}

TEST(RecordingGame, TheFirstBytesTellTheGameAndTheNameOnlyWhereTheyDoNot) {
    const auto bytes = [](const std::string &text) { return Bytes(text.begin(), text.end()); };
    const q2::Block frame = q2::Block().gameFrame(1);
    const q2::Block printed = q2::Block().print(2, "rec\n");
    const std::vector<q2::Block> eightFirst(8, q2::Block().stuffText("echo connecting\n"));
    std::vector<q2::Block> eight = eightFirst, nine = eightFirst;
    eight.push_back(levelOpening());
    nine.push_back(printed);
    nine.push_back(levelOpening());
    const struct {
        const char *what;
        Bytes first;
        Game game;
    } cases[] = {
        {"-1", bytes("-1\n\x10\x00"), Game::quake},
        {"a track", bytes("2\nxyz"), Game::quake},
        {"blanks first", bytes("  \t-12\n"), Game::quake},
        {"a whole Quake recording", quakeRecording(), Game::quake},
        {"no digits", bytes("-\n"), Game::unknown},
        {"no line feed", bytes("-1"), Game::unknown},
        {"a letter", bytes("-1a\n"), Game::unknown},
        {"a carriage return", bytes("-1\r\n"), Game::unknown},
        {"a Quake block length below 0", joined(bytes("-1\n"), {0xFF, 0xFF, 0xFF, 0xFF}), Game::unknown},
        {"a Quake block length past 16 MiB", joined(bytes("-1\n"), {1, 0, 0, 1}), Game::unknown},
        {"protocol 34", recordingOf({levelOpening(), frame}), Game::quake2},
        {"protocol 26", recordingOf({levelOpening(26)}), Game::quake2},
        {"protocol 35, whose walk ends at it", recordingOf({levelOpening(35).byte(0x40)}), Game::quake2},
        {"protocol 25", recordingOf({levelOpening(25)}), Game::quake2},
        {"old numbering", recordingOf({q2::Block().byte(7).longValue(25).byte(0x40)}), Game::quake2},
        {"a print first", recordingOf({printed, levelOpening(), frame}), Game::quake2},
        {"eight blocks first", recordingOf(eight), Game::quake2},
        {"nine blocks first", recordingOf(nine), Game::unknown},
        {"no svc_serverdata", recordingOf({printed, frame, frame}), Game::unknown},
        {"a byte without a message", recordingOf({q2::Block(printed).byte(0x40), levelOpening()}), Game::unknown},
        {"a message past its block", recordingOf({q2::Block().byte(10).byte(2).byte('x'), levelOpening()}),
         Game::unknown},
        {"a message past the serverdata block", recordingOf({levelOpening().byte(13)}), Game::unknown},
        {"cut off in the first block", firstOf(recordingOf({levelOpening()}), 20), Game::unknown},
        {"a length of 0", joined({0, 0, 0, 0}, recordingOf({levelOpening()})), Game::unknown},
        {"a negative length", joined({0xFF, 0xFF, 0xFF, 0xFE}, recordingOf({levelOpening()})), Game::unknown},
        {"a length of 65536", recordingOf({filledTo(levelOpening(), 65536)}), Game::quake2},
        {"a length of 65537", recordingOf({filledTo(levelOpening(), 65537)}), Game::unknown},
        // 2609 bytes: the length field reads "1\n\0\0", a CD-track line, but behind it no Quake block
        // length the splitter follows.
        {"a length like a CD-track line", recordingOf({filledTo(levelOpening(), 2609)}), Game::quake2},
        // ... and here, with protocol 0, one: both games fit, so neither is clear.
        {"both", recordingOf({filledTo(levelOpening(0), 2609)}), Game::unknown},
        {"nothing", {}, Game::unknown},
        {"Half-Life", joined(bytes("HLDEMO"), {0, 0, 5, 0, 0, 0, 48, 0, 0, 0}), Game::halfLife},
        {"Half-Life 2", joined(bytes("HL2DEMO"), {0, 3, 0, 0, 0}), Game::halfLife2},
        {"MVD2", joined(bytes("MVD2"), {37, 0, 0, 0}), Game::mvd2},
        {"HLDEM", bytes("HLDEM"), Game::unknown},
        {"QuakeWorld", quakeWorldOpening(12.5f, 28), Game::quakeWorld},
        {"QuakeWorld, protocol 27", quakeWorldOpening(12.5f, 27), Game::unknown},
        {"QuakeWorld, a time below 0", quakeWorldOpening(-1.0f, 28), Game::unknown},
        {"QuakeWorld, cut off", firstOf(quakeWorldOpening(0.0f, 28), 30), Game::unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gameByContent(c.first), c.game);
    }

    const struct {
        const char *name;
        Game game;
    } names[] = {{"a.dem", Game::quake},        {"a.DEM", Game::quake},         {"dem", Game::quake},
                 {"a.dm2", Game::quake2},       {"A.Dm2", Game::quake2},        {"a.dem.gz", Game::quake},
                 {"a.dm2.GZ", Game::quake2},    {"a.dem.gz.gz", Game::unknown}, {"a.gz", Game::unknown},
                 {"a.dem.gzip", Game::unknown}, {"-", Game::unknown},           {"a.dm", Game::unknown}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(gameByName(n.name), n.game);
    }
}

TEST(RecordingGame, RealRecordingsAreToldByTheirFirstBytes) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (gameByName(name) == Game::unknown) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(gameByContent(readBytes(entry.path())), gameByName(name));
    }
}

// A run's exit code, its lines behind the banner, and the level files it left in the current
// directory.
struct Split {
    int exitCode = -1;
    std::string lines;
    std::map<std::string, Bytes> files;
};

std::map<std::string, Bytes> levelFilesHere() {
    std::map<std::string, Bytes> files;
    for (const std::string &name : testing_support::filesHere()) files[name] = readBytes(name);
    return files;
}

// Runs the executable, in a fresh directory, on the bytes saved as in/<name>.
Split splitFile(const Bytes &bytes, const std::string &name, std::vector<std::string> options = {}) {
    ScopedWorkDir dir;
    fs::create_directory("in");
    writeBytes("in/" + name, bytes);
    options.push_back("in/" + name);
    const testing_support::RunResult result = testing_support::runMapcarve(options);
    EXPECT_EQ(result.errors, "");
    return {result.exitCode, afterBanner(result.output), levelFilesHere()};
}

void expectSameSplit(const Split &got, const Split &expected) {
    EXPECT_EQ(got.exitCode, expected.exitCode);
    EXPECT_EQ(got.lines, expected.lines);
    EXPECT_EQ(got.files.size(), expected.files.size());
    EXPECT_TRUE(got.files == expected.files) << "the level files differ";
}

struct GameCase {
    const char *game;
    Bytes plain;
    const char *ending;
};
std::vector<GameCase> bothGames() {
    return {{"Quake", quakeRecording(), ".dem"}, {"Quake II", quake2Recording(), ".dm2"}};
}

TEST(CompressedRecordings, AGzippedRecordingSplitsAsItsPlainBytes) {
    for (const GameCase &g : bothGames()) {
        const Split plain = splitFile(g.plain, std::string("r") + g.ending);
        EXPECT_EQ(plain.exitCode, 0);
        EXPECT_GE(plain.files.size(), 2u);
        const Bytes members =
            joined(gzipped(firstOf(g.plain, g.plain.size() / 3)),
                   gzipped(Bytes(g.plain.begin() + static_cast<std::ptrdiff_t>(g.plain.size() / 3), g.plain.end())));
        const struct {
            const char *what;
            Bytes file;
            std::string name;
        } cases[] = {{"gzip", gzipped(g.plain), std::string("r") + g.ending + ".gz"},
                     {"gzip named as plain", gzipped(g.plain), std::string("r") + g.ending},
                     {"two members", members, std::string("r") + g.ending + ".GZ"}};
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(g.game) + ", " + c.what);
            expectSameSplit(splitFile(c.file, c.name), plain);
        }
        SCOPED_TRACE(std::string(g.game) + ", the list of levels");
        expectSameSplit(splitFile(gzipped(g.plain), std::string("r") + g.ending + ".gz", {"-l"}),
                        splitFile(g.plain, std::string("r") + g.ending, {"-l"}));
    }
}

TEST(CompressedRecordings, RealRecordingsSplitTheSameGzipped) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    for (const char *name : {"libq2_testduel.dm2", "librequake_demo1_lite.dem"}) {
        SCOPED_TRACE(name);
        if (!fs::is_regular_file(folder / name)) continue;
        const Bytes plain = readBytes(folder / name);
        expectSameSplit(splitFile(gzipped(plain), std::string(name) + ".gz", {"-t"}), splitFile(plain, name, {"-t"}));
    }
}

// The run on damaged gzip data is the run on the bytes before the damage, with the damage line
// among its lines, and exit code 5.
TEST(CompressedRecordings, DamagedGzipDataKeepsTheLevelsBeforeTheDamage) {
    for (const GameCase &g : bothGames()) {
        const std::size_t third = g.plain.size() / 3;
        const Bytes whole = gzipped(g.plain);
        const Bytes firstMember = gzipped(firstOf(g.plain, third));
        Bytes badMember =
            joined(firstMember, gzipped(Bytes(g.plain.begin() + static_cast<std::ptrdiff_t>(third), g.plain.end())));
        // The second member's first deflate block gets the reserved block type, which zlib
        // refuses before it gives a byte of it.
        badMember[firstMember.size() + 10] |= 0x06;
        const struct {
            const char *what;
            Bytes file;
            std::size_t good; // 0: some bytes, fewer than all
        } cases[] = {{"bytes flipped in the middle", badMember, third},
                     {"cut short", firstOf(whole, whole.size() * 2 / 3), 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(g.game) + ", " + c.what);
            const Split damaged = splitFile(c.file, std::string("r") + g.ending + ".gz");
            EXPECT_EQ(damaged.exitCode, 5);
            const std::string opening = "Damaged compressed data at offset ";
            const std::size_t at = damaged.lines.find(opening);
            ASSERT_NE(at, std::string::npos) << damaged.lines;
            const std::size_t lineEnd = damaged.lines.find('\n', at) + 1;
            const std::size_t good = std::strtoull(damaged.lines.c_str() + at + opening.size(), nullptr, 10);
            if (c.good > 0) {
                EXPECT_EQ(good, c.good);
            }
            EXPECT_GT(good, 0u);
            EXPECT_LT(good, g.plain.size());
            EXPECT_EQ(damaged.lines.find(opening, lineEnd), std::string::npos) << "one line";
            const Split before = splitFile(firstOf(g.plain, good), std::string("r") + g.ending);
            EXPECT_EQ(damaged.lines.substr(0, at) + damaged.lines.substr(lineEnd), before.lines);
            EXPECT_GE(before.files.size(), 1u);
            EXPECT_TRUE(damaged.files == before.files) << "the level files differ from those of the bytes before";
        }
    }
}

// A recording whose name says the other game, or none, is split as its bytes say.
TEST(RecordingGameRun, TheContentDecidesAndAContradictingNameIsTold) {
    const Bytes quake = quakeRecording();
    const Bytes quake2 = quake2Recording();
    const Split asQuake = splitFile(quake, "q.dem");
    const Split asQuake2 = splitFile(quake2, "q.dm2");
    const struct {
        const char *name;
        bool isQuake;
        const char *told; // the line before the splitter's, or ""
    } cases[] = {
        {"q.dm2", true, "in/q.dm2 holds a Quake recording; split as one.\n"},
        {"q.DM2.gz", true, "in/q.DM2.gz holds a Quake recording; split as one.\n"},
        {"q.dem", false, "in/q.dem holds a Quake II recording; split as one.\n"},
        {"recording", false, ""}, // a good recording without its ending
        {"recording.bin", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Split expected = c.isQuake ? asQuake : asQuake2;
        expected.lines = c.told + expected.lines;
        expectSameSplit(splitFile(c.isQuake ? quake : quake2, c.name), expected);
    }
    // The options a Quake recording ignores are told after the contradiction.
    const Split withOptions = splitFile(quake, "q.dm2", {"-t"});
    const std::string opening = "in/q.dm2 holds a Quake recording; split as one.\n"
                                "Options -t and -s apply to Quake II recordings only; ignored.\n"
                                "Locating levels...\n";
    EXPECT_EQ(withOptions.lines.substr(0, opening.size()), opening);
    // Bytes that are not clear leave the name to decide.
    const Bytes unclear = {'x', 'y'};
    EXPECT_EQ(splitFile(unclear, "u.dem").lines.substr(0, 72),
              "Locating levels...\nNo level found: the recording holds no level greeting");
    // As Quake II, two bytes are a block length cut off: damage.
    EXPECT_EQ(splitFile(unclear, "u.dm2").exitCode, 5);
    EXPECT_EQ(splitFile(unclear, "u.dm2.gz").exitCode, 5);
    EXPECT_EQ(splitFile(gzipped(unclear), "u.gz").lines, "File must be a .dem or .dm2\n");
}

#ifndef _WIN32 // standard input through the POSIX shell's redirection and pipe
// Runs the shell command line, in which {exe} stands for the executable, in the current
// directory; gives its exit code and its standard output behind the banner.
Split runShell(std::string command) {
    const std::string exe = std::string("'") + MAPCARVE_EXECUTABLE + "'";
    for (std::size_t at = command.find("{exe}"); at != std::string::npos; at = command.find("{exe}", at))
        command.replace(at, 5, exe);
    const int status = std::system((command + " >stdout.txt 2>stderr.txt").c_str());
    Split result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes out = readBytes("stdout.txt");
    EXPECT_TRUE(readBytes("stderr.txt").empty());
    result.lines = afterBanner(std::string(out.begin(), out.end()));
    fs::remove("stdout.txt");
    fs::remove("stderr.txt");
    result.files = levelFilesHere();
    return result;
}

TEST(StandardInput, ARecordingFromStandardInputSplitsAsFromItsFile) {
    for (const GameCase &g : bothGames()) {
        const Split fromFile = splitFile(g.plain, std::string("r") + g.ending);
        const Split listed = splitFile(g.plain, std::string("r") + g.ending, {"-l"});
        const struct {
            const char *what;
            const char *command;
            bool compressed;
            const Split &expected;
        } cases[] = {
            {"redirected", "{exe} - <../r", false, fromFile},
            {"through a pipe", "cat ../r | {exe} -", false, fromFile},
            {"gzip through a pipe", "cat ../r | {exe} -", true, fromFile},
            {"an option behind it", "cat ../r | {exe} - -l", false, listed},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(g.game) + ", " + c.what);
            ScopedWorkDir dir;
            writeBytes("r", c.compressed ? gzipped(g.plain) : g.plain);
            fs::create_directory("work");
            fs::current_path("work");
            expectSameSplit(runShell(c.command), c.expected);
        }
    }
    // "-" tells no game by its name: bytes that are not clear are refused.
    ScopedWorkDir dir;
    writeBytes("r", {'x', 'y', 'z'});
    const Split refused = runShell("{exe} - <r");
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_EQ(refused.lines, "File must be a .dem or .dm2\n");
}

// A recording started while the client connected: a print block, then the level with one frame.
Bytes printThenLevel() {
    return recordingOf({q2::Block().print(2, "rec\n"),
                        q2::Block().serverData("T", 34, 1, "", 0, 1).mapConfigString("q2dm1.bsp"),
                        q2::Block().frame(1, -1, 34, {}).playerInfo(0, 0).packetEntities({})});
}

// Runs the shell command on the bytes saved as ../r, in a fresh directory.
Split runShellOn(const Bytes &bytes, const std::string &command) {
    ScopedWorkDir dir;
    writeBytes("r", bytes);
    fs::create_directory("work");
    fs::current_path("work");
    return runShell(command);
}

TEST(StandardInput, AQuake2RecordingIsToldByItsFirstBlocksAsTheWalkReadsThem) {
    const Bytes recording = printThenLevel();
    const Split named = splitFile(recording, "x.dm2");
    EXPECT_EQ(named.exitCode, 0);
    ASSERT_EQ(named.files.size(), 1u);
    EXPECT_EQ(named.files.begin()->first, "q2dm1.dm2");
    expectSameSplit(runShellOn(recording, "{exe} - <../r"), named);
    Split contradicted = named;
    contradicted.lines = "in/x.dem holds a Quake II recording; split as one.\n" + named.lines;
    expectSameSplit(splitFile(recording, "x.dem"), contradicted);

    // A protocol the walk refuses gets its line, whatever the name.
    const Split refused = runShellOn(recordingOf({levelOpening(35), q2::Block().gameFrame(1)}), "{exe} - <../r");
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_EQ(refused.lines, "Unsupported protocol 35: only Quake II recordings of protocols 26 to 34, the ones the "
                             "original game's clients record, can be split.\n");
    EXPECT_TRUE(refused.files.empty());

    // A Quake recording whose first line is a CD track is told by it, as before.
    q1::Recording quake("2");
    q1::appendLevel(quake, "the Slipgate Complex", "e1m1", 20);
    const Split quakeNamed = splitFile(quake.bytes(), "r.dem");
    EXPECT_EQ(quakeNamed.exitCode, 0);
    expectSameSplit(runShellOn(quake.bytes(), "{exe} - <../r"), quakeNamed);
}

TEST(StandardInput, ARecordingOfAnotherGameIsToldAndNotSplit) {
    const Bytes halfLife = joined(Bytes{'H', 'L', 'D', 'E', 'M', 'O', 0, 0, 5, 0, 0, 0}, quakeRecording());
    const Bytes mvd2 = joined(Bytes{'M', 'V', 'D', '2'}, printThenLevel());
    const struct {
        const char *what;
        Split got;
        const char *line;
    } cases[] = {
        {"a Half-Life recording named as Quake's", splitFile(halfLife, "x.dem"),
         "in/x.dem is a Half-Life recording; it is not split.\n"},
        {"an MVD2 recording named as Quake II's", splitFile(mvd2, "x.dm2"),
         "in/x.dm2 is an MVD2 recording; it is not split.\n"},
        {"an MVD2 recording on standard input", runShellOn(mvd2, "{exe} - <../r"),
         "Standard input is an MVD2 recording; it is not split.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.exitCode, 4);
        EXPECT_EQ(c.got.lines, c.line);
        EXPECT_TRUE(c.got.files.empty());
    }
}
#endif

} // namespace
