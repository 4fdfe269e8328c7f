// Quake clips ("-c"): the sign-on blocks as they are, the block that sets the client's state at
// the clip's start, the blocks of the range as they are, the cut that cuts nothing, and levels
// that end before the clip's start; on fixtures and on the real recordings.
#include "quake/quake_messages.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q1::Bytes;
using q1::Messages;
using testing_support::filesHere;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;

constexpr std::size_t firstLineBytes = 3; // "-1\n"
constexpr std::size_t blockHeaderBytes = 16;

// The whole blocks of a level file, behind its first line; a cut-off last block is left out.
std::vector<Bytes> blocksOf(const Bytes &file) {
    std::vector<Bytes> blocks;
    std::size_t at = firstLineBytes;
    while (at + blockHeaderBytes <= file.size()) {
        std::uint32_t length = 0;
        std::memcpy(&length, file.data() + at, 4);
        if (file.size() - at - blockHeaderBytes < length) break;
        blocks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + blockHeaderBytes + length));
        at += blockHeaderBytes + length;
    }
    return blocks;
}

// Reads one whole block's messages into the state; false when they do not all read cleanly.
bool readBlock(const Bytes &block, QuakeClientState &state) {
    Bytes messages(block.begin() + blockHeaderBytes, block.end());
    BlockReader in;
    in.reset(messages.data(), static_cast<std::int32_t>(messages.size()));
    return readQuakeMessages(in, state, QuakeReadExtent::wholeBlock).end == QuakeWalkEnd::clean;
}

// The state a clip sets: what the client shows of the level at its start.
void expectSameClipState(const QuakeClientState &clip, const QuakeClientState &level) {
    EXPECT_EQ(clip.lightStyles, level.lightStyles);
    EXPECT_EQ(clip.stats, level.stats);
    EXPECT_EQ(clip.players, level.players);
    EXPECT_EQ(clip.cdTrack, level.cdTrack);
    EXPECT_EQ(clip.loopTrack, level.loopTrack);
    EXPECT_EQ(clip.viewEntity, level.viewEntity);
    // The client shows the level only at the first entity update after the last sign-on stage.
    EXPECT_EQ(clip.signonStage, level.signonStage);
}

// A level of the original servers' layout whose play starts at server time 10: two sign-on
// blocks, then timed blocks half a second apart (the first with the last sign-on stage, as servers
// of the FitzQuake family send it) and two blocks without an svc_time, which go with the block
// before them. The state the clip must set changes all through it.
struct ClipLevel {
    q1::Recording recording;
    std::vector<Bytes> blocks;         // every block of the level, in order
    std::vector<double> levelTimes;    // of each block; below 0 for the sign-on blocks
    std::size_t untimedBeforeClip = 0; // the block without svc_time that goes with level time 4.5
};

ClipLevel makeClipLevel() {
    using namespace q1;
    ClipLevel level;
    const auto add = [&level](const Messages &messages, ViewAngles angles, double levelTime) {
        level.blocks.push_back(demoBlock(messages, angles));
        level.levelTimes.push_back(levelTime);
        level.recording.raw(level.blocks.back());
    };
    add(levelFirstMessages(Level{}), {}, -1); // CD track 2, view entity 1
    add(Messages()
            .updateStat(STAT_TOTALMONSTERS, 10)
            .updateStat(STAT_TOTALSECRETS, 2)
            .lightStyle(0, "m")
            .updateName(0, "alice")
            .updateColors(0, 0x4d)
            .signonNum(2),
        {}, -1);
    for (int i = 0; i < 20; ++i) {
        Messages messages;
        messages.time(10.0f + 0.5f * static_cast<float>(i)).entityUpdate(U_ORIGIN1, 1);
        if (i == 0) messages.signonNum(3);
        if (i == 2) messages.killedMonster().killedMonster().lightStyle(5, "abc").updateName(1, "bob");
        if (i == 4) messages.foundSecret().updateFrags(0, 3).updateColors(1, 0x12);
        if (i == 7) messages.cdTrack(5, 6).setView(2).lightStyle(0, "zz").updateStat(STAT_MONSTERS, 7).killedMonster();
        if (i == 9) messages.updateName(0, "alice2").updateFrags(1, -2);
        if (i == 12) messages.lightStyle(5, "late").killedMonster().updateName(1, "carol");
        add(messages, {0.0f, 1.5f * static_cast<float>(i), 0.0f}, 0.5 * i);
        if (i == 9) {
            level.untimedBeforeClip = level.blocks.size();
            add(Messages().killedMonster().updateFrags(0, 4), {7.0f, 7.0f, 7.0f}, 0.5 * i);
        }
        if (i == 10) add(Messages().nop(3), {}, 0.5 * i);
    }
    return level;
}

