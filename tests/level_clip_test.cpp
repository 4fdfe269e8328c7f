// Quake II clips ("-c"): a clip from the level's first frame is the level file cut at its end,
// byte for byte; one that starts later plays from its first byte, every frame of it held as the
// client of the uncut level file holds the same frame.
#include "quake2/protocol.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake2_reader.h"
#include "tests/quake2_state_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q2::Block;
using q2::Bytes;
using q2::Entity;
using testing_support::ScopedWorkDir;

constexpr std::uint32_t allMoreBits = U_MOREBITS1 | U_MOREBITS2 | U_MOREBITS3;
// A Quake II client refuses a demo block with more data than this.
constexpr std::size_t clientLimit = 1400;
const std::string shortPause = std::string(18, 'x') + "pause";

// A short level, then one of 64 frames: frames that delta from three back, an entity that comes
// and goes, events and old_origin, player skins and a status bar changed after the setup, an
// inventory and a layout shown with the layouts stat, a pause (frames 20 to 30) and a frozen
// stretch (from frame 39 blocks equal but for their frame numbers, frames 50 to 54 cut).
Bytes clipFixture() {
    q2::Recording recording;
    q2::appendLevel(recording, "short", "shortmap", 5, 1);
    recording.block(Block()
                        .serverData("clip")
                        .mapConfigString("clipmap")
                        .configString(5, std::string(150, 'b'))
                        .configString(CS_PLAYERSKINS, "alice\\male/grunt")
                        .spawnBaseline({U_MODEL | U_ORIGIN1 | U_ORIGIN2, 1, 0x10})
                        .spawnBaseline({U_MOREBITS1 | U_MODEL | U_ORIGIN3, 2, 0x12})
                        .spawnBaseline({allMoreBits | U_NUMBER16 | U_MODEL | U_SOLID, 300, 0x14})
                        .stuffText("set clipped 1\n"));
    for (std::int32_t i = 1; i <= 64; ++i) {
        const bool frozen = i >= 40 && i <= 54;
        // What the frames show: it stands still from frame 39 to frame 54.
        const auto shown = static_cast<std::uint8_t>(i >= 39 && i <= 54 ? 39 : i);
        Block block;
        if (i == 12) {
            block.configString(CS_PLAYERSKINS, "alice\\female/athena")
                .configString(CS_PLAYERSKINS + 1, "bob\\male/grunt")
                .configString(6, "short")
                .inventory()
                .layout("xv 0 yv 0 string shown");
        }
        if (i == 20) block.layout(shortPause);
        const std::int32_t delta = i == 1 ? -1 : (i % 4 == 0 && i > 4 ? i - 3 : i - 1);
        std::vector<Entity> entities = {{U_ORIGIN1 | U_ANGLE2, 1, shown}};
        if (!frozen && i % 5 == 0)
            entities.push_back({allMoreBits | U_OLDORIGIN | U_EVENT | U_ORIGIN2, 2, static_cast<std::uint8_t>(i)});
        if (i == 10) entities.push_back({U_MOREBITS1 | U_NUMBER16 | U_ANGLE1, 300, 0x41});
        if (i == 33) entities.push_back({U_REMOVE | U_MOREBITS1 | U_NUMBER16, 300, 0});
        // The layouts stat goes on at frame 12 and off from frame 35 on.
        const bool layoutsChange = i == 12 || (i >= 35 && i <= 38); // 36 deltas from 33
        block.frame(i, delta)
            .playerInfo(i == 1 ? 0x7FFF : PS_M_ORIGIN, (1u << 1) | (layoutsChange ? 1u << STAT_LAYOUTS : 0),
                        {static_cast<std::int16_t>(shown), static_cast<std::int16_t>(i == 12 ? 1 : 0)})
            .packetEntities(entities);
        for (std::int32_t n = 0; !frozen && n < i % 3; ++n) block.nop();
        if (!frozen && i % 7 == 0) block.sound(0);
        recording.block(block);
    }
    return recording.bytes();
}

q2read::Demo readLevelFile(const Bytes &bytes) { return q2read::readDemo(bytes); }

// The clock layouts of a file, in order.
std::vector<std::string> clockTexts(const q2read::Demo &demo) {
    std::vector<std::string> texts;
    for (const auto &m : demo.all(svc_layout))
        if (m.text.find("string2") != std::string::npos) texts.push_back(m.text);
    return texts;
}

