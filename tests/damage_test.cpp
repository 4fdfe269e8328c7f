// Damage told apart from a clean split, for both games, through the executable: a recording cut
// at any byte of its last blocks says so in one line and ends with exit code 5, every level file
// before the cut stays as the uncut run writes it, and fragments that no client can play (a
// Quake II level of setup blocks alone) are not kept.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::filesHere;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;
using Bytes = std::vector<std::uint8_t>;

std::int32_t lengthAt(const Bytes &bytes, std::size_t at) {
    return static_cast<std::int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                     static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Where the blocks from `from` on begin, followed by their lengths; the end of the bytes last.
// A Quake block holds 12 bytes of view angles behind its length.
std::vector<std::size_t> blockStarts(const Bytes &bytes, std::size_t from, std::size_t headerBytes) {
    std::vector<std::size_t> starts;
    for (std::size_t at = from; at + 4 <= bytes.size();) {
        starts.push_back(at);
        const std::int32_t length = lengthAt(bytes, at);
        at += 4 + (length > 0 ? headerBytes - 4 + static_cast<std::size_t>(length) : 0);
    }
    starts.push_back(bytes.size());
    return starts;
}

struct Game {
    const char *name;
    const char *inputName;
    Bytes recording;
    std::vector<std::size_t> blockStarts; // of the last level's blocks
};

std::vector<Game> games() {
    const Bytes quake =
        q1::buildRecording({{"the Slipgate Complex", "e1m1", 3}, {"Castle of the Damned", "e1m2", 4}}).bytes();
    const std::size_t quakeLastLevel = q1::buildRecording({{"the Slipgate Complex", "e1m1", 3}}).size();
    q2::Recording quake2;
    q2::appendLevel(quake2, "The Edge", "q2dm1.bsp", 6);
    const std::size_t quake2LastLevel = quake2.bytes().size();
    q2::appendLevel(quake2, "Tokay's Towers", "q2dm2.bsp", 6, 100);
    return {{"Quake", "two.dem", quake, blockStarts(quake, quakeLastLevel, 16)},
            {"Quake II", "two.dm2", quake2.bytes(), blockStarts(quake2.bytes(), quake2LastLevel, 4)}};
}

TEST(Damage, ARecordingCutInItsLastTwoBlocksSaysSoAndKeepsTheLevelsBefore) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        ScopedWorkDir dir;
        fs::create_directory("whole");
        testing_support::writeBytes(fs::path("whole") / game.inputName, game.recording);
        fs::current_path("whole");
        ASSERT_EQ(testing_support::runMapcarve({game.inputName}).exitCode, 0);
        fs::current_path(dir.path());
        const std::string firstLevel = std::string(game.name) == "Quake" ? "e1m1.dem" : "q2dm1.dm2";
        const std::string lastLevel = std::string(game.name) == "Quake" ? "e1m2.dem" : "q2dm2.dm2";
        const Bytes firstWhole = readBytes(fs::path("whole") / firstLevel);

        const std::size_t n = game.blockStarts.size();
        ASSERT_GE(n, 3u);
#ifdef _WIN32
        const std::size_t step = 5; // each run starts a command processor under Wine
#else
        const std::size_t step = 1;
#endif
        for (std::size_t cut = game.blockStarts[n - 3] + 1; cut < game.recording.size(); cut += step) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
            const bool atABlockEnd =
                std::find(game.blockStarts.begin(), game.blockStarts.end(), cut) != game.blockStarts.end();
            fs::create_directory("cut");
            fs::current_path("cut");
            testing_support::writeBytes(game.inputName,
                                        Bytes(game.recording.begin(), game.recording.begin() + std::ptrdiff_t(cut)));
            const testing_support::RunResult run = testing_support::runMapcarve({game.inputName});
            const std::string lines = testing_support::afterBanner(run.output);
            if (atABlockEnd) {
                // The recording ends where a block ends: nothing tells it from a whole one.
                EXPECT_EQ(run.exitCode, 0) << lines;
                EXPECT_EQ(lines.find("Damaged"), std::string::npos) << lines;
            } else {
                EXPECT_EQ(run.exitCode, 5) << lines;
                EXPECT_NE(lines.find("Damaged"), std::string::npos) << lines;
            }
            EXPECT_EQ(readBytes(firstLevel), firstWhole);
            EXPECT_TRUE(fs::exists(lastLevel)) << lines;
            fs::current_path(dir.path());
            fs::remove_all("cut");
        }
    }
}

