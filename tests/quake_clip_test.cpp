// Quake clips ("-c"): the sign-on blocks as they are, the block that sets the client's state at
// the clip's start (what the level's moments left with the client among it), the blocks of the
// range as they are, the cut that cuts nothing, and levels that end before the clip's start; on
// fixtures and on the real recordings.
#include "quake/quake_messages.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // What the level's moments left with the client.
    EXPECT_EQ(clip.completion, level.completion);
    EXPECT_EQ(clip.completionText, level.completionText);
    EXPECT_EQ(clip.completedTime, level.completedTime);
    EXPECT_EQ(clip.paused, level.paused);
    EXPECT_EQ(clip.spawns, level.spawns);
    EXPECT_EQ(clip.spawnEnds, level.spawnEnds);
    if (level.protocol == q1::PROTOCOL_NETQUAKE) return; // whose clients read no sky and no fog
    EXPECT_EQ(clip.skyboxSet, level.skyboxSet);
    EXPECT_EQ(clip.skybox, level.skybox);
    EXPECT_EQ(clip.fogSet, level.fogSet);
    EXPECT_EQ(clip.fog, level.fog);
}

// Each block's level time as the reader gives it; below 0 for the sign-on blocks.
std::vector<double> levelTimesOf(const std::vector<Bytes> &blocks) {
    QuakeClientState state;
    std::vector<double> times;
    for (const Bytes &block : blocks) {
        readBlock(block, state);
        times.push_back(state.timeRead ? double(state.lastTime) - double(state.firstTime) : -1);
    }
    return times;
}