// The config string array as the client reads it, slot by slot.
std::vector<std::string> slotViews(const std::vector<char> &strings) {
    std::vector<std::string> views;
    for (std::size_t i = 0; i < static_cast<std::size_t>(MAX_CONFIGSTRINGS); ++i) {
        const auto first = strings.begin() + static_cast<std::ptrdiff_t>(i * MAX_QPATH);
        views.emplace_back(first, std::find(first, strings.end(), '\0'));
    }
    return views;
}

// The clip plays from its first byte and holds, frame by frame, what the uncut level file holds
// from the clip's first frame on; returns the clip's first server frame.
int expectClipOfLevel(const Bytes &levelBytes, const Bytes &clipBytes, bool toLevelEnd) {
    const q2read::Demo level = readLevelFile(levelBytes);
    const q2read::Demo clip = readLevelFile(clipBytes);
    EXPECT_TRUE(level.ok()) << level.error;
    EXPECT_TRUE(clip.ok()) << clip.error;
    EXPECT_LE(clip.longestBlock(), clientLimit);
    EXPECT_EQ(q2read::firstUnusableDelta(clip), "");
    const q2state::Reading uncut = q2state::readStates(level);
    const q2state::Reading cut = q2state::readStates(clip);
    EXPECT_EQ(cut.error, "");
    if (cut.frames.empty()) {
        ADD_FAILURE() << "the clip holds no frame";
        return 0;
    }
    EXPECT_EQ(cut.frames.front().deltaFrame, -1);
    const auto at = std::find_if(uncut.frames.begin(), uncut.frames.end(), [&](const q2state::Frame &f) {
        return f.serverFrame == cut.frames.front().serverFrame;
    });
    if (at == uncut.frames.end()) {
        ADD_FAILURE() << "frame " << cut.frames.front().serverFrame << " is not in the level file";
        return 0;
    }
    const auto first = static_cast<std::size_t>(at - uncut.frames.begin());
    EXPECT_LE(cut.frames.size(), uncut.frames.size() - first);
    if (toLevelEnd) {
        EXPECT_EQ(cut.frames.size(), uncut.frames.size() - first);
    }
    for (std::size_t i = 0; i < cut.frames.size() && first + i < uncut.frames.size(); ++i) {
        q2state::Frame frame = cut.frames[i];
        const q2state::Frame &original = uncut.frames[first + i];
        EXPECT_TRUE(frame.valid) << "clip frame " << i;
        frame.deltaFrame = original.deltaFrame; // coded anew, it deltas from another frame
        if (frame == original) continue;
        ADD_FAILURE() << "clip frame " << i << ", server frame " << original.serverFrame << " differs";
        break;
    }
    // Config strings and baselines as the level file's client holds them.
    if (toLevelEnd) {
        EXPECT_EQ(slotViews(cut.configStrings), slotViews(uncut.configStrings));
        EXPECT_EQ(cut.baselines, uncut.baselines);
        const auto clocks = clockTexts(level);
        const auto clipClocks = clockTexts(clip);
        EXPECT_TRUE(std::equal(clipClocks.rbegin(), clipClocks.rend(), clocks.rbegin()))
            << "the clip's clock shows the level time";
    }
    return cut.frames.front().serverFrame;
}

Bytes runAndRead(const std::vector<std::string> &arguments, const std::string &file) {
    const auto result = testing_support::runMapcarve(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.errors, "");
    if (!fs::exists(file)) {
        ADD_FAILURE() << file << " not written: " << result.output;
        return {};
    }
    Bytes bytes = testing_support::readBytes(file);
    fs::remove(file);
    return bytes;
}