TEST(QuakeClip, TheStateBlockSetsWhatTheLevelsMessagesHadSetAtTheClipsStart) {
    ScopedWorkDir dir;
    const ClipLevel level = makeClipLevel();
    level.recording.save("recording.dem");
    const auto run = testing_support::runMapcarve({"-q", "-c5-", "recording.dem"});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(filesHere(), (std::vector<std::string>{"e1m1.dem", "recording.dem"}));
    const std::vector<Bytes> clip = blocksOf(readBytes("e1m1.dem"));

    // The sign-on blocks, the state block, then every block from level time 5 on.
    std::vector<Bytes> range;
    for (std::size_t i = 0; i < level.blocks.size(); ++i)
        if (level.levelTimes[i] >= 5) range.push_back(level.blocks[i]);
    ASSERT_EQ(clip.size(), 2 + 1 + range.size());
    EXPECT_EQ(clip[0], level.blocks[0]);
    EXPECT_EQ(clip[1], level.blocks[1]);
    EXPECT_EQ(std::vector<Bytes>(clip.begin() + 3, clip.end()), range);

    // The state block has the view angles of the block before the clip's first block, and it
    // sets every value as the level's own messages had it there.
    const Bytes &stateBlock = clip[2];
    EXPECT_TRUE(
        std::equal(stateBlock.begin() + 4, stateBlock.begin() + 16, level.blocks[level.untimedBeforeClip].begin() + 4));
    QuakeClientState atStart;
    for (std::size_t i = 0; i < level.blocks.size() && level.levelTimes[i] < 5; ++i)
        ASSERT_TRUE(readBlock(level.blocks[i], atStart));
    QuakeClientState played;
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(readBlock(clip[i], played));
    EXPECT_FALSE(played.timeRead); // the state block holds no svc_time
    expectSameClipState(played, atStart);

    // The values the fixture set, so that the comparison above is not of two empty states.
    EXPECT_EQ(played.lightStyles[0], "zz");
    EXPECT_EQ(played.lightStyles[5], "abc");
    EXPECT_EQ(played.stats[q1::STAT_MONSTERS], 9); // set to 7, then two more killed
    EXPECT_EQ(played.stats[q1::STAT_SECRETS], 1);
    EXPECT_EQ(played.stats[q1::STAT_TOTALMONSTERS], 10);
    EXPECT_EQ(played.players[0], (QuakePlayerSlot{"alice2", 4, 0x4d}));
    EXPECT_EQ(played.players[1], (QuakePlayerSlot{"bob", -2, 0x12}));
    EXPECT_EQ(played.cdTrack, 5);
    EXPECT_EQ(played.loopTrack, 6);
    EXPECT_EQ(played.viewEntity, 2);
}