TEST(Damage, TheQuakeLineTellsTheBytesTheLastBlockClaimsAndHolds) {
    const q1::Recording recording = q1::buildRecording({{"the Slipgate Complex", "e1m1", 3}});
    const Bytes whole = recording.bytes();
    const std::vector<std::size_t> starts = blockStarts(whole, recording.levelStarts()[0], 16);
    const std::size_t last = starts[starts.size() - 2];
    const std::int32_t claimed = lengthAt(whole, last);
    const struct {
        std::size_t cut;
        std::string line;
    } cases[] = {
        {last + 16 + 5, "Damaged block at offset " + std::to_string(last) + ": the recording ends after 5 of its " +
                            std::to_string(claimed) + " bytes; the level keeps them.\n"},
        {last + 7, "Damaged block at offset " + std::to_string(last) + ": the recording ends after 0 of its " +
                       std::to_string(claimed) + " bytes; the level keeps them.\n"},
        {last + 2, "Damaged block at offset " + std::to_string(last) +
                       ": the recording ends inside its length; the level keeps its last 2 bytes.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ScopedWorkDir dir;
        testing_support::writeBytes("cut.dem", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(c.cut)));
        const testing_support::RunResult run = testing_support::runMapcarve({"cut.dem"});
        EXPECT_EQ(run.exitCode, 5);
        EXPECT_NE(run.output.find("Writing files...\n" + c.line + "level demo size = " + std::to_string(c.cut)),
                  std::string::npos)
            << run.output;
        // The bytes stay in the level file.
        EXPECT_EQ(readBytes("e1m1.dem").size(), c.cut);
    }
}

TEST(Damage, AQuakeIILevelOfSetupBlocksAloneIsNotKept) {
    // A league match that ends just as the next map loads: a full level, then the next one's
    // svc_serverdata and config strings, and no frame.
    q2::Recording recording;
    q2::appendLevel(recording, "welcome to the jungle", "jungle1.bsp", 5);
    const auto nextLevelAt = static_cast<long long>(recording.bytes().size()) + 4;
    recording.block(q2::Block().serverData("city").mapConfigString("actcity2.bsp"))
        .block(q2::Block().configString(1200, "players/male/grunt"));
    recording.endMarker();
    const std::string notKept = "Level at offset " + std::to_string(nextLevelAt) + " holds no frame: not kept.\n";
    for (const bool list : {false, true}) {
        SCOPED_TRACE(list ? "-l" : "split");
        ScopedWorkDir dir;
        recording.save("match.dm2");
        const testing_support::RunResult run = testing_support::runMapcarve(
            list ? std::vector<std::string>{"-l", "match.dm2"} : std::vector<std::string>{"match.dm2"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(notKept), std::string::npos) << run.output;
        if (list) {
            // Its row still shows what was there, with no file and nothing written.
            EXPECT_NE(run.output.find("\n    2 -           actcity2"), std::string::npos) << run.output;
            EXPECT_EQ(filesHere(), std::vector<std::string>{"match.dm2"});
        } else {
            EXPECT_EQ(filesHere(), (std::vector<std::string>{"jungle1.dm2", "match.dm2"}));
        }
    }
}

TEST(Damage, TheFirstBytesOfARecordingAloneAreDamageAndNoStub) {
    q2::Recording quake2;
    q2::appendLevel(quake2, "The Edge", "q2dm1.bsp", 6);
    const Bytes quake = q1::buildRecording({{"the Slipgate Complex", "e1m1", 3}}).bytes();
    const struct {
        const char *name;
        Bytes bytes;
        std::vector<std::string> files;
        const char *line;
    } cases[] = {
        {"five.dm2",
         Bytes(quake2.bytes().begin(), quake2.bytes().begin() + 5),
         {},
         "Level at offset 0 holds no frame: not kept.\n"},
        {"hundred.dem", Bytes(quake.begin(), quake.begin() + 100), {}, "Level at offset 3 holds no frame: not kept.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir dir;
        testing_support::writeBytes(c.name, c.bytes);
        const testing_support::RunResult run = testing_support::runMapcarve({c.name});
        EXPECT_EQ(run.exitCode, 5) << run.output;
        EXPECT_NE(run.output.find("Damaged block at offset"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        std::vector<std::string> files = c.files;
        files.push_back(c.name);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(filesHere(), files);
    }
}

} // namespace