TEST(Quake2Clip, AClipFromTheLevelsFirstFrameIsTheLevelFileCutAtItsEnd) {
    ScopedWorkDir dir;
    q2::Recording recording;
    recording.raw(clipFixture());
    recording.save("in.dm2");
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-t"}, {"-s2"}, {"-t", "-s2"}}) {
        std::string trace;
        for (const auto &o : options) trace += o + " ";
        SCOPED_TRACE(trace);
        auto arguments = options;
        arguments.push_back("in.dm2");
        const Bytes level = runAndRead(arguments, "clipmap.dm2");
        for (const char *range : {"-c0-", "-c0-10:00", "-c-"}) {
            arguments = options;
            arguments.insert(arguments.begin(), range);
            arguments.push_back("in.dm2");
            EXPECT_EQ(runAndRead(arguments, "clipmap.dm2"), level) << range;
        }
        // Cut at 2.5 s: the level file up to the block of level frame 25, then the end marker.
        arguments = options;
        arguments.insert(arguments.begin(), "-c0-2.5");
        arguments.push_back("in.dm2");
        const Bytes cut = runAndRead(arguments, "clipmap.dm2");
        const q2read::Demo uncutDemo = readLevelFile(level);
        const q2read::Demo cutDemo = readLevelFile(cut);
        ASSERT_TRUE(cutDemo.ok()) << cutDemo.error;
        ASSERT_LT(cutDemo.blocks.size(), uncutDemo.blocks.size());
        const auto end = static_cast<std::size_t>(cutDemo.blocks.back().fileOffset + 4 + cutDemo.blocks.back().length);
        EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(end), level.begin()));
        const auto frames = cutDemo.all(svc_frame);
        // Frames 1 to 19 at 0 to 1.8 s, 20 to 30 paused, frames 31 to 37 at 1.9 to 2.5 s.
        EXPECT_EQ(frames.back().serverFrame, 37);
        EXPECT_EQ(expectClipOfLevel(level, cut, false), 1);
    }
}

TEST(Quake2Clip, AClipThatStartsLaterPlaysFromItsFirstByte) {
    ScopedWorkDir dir;
    q2::Recording recording;
    recording.raw(clipFixture());
    recording.save("in.dm2");
    // Level frames: server frames 1 to 19 at 0 to 1.8 s; 20 to 30 paused (30 ends the pause and
    // is written, at 1.8 s); 31 at 1.9 s; the frozen blocks of frames 50 to 54 (3.8 to 4.2 s)
    // cut; 64, the last, at 5.2 s.
    const struct {
        const char *range;
        int firstFrame;
    } cases[] = {
        {"-c0.7-", 8},    // frame 8 deltas from 5, frame 9 from 8 and 12 from 9
        {"-c1.5-", 16},   // frame 16 deltas from 13, before the clip
        {"-c1.3-", 14},   // skins, a status bar slot and the layout changed before the start
        {"-c1.9-", 31},   // right after the pause
        {"-c4.0-", 55},   // inside the frozen stretch: its first frame written after it
        {"-c5.2-", 64},   // the last frame
        {"-c0.7-2.5", 8}, // an end as well
    };
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-t", "-s2"}}) {
        auto arguments = options;
        arguments.push_back("in.dm2");
        const Bytes level = runAndRead(arguments, "clipmap.dm2");
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.range) + (options.empty() ? "" : " -t -s2"));
            arguments = options;
            arguments.insert(arguments.begin(), c.range);
            arguments.push_back("in.dm2");
            const Bytes clip = runAndRead(arguments, "clipmap.dm2");
            const bool toEnd = std::string(c.range).back() == '-';
            EXPECT_EQ(expectClipOfLevel(level, clip, toEnd), c.firstFrame);
            // Frame 16 deltas from 13 in the level file; in a clip from 14 on, from 15.
            if (c.firstFrame == 14)
                for (const auto &m : readLevelFile(clip).all(svc_frame))
                    if (m.serverFrame == 16) {
                        EXPECT_EQ(m.deltaFrame, 15);
                    }
            const q2read::Demo demo = readLevelFile(clip);
            ASSERT_FALSE(demo.blocks.empty());
            EXPECT_EQ(demo.blocks.front().messages.front().command, svc_serverdata);
            EXPECT_EQ(demo.all(svc_stufftext).size(), 1u);
            // Before the first frame: the inventory of frame 12 once it was sent, and its layout
            // while the layouts stat is on (frames 12 to 34; with -t, which turns it on, from 12).
            bool inventoryBefore = false;
            bool layoutBefore = false;
            for (const q2read::Block &block : demo.blocks) {
                const auto frame = std::find_if(block.messages.begin(), block.messages.end(),
                                                [](const q2read::Message &m) { return m.command == svc_frame; });
                for (auto m = block.messages.begin(); m != frame; ++m) {
                    inventoryBefore = inventoryBefore || m->command == svc_inventory;
                    layoutBefore = layoutBefore || (m->command == svc_layout && m->text == "xv 0 yv 0 string shown");
                }
                if (frame != block.messages.end()) break;
            }
            EXPECT_EQ(layoutBefore, c.firstFrame >= 12 && (c.firstFrame < 35 || !options.empty()));
            EXPECT_EQ(inventoryBefore, c.firstFrame >= 12);
        }
    }
}