TEST(QuakeClip, TheBlocksOfTheRangeAreTheLevelsOwn) {
    const ClipLevel level = makeClipLevel();
    struct Case {
        const char *option;
        double from;
        double to; // below 0: to the level's end
    };
    const Case cases[] = {
        {"-c0-2", 0, 2},           // from the level's first frame: no state block
        {"-c2-3.5", 2, 3.5},       // both ends on blocks
        {"-c2.25-4.7", 2.25, 4.7}, // both ends between blocks; the untimed block at 4.5 is in
        {"-c0:09.5-", 9.5, -1},    // the last block alone
        {"-c-1", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        ScopedWorkDir dir;
        level.recording.save("recording.dem");
        const auto run = testing_support::runMapcarve({"-q", c.option, "recording.dem"});
        EXPECT_EQ(run.exitCode, 0);
        const Bytes file = readBytes("e1m1.dem");
        const std::vector<Bytes> clip = blocksOf(file);
        std::vector<Bytes> expected = {level.blocks[0], level.blocks[1]};
        const bool stateBlock = c.from > 0;
        for (std::size_t i = 2; i < level.blocks.size(); ++i)
            if (level.levelTimes[i] >= c.from && (c.to < 0 || level.levelTimes[i] <= c.to))
                expected.push_back(level.blocks[i]);
        ASSERT_EQ(clip.size(), expected.size() + (stateBlock ? 1 : 0));
        std::vector<Bytes> written = clip;
        if (stateBlock) written.erase(written.begin() + 2);
        EXPECT_EQ(written, expected);
        // Nothing stands behind the blocks, and -l tells the size the run wrote.
        std::size_t bytes = firstLineBytes;
        for (const Bytes &block : clip) bytes += block.size();
        EXPECT_EQ(file.size(), bytes);
        const auto list = testing_support::runMapcarve({"-l", c.option, "recording.dem"});
        char column[32];
        std::snprintf(column, sizeof column, " %zu ", bytes);
        EXPECT_NE(list.output.find(column), std::string::npos) << list.output;
    }
}

TEST(QuakeClip, ACutThatCutsNothingWritesTheLevelFilesAsTheyAre) {
    // Two levels, the second cut off inside its last block.
    q1::Recording recording = q1::buildRecording({q1::Level{}, q1::Level{}});
    const ClipLevel level = makeClipLevel();
    recording.raw(level.recording.bytes());
    Bytes bytes = recording.bytes();
    bytes.resize(bytes.size() - 5);
    ScopedWorkDir dir;
    testing_support::writeBytes("recording.dem", bytes);
    fs::create_directory("whole");
    fs::create_directory("clip");
    fs::current_path("whole");
    const auto whole = testing_support::runMapcarve({"../recording.dem"});
    fs::current_path("../clip");
    const auto clip = testing_support::runMapcarve({"-c0-", "../recording.dem"});
    fs::current_path("..");
    EXPECT_EQ(clip.exitCode, whole.exitCode);
    EXPECT_EQ(clip.output, whole.output);
    const std::vector<std::string> names = testing_support::filesIn("whole");
    EXPECT_EQ(names, (std::vector<std::string>{"e1m1.dem", "e1m1_1.dem", "e1m1_2.dem"}));
    EXPECT_EQ(testing_support::filesIn("clip"), names);
    for (const std::string &name : names) EXPECT_EQ(readBytes("clip/" + name), readBytes("whole/" + name)) << name;
}

TEST(QuakeClip, ALevelThatEndsBeforeTheClipsStartIsNotWritten) {
    // A short level (level time 0 to 0.3) and a long one, both of e1m1.
    q1::Recording recording;
    q1::appendLevel(recording, "short", "e1m1", 4);
    recording.raw(makeClipLevel().recording.bytes());
    ScopedWorkDir dir;
    recording.save("recording.dem");
    const std::string line = "Level at offset 3 ends at 0:00:00.30 of level time, before the clip's start at "
                             "0:00:05.00: not written.\n";
    const auto run = testing_support::runMapcarve({"-c5-", "recording.dem"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    // The long level takes the map's first name: the short one took none.
    EXPECT_EQ(filesHere(), (std::vector<std::string>{"e1m1.dem", "recording.dem"}));
    EXPECT_EQ(blocksOf(readBytes("e1m1.dem")).size(), 2 + 1 + 11u);

    fs::remove("e1m1.dem");
    const auto list = testing_support::runMapcarve({"-l", "-c5-", "recording.dem"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.output.find(line), std::string::npos) << list.output;
    EXPECT_EQ(filesHere(), (std::vector<std::string>{"recording.dem"}));
}

// Each level of the real recordings clipped at its middle: every block of the clip reads cleanly,
// the state block sets what the level had there, and the blocks from there on are the level's.
TEST(QuakeClip, RealRecordingsClippedAtEachLevelsMiddlePlayFromTheirFirstByte) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    int clipped = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".dem") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ScopedWorkDir dir;
        fs::create_directory("levels");
        fs::current_path("levels");
        testing_support::runMapcarve({"-q", entry.path().string()});
        fs::current_path("..");
        const auto list = testing_support::runMapcarve({"-l", "--json", entry.path().string()});
        // The level files in the order of their levels: the list names them.
        std::vector<std::string> names;
        for (std::size_t at = 0; (at = list.output.find("\"file\":\"", at)) != std::string::npos;) {
            at += 8;
            names.push_back(list.output.substr(at, list.output.find('"', at) - at));
        }
        ASSERT_FALSE(names.empty()) << list.output;
        for (std::size_t n = 0; n < names.size(); ++n) {
            SCOPED_TRACE(names[n]);
            const std::vector<Bytes> blocks = blocksOf(readBytes(fs::path("levels") / names[n]));
            // Each block's level time, as the reader gives it.
            QuakeClientState state;
            std::vector<double> times;
            for (const Bytes &block : blocks) {
                readBlock(block, state);
                times.push_back(state.timeRead ? double(state.lastTime) - double(state.firstTime) : -1);
            }
            const double middle = times.back() / 2;
            char option[64];
            std::snprintf(option, sizeof option, "-c%.3f-", middle);
            fs::create_directory("clip" + std::to_string(n));
            fs::current_path("clip" + std::to_string(n));
            const auto run =
                testing_support::runMapcarve({"-q", "-L" + std::to_string(n + 1), option, entry.path().string()});
            const std::vector<std::string> written = filesHere();
            fs::current_path("..");
            EXPECT_EQ(run.exitCode, 0) << run.output;
            ASSERT_EQ(written, std::vector<std::string>{names[n]});
            const std::vector<Bytes> clip = blocksOf(readBytes(fs::path("clip" + std::to_string(n)) / names[n]));

            std::size_t first = 0; // the clip's first block of play in the level
            const double from = std::stod(option + 2);
            while (first < blocks.size() && (times[first] < 0 || times[first] < from)) ++first;
            std::size_t signOn = 0;
            while (times[signOn] < 0) ++signOn;
            ASSERT_EQ(clip.size(), signOn + 1 + (blocks.size() - first));
            QuakeClientState atStart;
            for (std::size_t i = 0; i < first; ++i) readBlock(blocks[i], atStart);
            QuakeClientState played;
            for (std::size_t i = 0; i < clip.size(); ++i) {
                EXPECT_TRUE(readBlock(clip[i], played)) << "block " << i;
                if (i < signOn) {
                    EXPECT_EQ(clip[i], blocks[i]);
                } else if (i == signOn) {
                    expectSameClipState(played, atStart);
                } else {
                    EXPECT_EQ(clip[i], blocks[first + i - signOn - 1]) << "block " << i;
                }
            }
            std::printf("%s level %zu: %s of %.2f s holds %zu of %zu blocks\n",
                        entry.path().filename().string().c_str(), n + 1, option, times.back(), clip.size(),
                        blocks.size());
            ++clipped;
        }
    }
    if (clipped == 0) GTEST_SKIP() << "no Quake recording in the recordings folder";
}

} // namespace