// A clip from `from` of a level's blocks against the level: its sign-on blocks, then
// `stateBlocks` blocks, then the level's blocks from `from` on, every one of which reads
// cleanly; the state its blocks set before its first block of play is the level's there. Gives
// that state as the clip sets it.
QuakeClientState expectClipOfLevel(const std::vector<Bytes> &level, const std::vector<Bytes> &clip, double from,
                                   std::size_t stateBlocks = 1) {
    const std::vector<double> times = levelTimesOf(level);
    std::size_t signOn = 0;
    while (signOn < times.size() && times[signOn] < 0) ++signOn;
    std::size_t first = signOn; // the clip's first block of play in the level
    while (first < times.size() && times[first] < from) ++first;
    QuakeClientState atStart;
    for (std::size_t i = 0; i < first; ++i) readBlock(level[i], atStart);
    const std::size_t head = signOn + stateBlocks;
    EXPECT_EQ(clip.size(), head + (level.size() - first));
    QuakeClientState played;
    for (std::size_t i = 0; i < std::min(head, clip.size()); ++i) {
        EXPECT_TRUE(readBlock(clip[i], played)) << "block " << i;
        if (i < signOn) {
            EXPECT_EQ(clip[i], level[i]) << "block " << i;
        }
    }
    expectSameClipState(played, atStart);
    if (clip.size() >= head) {
        EXPECT_EQ(std::vector<Bytes>(clip.begin() + static_cast<std::ptrdiff_t>(head), clip.end()),
                  std::vector<Bytes>(level.begin() + static_cast<std::ptrdiff_t>(first), level.end()));
    }
    QuakeClientState after = played;
    for (std::size_t i = head; i < clip.size(); ++i) EXPECT_TRUE(readBlock(clip[i], after)) << "block " << i;
    return played;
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

// A level whose moments leave something with the client until something undoes it, in the given
// protocol: a cutscene as play begins, static entities, static sounds and baselines in the
// sign-on and after it, sky and fog set twice, a pause undone and set again, an intermission,
// then a finale. Its play starts at server time 10, a block each half second.
q1::Recording makeMomentsLevel(std::int32_t protocol) {
    using namespace q1;
    Level level;
    level.protocol = protocol;
    level.greeting = protocol == PROTOCOL_NETQUAKE ? Greeting::version : Greeting::fitzQuake;
    level.blocks = 0;
    const Coding coding = codingFor(protocol);
    const bool fitzQuake = protocol != PROTOCOL_NETQUAKE;
    Recording recording;
    recording.level(level);
    recording.block(Messages().codedAs(coding).spawnBaseline(1, 2).spawnStatic(3).signonNum(2));
    for (int i = 0; i < 20; ++i) {
        Messages messages = Messages().codedAs(coding);
        messages.time(10.0f + 0.5f * static_cast<float>(i)).entityUpdate(U_ORIGIN1, 1);
        if (i == 0) messages.signonNum(3).cutscene("the camera");
        if (i == 2) messages.spawnBaseline(40, 5).spawnStatic(6).spawnStaticSound(4).fog(30, 200);
        if (i == 4) messages.skybox("sky1").setPause(true);
        if (i == 5 && fitzQuake) messages.spawnBaseline2(41, B_LARGEMODEL).spawnStatic2(B_ALPHA).spawnStaticSound2(300);
        if (i == 6) messages.setPause(false).fog(60, 150).skybox("sky2");
        if (i == 8) messages.setPause(true);
        if (i == 12) messages.intermission();
        if (i == 16) messages.finale("the end");
        recording.block(messages, {0.0f, 1.5f * static_cast<float>(i), 0.0f});
    }
    return recording;
}

// Runs a clip of the recording from `from` and gives its level file's blocks.
std::vector<Bytes> clipBlocks(const q1::Recording &recording, double from, const std::string &fileName) {
    ScopedWorkDir dir;
    recording.save("recording.dem");
    char option[64];
    std::snprintf(option, sizeof option, "-c%.2f-", from);
    const auto run = testing_support::runMapcarve({"-q", option, "recording.dem"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return blocksOf(readBytes(fileName));
}

TEST(QuakeClip, TheStateBlockCarriesWhatTheLevelsMomentsLeftWithTheClient) {
    const q1::Recording recording = makeMomentsLevel(q1::PROTOCOL_FITZQUAKE);
    const std::vector<Bytes> level = blocksOf(recording.levelFile(0));
    struct Case {
        double from;
        std::uint8_t completion;
        const char *text;
        float completedTime;
        std::uint8_t paused;
        std::size_t spawns; // of the sign-on and after it
    };
    const Case cases[] = {
        {0.25, q1::svc_cutscene, "the camera", 10.0f, 0, 2}, // the cutscene the level began with
        {1.5, q1::svc_cutscene, "the camera", 10.0f, 0, 5},
        {2.25, q1::svc_cutscene, "the camera", 10.0f, 1, 5},
        {2.75, q1::svc_cutscene, "the camera", 10.0f, 1, 8},
        {3.5, q1::svc_cutscene, "the camera", 10.0f, 0, 8}, // the pause undone
        {5, q1::svc_cutscene, "the camera", 10.0f, 1, 8},
        {7, q1::svc_intermission, "", 16.0f, 1, 8}, // in the cutscene's place
        {9, q1::svc_finale, "the end", 18.0f, 1, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        const std::vector<Bytes> clip = clipBlocks(recording, c.from, "e1m1.dem");
        const QuakeClientState played = expectClipOfLevel(level, clip, c.from);
        // The values the fixture set, so that the comparison is not of two empty states.
        EXPECT_EQ(played.completion, c.completion);
        EXPECT_EQ(played.completionText, c.text);
        EXPECT_EQ(played.completedTime, c.completedTime);
        EXPECT_EQ(played.paused, c.paused);
        EXPECT_EQ(played.spawnEnds.size(), c.spawns);
        EXPECT_EQ(played.skybox, c.from < 2 ? "" : (c.from < 3 ? "sky1" : "sky2"));
        EXPECT_EQ(played.fog[0], c.from < 1 ? 0 : (c.from < 3 ? 30 : 60));
        if (c.from < 3 || clip.size() < 3) continue;
        // The fog is set at once, without the fade the level gave it.
        const Bytes &stateBlock = clip[2];
        const Bytes fog = Messages().fog(60, 0).data();
        EXPECT_NE(std::search(stateBlock.begin(), stateBlock.end(), fog.begin(), fog.end()), stateBlock.end());
    }
}

TEST(QuakeClip, TheStateBlockOfTheOriginalProtocolCarriesNoSkyAndNoFog) {
    const q1::Recording recording = makeMomentsLevel(q1::PROTOCOL_NETQUAKE);
    const std::vector<Bytes> clip = clipBlocks(recording, 9, "e1m1.dem");
    const QuakeClientState played = expectClipOfLevel(blocksOf(recording.levelFile(0)), clip, 9);
    EXPECT_FALSE(played.skyboxSet);
    EXPECT_FALSE(played.fogSet);
    EXPECT_EQ(played.completion, q1::svc_finale);
    EXPECT_EQ(played.paused, 1);
}

TEST(QuakeClip, AStateTooLongForOneBlockIsSpreadOverBlocksAClientReads) {
    using namespace q1;
    Level first;
    first.protocol = PROTOCOL_FITZQUAKE;
    first.greeting = Greeting::fitzQuake;
    first.blocks = 0;
    Recording recording;
    recording.level(first).block(Messages().signonNum(2));
    // 700 static entities of 14 bytes after the sign-on, 350 a block, then the intermission.
    for (int i = 0; i < 4; ++i) {
        Messages messages;
        messages.time(10.0f + static_cast<float>(i)).entityUpdate(U_ORIGIN1, 1);
        for (int n = 0; n < 350 && i < 2; ++n) messages.spawnStatic(static_cast<std::uint8_t>(n));
        if (i == 2) messages.intermission();
        recording.block(messages);
    }
    const std::vector<Bytes> clip = clipBlocks(recording, 2.5, "e1m1.dem");
    const QuakeClientState played = expectClipOfLevel(blocksOf(recording.levelFile(0)), clip, 2.5, 2);
    EXPECT_EQ(played.spawnEnds.size(), 700u);
    EXPECT_EQ(played.completion, svc_intermission);
    EXPECT_EQ(played.completedTime, 12.0f);
    for (std::size_t i = 2; i < 4 && i < clip.size(); ++i) EXPECT_LE(clip[i].size() - blockHeaderBytes, 8000u);
}

// The real recording whose first level ends with an intermission, clipped after it: the clip
// shows the completed screen with the time the level showed.
TEST(QuakeClip, ARealLevelClippedAfterItsIntermissionStartsInIt) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no recordings folder";
    const fs::path recording = folder / "librequake_MEDSR.dem";
    ASSERT_TRUE(fs::exists(recording));
    ScopedWorkDir dir;
    fs::create_directory("levels");
    fs::current_path("levels");
    testing_support::runMapcarve({"-q", "-L1", recording.string()});
    fs::current_path("..");
    const std::vector<Bytes> level = blocksOf(readBytes("levels/medusa.dem"));
    // The level time of the block with the intermission, and the level's end.
    QuakeClientState state;
    double intermission = -1;
    for (const Bytes &block : level) {
        readBlock(block, state);
        if (state.completion != 0 && intermission < 0) intermission = double(state.lastTime) - double(state.firstTime);
    }
    ASSERT_EQ(state.completion, q1::svc_intermission);
    const double from = (intermission + (double(state.lastTime) - double(state.firstTime))) / 2;
    char option[64];
    std::snprintf(option, sizeof option, "-c%.3f-", from);
    const auto run = testing_support::runMapcarve({"-q", "-L1", option, recording.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const QuakeClientState played = expectClipOfLevel(level, blocksOf(readBytes("medusa.dem")), std::stod(option + 2));
    EXPECT_EQ(played.completion, q1::svc_intermission);
    // Stamped by the svc_time before it: the sign-on blocks hold none.
    EXPECT_EQ(played.completedTime, state.completedTime);
    std::printf("librequake_MEDSR.dem level 1: intermission at %.3f s of level time, %s\n", intermission, option);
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
            const double middle = levelTimesOf(blocks).back() / 2;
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
            expectClipOfLevel(blocks, clip, std::stod(option + 2));
            std::printf("%s level %zu: %s of %.2f s holds %zu of %zu blocks\n",
                        entry.path().filename().string().c_str(), n + 1, option, 2 * middle, clip.size(),
                        blocks.size());
            ++clipped;
        }
    }
    if (clipped == 0) GTEST_SKIP() << "no Quake recording in the recordings folder";
}

} // namespace