// A level whose svc_serverdata stands behind another message of its block: the clip takes the
// whole svc_serverdata from where the restarted block holds it.
TEST(Quake2Clip, AClipOfALevelWhoseServerDataIsNotFirstInItsBlock) {
    ScopedWorkDir dir;
    q2::Recording recording;
    q2::appendLevel(recording, "Short", "shortmap.bsp", 5, 1);
    recording.block(Block().print(2, "hi").serverData("Clip").mapConfigString("clipmap.bsp"));
    for (std::int32_t frame = 1; frame <= 20; ++frame)
        recording.block(Block()
                            .frame(frame, frame == 1 ? -1 : frame - 1)
                            .playerInfo(PS_M_ORIGIN, 0, {})
                            .packetEntities({{U_ORIGIN1, 1, static_cast<std::uint8_t>(frame)}}));
    recording.save("in.dm2");
    const Bytes level = runAndRead({"in.dm2"}, "clipmap.dm2");
    const Bytes clip = runAndRead({"-c0.5-", "in.dm2"}, "clipmap.dm2");
    EXPECT_EQ(expectClipOfLevel(level, clip, true), 6);
    const q2read::Demo demo = readLevelFile(clip);
    ASSERT_FALSE(demo.blocks.empty());
    EXPECT_EQ(demo.blocks.front().messages.front().command, svc_serverdata);
}

TEST(Quake2Clip, ALevelThatEndsBeforeTheClipIsNotWritten) {
    ScopedWorkDir dir;
    q2::Recording recording;
    recording.raw(clipFixture());
    recording.save("in.dm2");
    auto result = testing_support::runMapcarve({"-c1-", "in.dm2"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("Level at offset 4 ends at 0:00:00.40 of level time, before the clip's start at "
                                 "0:00:01.00: not written.\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(testing_support::filesHere(), (std::vector<std::string>{"clipmap.dm2", "in.dm2"}));
    // Listed, the level has no file.
    result = testing_support::runMapcarve({"-l", "-c1-", "in.dm2"});
    EXPECT_NE(result.output.find("    1 -           shortmap "), std::string::npos) << result.output;
    // Its row counts the clip file's bytes, the end marker included.
    const auto row = result.output.find("    2 clipmap");
    ASSERT_NE(row, std::string::npos) << result.output;
    std::istringstream columns(result.output.substr(row));
    std::string level, file, map, offset, time;
    long long walked = 0, written = 0, bytes = 0;
    columns >> level >> file >> map >> offset >> time >> walked >> written >> bytes;
    EXPECT_EQ(bytes, static_cast<long long>(fs::file_size("clipmap.dm2")));
}

TEST(Quake2Clip, ClipsOfTheRealRecordingsAtTheirMiddle) {
    const fs::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no real recordings here";
    bool any = false;
    for (const char *name : {"libq2_test.dm2", "libq2_testduel.dm2"}) {
        if (!fs::exists(folder / name)) continue;
        any = true;
        SCOPED_TRACE(name);
        ScopedWorkDir dir;
        const std::string input = (folder / name).string();
        EXPECT_EQ(testing_support::runMapcarve({input}).exitCode, 0);
        const auto files = testing_support::filesHere();
        ASSERT_EQ(files.size(), 1u);
        const Bytes level = testing_support::readBytes(files[0]);
        fs::remove(files[0]);
        const q2read::Demo demo = readLevelFile(level);
        const auto frames = demo.all(svc_frame).size();
        // The middle, a few frames in, and the last frame, by level time (no pauses in them).
        for (const std::size_t frame : {frames / 2, std::size_t{3}, frames - 1}) {
            const std::string range = "-c" + std::to_string(frame / 10) + "." + std::to_string(frame % 10) + "-";
            SCOPED_TRACE(range);
            const Bytes clip = runAndRead({range, input}, files[0]);
            expectClipOfLevel(level, clip, true);
        }
    }
    if (!any) GTEST_SKIP() << "no Quake II recordings here";
}

} // namespace
