// Playback effects of the Quake II rewriter: layout kinds, pause cuts, early scoreboards, the level
// clock of "-t" and the slow-motion repeats of "-s<n>", checked on the files a real run writes.
#include "quake2/effects.h"
#include "tests/quake2_demo_writer.h"
#include "quake2/protocol.h"
#include "tests/quake2_reader.h"
#include "tests/quake2_state_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using q2::Block;
using q2::Bytes;
using q2::Recording;
using testing_support::ScopedWorkDir;

// The recording lies in a folder of its own, so that runAndRead's listing of the working folder
// can demand the output file and nothing else.
const std::string inputPath = "in/rec.dm2";
// These 23 characters stand before the time in a clock layout; clocks() finds a clock by this
// prefix and cuts the 7 characters of "0:00:02" out behind it.
const std::string clockProgram = "xr -60 yb -10 string2 \"";

// Runs the tool on the recording and reads the one level file it must write.
q2read::Demo runAndRead(const Recording &recording, std::vector<std::string> options) {
    std::filesystem::create_directories("in");
    recording.save(inputPath);
    options.push_back(inputPath);
    const auto result = testing_support::runMapcarve(options);
    EXPECT_EQ(result.exitCode, 0);
    // The name comes from the map that levelStart() sets, so a recording built without it would
    // fail here.
    EXPECT_EQ(testing_support::filesHere(), std::vector<std::string>{"base1.dm2"});
    const q2read::Demo demo = q2read::readDemo(testing_support::readBytes("base1.dm2"));
    EXPECT_TRUE(demo.ok()) << demo.error;
    // Checked on each run made through here, so blocks grown by a clock are held to the limit as
    // well.
    EXPECT_LE(demo.longestBlock(), 1400u);
    return demo;
}

// A game frame whose block length depends on its number, so that no run of frames looks frozen.
Block frameBlock(std::int32_t n) {
    Block block;
    block.gameFrame(n, n - 1);
    // Neighbouring frames differ in length this way: frames 4, 5 and 6 get 1, 2 and 0 nops. A run
    // of equal lengths would be cut as frozen and spoil the frame lists the tests expect.
    for (int j = 0; j < n % 3; ++j) block.nop();
    return block;
}

// The opening block holds no frame. It is blocks[0] of what is read back, so without repeats or
// extra blocks frame n is found at blocks[n].
Recording levelStart() {
    Recording recording;
    recording.block(Block().serverData("One").mapConfigString("base1.bsp"));
    return recording;
}

// The filler takes characters 0 to 17, which puts the word at 18, where the classifier looks for
// it. A caller may add one more character, to 24, before the layout counts as a long pause.
std::string shortPause(const char *word = "pause") { return std::string(18, 'x') + word; } // 23 characters
// The two letters behind the word make the text one character longer than the longest short pause
// layout.
std::string longPause() { return std::string(18, 'y') + "pause" + "zz"; }                  // 25 characters
const std::string scoreboard = "client 0 0 0 0 0 0 0 0 0 0";                               // 26, no pause

// The server frame of each block that holds one, in file order (a repeat repeats it).
std::vector<std::int32_t> blockFrames(const q2read::Demo &demo) {
    // Blocks without svc_frame, such as the level's first one or a lone print, leave no entry, so
    // these positions can lag behind those in demo.blocks.
    std::vector<std::int32_t> frames;
    for (const auto &block : demo.blocks)
        if (const auto *frame = block.find(20)) frames.push_back(frame->serverFrame);
    return frames;
}

// Both ends are included: range(21, 25) holds five numbers.
std::vector<std::int32_t> range(std::int32_t first, std::int32_t last) {
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

// The first list is taken by value because it is extended and handed back.
std::vector<std::int32_t> join(std::vector<std::int32_t> a, const std::vector<std::int32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The clock texts of the file, in order, with the server frame of the block that carries each
// (0 for a block without svc_frame).
std::vector<std::pair<std::int32_t, std::string>> clocks(const q2read::Demo &demo) {
    // Matching the prefix at position 0 keeps scoreboards and pause layouts out, though they are
    // svc_layout messages too.
    std::vector<std::pair<std::int32_t, std::string>> found;
    for (const auto &block : demo.blocks)
        for (const auto &m : block.messages)
            if (m.command == 4 && m.text.rfind(clockProgram, 0) == 0)
                found.emplace_back(block.find(20) ? block.find(20)->serverFrame : 0,
                                   m.text.substr(clockProgram.size(), 7));
    return found;
}

// With repeats in the file this finds the first block of the frame, which is the written one. The
// reference points into the demo, which must outlive it.
const q2read::Block &blockOfFrame(const q2read::Demo &demo, std::int32_t frame) {
    for (const auto &block : demo.blocks)
        if (const auto *m = block.find(20); m && m->serverFrame == frame) return block;
    // A static empty block gives the caller something valid to look at after the failure is noted;
    // an ASSERT cannot be used in a function that returns a value.
    static const q2read::Block none;
    ADD_FAILURE() << "no block of frame " << frame;
    return none;
}

} // namespace

// The pause word is tested before the scoreboard's "client": a text that has both is a pause.
// Lengths 23 and 24 make a short pause, 25 and up a long one, and a scoreboard needs more than 22
// characters.
TEST(Quake2Effects, LayoutsAreSortedByLengthAndThePauseWordAtCharacter18) {
    const struct {
        std::string text;
        LayoutKind kind;
    } cases[] = {
        {std::string(17, 'x') + "pause", LayoutKind::other},          // 22 characters
        {shortPause(), LayoutKind::shortPause},                       // 23
        {shortPause("PaUsE"), LayoutKind::shortPause},                // any case
        {shortPause() + "!", LayoutKind::shortPause},                 // 24
        {shortPause() + "!!", LayoutKind::longPause},                 // 25
        {shortPause() + std::string(40, ' '), LayoutKind::longPause}, // longer still
        {std::string(17, 'x') + "pause!", LayoutKind::other},         // 23, pause at 17
        {"client" + std::string(12, ' ') + "pause", LayoutKind::shortPause},
        {"client" + std::string(12, ' ') + "PAUSE" + "??", LayoutKind::longPause},
        {"CLIENT 0 0 0 0 0 0 0 0 0", LayoutKind::scoreboard}, // 24
        {"client 0 0 0 0 0 0 0 0", LayoutKind::other},        // 22
        {"xclient 0 0 0 0 0 0 0 0 0", LayoutKind::other},
    };
    for (const auto &c : cases) {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(c.text.data());
        // The text goes in as a pointer and a length, so its end is told by the count and not by a
        // zero byte.
        EXPECT_EQ(classifyLayout({bytes, c.text.size()}), c.kind) << '"' << c.text << '"';
    }
}

// Tenths are dropped, not rounded: 599 frames are 59.9 seconds and read 0:00:59. The hour has one
// character, so 360000 frames, ten hours, show the character after '9', a colon, and the text
// keeps its length.
TEST(Quake2Effects, LevelTimeIsHoursMinutesAndSecondsOfTenthSecondFrames) {
    const struct {
        std::int32_t frames;
        std::string text;
    } cases[] = {
        {0, "0:00:00"},     {9, "0:00:00"},      {20, "0:00:02"},
        {599, "0:00:59"},   {600, "0:01:00"},    {35999, "0:59:59"},
        {36000, "1:00:00"}, {324000, "9:00:00"}, {360000, std::string(1, static_cast<char>('0' + 10)) + ":00:00"}};
    for (const auto &c : cases) {
        char text[8];
        // The filler makes a byte that was never written show up, the closing zero included, since
        // all eight bytes are compared.
        std::fill(std::begin(text), std::end(text), '#');
        formatLevelTime(text, c.frames);
        EXPECT_EQ(std::string(text, 8), c.text + '\0') << c.frames;
    }
}

// The layout at frame 6 starts the cut and the one at frame 10 restarts the count, so 10 + 11 = 21
// is the first frame written again. Counted from frame 6 alone, frame 17 would already be back.
TEST(Quake2Effects, APauseIsCutUpToTheEleventhFrameAfterTheLastShortPauseLayout) {
    for (const bool clock : {false, true}) {
        SCOPED_TRACE(clock ? "-t" : "no options");
        ScopedWorkDir dir;
        Recording recording = levelStart();
        for (int n = 1; n <= 25; ++n) {
            Block block = frameBlock(n);
            if (n == 6) block.layout(shortPause());
            if (n == 10) block.layout(shortPause("PAUSE") + "."); // starts the count again
            recording.block(block);
            // This block has no frame of its own; it falls inside the pause and has to go with it.
            if (n == 8) recording.block(Block().print(1, "said while paused"));
        }
        const q2read::Demo demo =
            runAndRead(recording, clock ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        EXPECT_EQ(blockFrames(demo), join(range(1, 5), range(21, 25)));
        EXPECT_TRUE(demo.all(10).empty());
        // Paused frames are left out of the level time: frame 25 is the tenth level frame.
        const auto expected = clock ? std::vector<std::pair<std::int32_t, std::string>>{{25, "0:00:01"}}
                                    : std::vector<std::pair<std::int32_t, std::string>>{};
        EXPECT_EQ(clocks(demo), expected);
    }
}

// Without "-t" the pause of frame 6 runs its full count and frame 17 is the first one back. With
// it, the zero stat in frame 8 ends the pause at once, and frame 8 itself is written.
TEST(Quake2Effects, UnderTheClockOptionALayoutsStatOfZeroEndsAPause) {
    for (const bool clock : {false, true}) {
        SCOPED_TRACE(clock ? "-t" : "no options");
        ScopedWorkDir dir;
        Recording recording = levelStart();
        for (int n = 1; n <= 20; ++n) {
            if (n == 8) {
                // Only the first byte of the stat is looked at: 0x0100 counts as 0.
                recording.block(Block().frame(8, 7).playerInfo(0x0002, 1u << 13, {0x0100}).packetEntities({{0x3, 1}}));
                continue;
            }
            Block block = frameBlock(n);
            if (n == 6) block.layout(shortPause());
            recording.block(block);
        }
        const q2read::Demo demo =
            runAndRead(recording, clock ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        EXPECT_EQ(blockFrames(demo), clock ? join(range(1, 5), range(8, 20)) : join(range(1, 5), range(17, 20)));
        if (clock) {
            // The low byte is set to 1 and the high byte stays as it came: 0x0100 becomes 0x0101.
            EXPECT_EQ(blockOfFrame(demo, 8).find(17)->layoutsStat, 0x0101);
        }
    }
}

// The border is frame 1200: a scoreboard in frame 1199 is taken out of its block, one in frame
// 1200 stays. The recording runs on to 1215 so that a clock still going would show at frame 1210.
TEST(Quake2Effects, EarlyScoreboardsAreLeftOutAndALateOneEndsTheClock) {
    for (const bool clock : {false, true}) {
        SCOPED_TRACE(clock ? "-t" : "no options");
        ScopedWorkDir dir;
        Recording recording = levelStart();
        std::size_t block1199 = 0;
        for (int n = 1; n <= 1215; ++n) {
            Block block = frameBlock(n);
            if (n == 1199 || n == 1200) block.layout(scoreboard);
            // Taken with the scoreboard still inside, to measure below what its removal takes
            // away.
            if (n == 1199) block1199 = block.size();
            recording.block(block);
        }
        const q2read::Demo demo =
            runAndRead(recording, clock ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        EXPECT_EQ(blockFrames(demo), range(1, 1215));
        const q2read::Block &early = blockOfFrame(demo, 1199);
        EXPECT_EQ(early.count(4), 0u);
        // The message goes whole: its command byte, the text and the closing zero, 28 bytes here.
        // Nothing is put in its place, under "-t" either.
        EXPECT_EQ(early.data.size(), block1199 - scoreboard.size() - 2);
        const q2read::Block &late = blockOfFrame(demo, 1200);
        ASSERT_EQ(late.count(4), 1u);
        EXPECT_EQ(late.find(4)->text, scoreboard);
        const auto shown = clocks(demo);
        if (clock) {
            ASSERT_FALSE(shown.empty());
            // 1190 frames are 119 seconds. The next clock would be due in frame 1200, where the
            // scoreboard takes over.
            EXPECT_EQ(shown.back(), (std::pair<std::int32_t, std::string>{1190, "0:01:59"}));
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
}

// Clocks are due at level frames that are multiples of ten, but none is visible before frame 11. A
// long pause layout before then moves that to eleven frames after itself: from frame 5 to 16,
// still in time for 20, but from frame 10 to 21, which misses it.
TEST(Quake2Effects, TheClockAppearsAtLevelFrame20AndALongPauseLayoutDelaysItOnlyBeforeThen) {
    using Shown = std::vector<std::pair<std::int32_t, std::string>>;
    const struct {
        int longPauseAt; // 0: none
        Shown shown;
    } cases[] = {
        {0, {{20, "0:00:02"}, {0, "0:00:02"}, {30, "0:00:03"}}},
        {5, {{20, "0:00:02"}, {0, "0:00:02"}, {30, "0:00:03"}}},
        {10, {{30, "0:00:03"}}},                                  // visible only from frame 21
        {15, {{20, "0:00:02"}, {0, "0:00:02"}, {30, "0:00:03"}}}, // visible since frame 11 already
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.longPauseAt);
        ScopedWorkDir dir;
        Recording recording = levelStart();
        for (int n = 1; n <= 35; ++n) {
            Block block = frameBlock(n);
            if (n == c.longPauseAt) block.layout(longPause());
            recording.block(block);
            // A block without a frame does not advance the level time, so the clock of frame 20 is
            // written again here; clocks() lists it under frame 0.
            if (n == 20) recording.block(Block().print(1, "same level time"));
        }
        const q2read::Demo demo = runAndRead(recording, {"-t"});
        EXPECT_EQ(blockFrames(demo), range(1, 35)); // a long pause layout pauses nothing
        EXPECT_EQ(clocks(demo), c.shown);
        if (c.longPauseAt != 0) continue;
        // The clock layout is the block's last message, 34 bytes exactly.
        const std::string text = "\x04xr -60 yb -10 string2 \"0:00:02\" ";
        Bytes expected(text.begin(), text.end());
        // The zero is added by hand because a string built from the literal would stop at it. The
        // sum is 1 command byte, 23 of prefix, 7 of time, a quote, a space and this zero.
        expected.push_back(0);
        const Bytes &data = blockOfFrame(demo, 20).data;
        ASSERT_GE(data.size(), 34u);
        EXPECT_EQ(Bytes(data.end() - 34, data.end()), expected);
    }
}

// A block is repeated when svc_frame is followed by full packet entities. Frames 2 and 3 each
// break that and appear once even under "-s2"; zero and negative counts repeat nothing.
TEST(Quake2Effects, SlowMotionRepeatsTheFramePartOfEveryWrittenBlock) {
    const struct {
        const char *option;
        std::vector<std::int32_t> frames;
    } cases[] = {
        {"-s2", {1, 1, 1, 2, 3, 4, 4, 4, 16, 16, 16}},
        {"-s0", {1, 2, 3, 4, 16}},
        {"-s-3", {1, 2, 3, 4, 16}},
        {nullptr, {1, 2, 3, 4, 16}},
    };
    const auto part = [](std::int32_t n) {
        return Block().frame(n, n - 1).stuffText("cmd x\n").playerInfo(0x0002, 0).packetEntities({{0x3, 1}});
    };
    Recording recording = levelStart();
    // The print and the nop lie outside the frame part, so the repeats of this block must come out
    // without them.
    recording.block(Block().print(1, "before").raw(part(1).data()).nop());
    recording.block(Block().packetEntities({{0x3, 1}}).frame(2, 1).playerInfo(0x0002, 0));       // entities first
    recording.block(Block().frame(3, 2).playerInfo(0x0002, 0).packetEntities({{0x3, 1}}, true)); // delta only
    recording.block(Block(part(4)).print(1, "after"));
    // The pause starts here and ends at 5 + 11 = 16, the next frame to be written and repeated.
    recording.block(frameBlock(5).layout(shortPause())); // cut, and so are its repeats
    for (int n = 6; n <= 15; ++n) recording.block(frameBlock(n));
    recording.block(frameBlock(16));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option ? c.option : "no option");
        ScopedWorkDir dir;
        const q2read::Demo demo =
            runAndRead(recording, c.option ? std::vector<std::string>{c.option} : std::vector<std::string>{});
        EXPECT_EQ(blockFrames(demo), c.frames);
        // Of the cases, "-s2" alone has frame 1 in second place; the others have no repeats to
        // compare.
        if (c.frames.size() < 4 || c.frames[1] != 1) continue;
        // A repeat is the input from svc_frame through svc_packetentities, "cmd" command and all.
        for (const std::size_t at : {2u, 3u, 7u, 8u}) {
            // The first block holds no frame, so block 2 matches entry 1 of the list. Blocks 2 and
            // 3 repeat block 1, and blocks 7 and 8 repeat block 6.
            const std::int32_t frame = c.frames[at - 1];
            EXPECT_EQ(demo.blocks[at].data, part(frame).data()) << "block " << at;
            EXPECT_LE(demo.blocks[at].data.size(), demo.blocks[at == 2 || at == 3 ? 1 : 6].data.size());
        }
    }
}

TEST(Quake2Effects, RepeatsUnderTheClockOptionCarryTheLayoutsStatButNotTheClockLayout) {
    ScopedWorkDir dir;
    Recording recording = levelStart();
    for (int n = 1; n <= 20; ++n) {
        if (n == 20) {
            recording.block(Block().frame(20, 19).playerInfo(0x0002, 1u << 13, {0}).packetEntities({{0x3, 1}}));
            continue;
        }
        recording.block(frameBlock(n));
    }
    const q2read::Demo demo = runAndRead(recording, {"-t", "-s1"});
    std::vector<std::int32_t> everyFrameTwice;
    for (std::int32_t n = 1; n <= 20; ++n) everyFrameTwice.insert(everyFrameTwice.end(), {n, n});
    EXPECT_EQ(blockFrames(demo), everyFrameTwice);
    // Frame 1: the layouts stat announced in the written block and in its repeat, which the
    // client reads after it, so that the frames after it keep the stat on.
    for (const std::size_t at : {1u, 2u}) {
        const q2read::Message &added = *demo.blocks[at].find(17);
        EXPECT_EQ(added.statMask, 1u << 13) << "block " << at;
        EXPECT_EQ(added.layoutsStat, 1) << "block " << at;
    }
    EXPECT_EQ(demo.blocks[2].count(4), 0u);
    // Frame 20: the clock in the written block only; the stat set to 1 in both.
    const q2read::Block &written = demo.blocks[demo.blocks.size() - 2];
    const q2read::Block &repeat = demo.blocks.back();
    EXPECT_EQ(written.messages.back().command, 4);
    EXPECT_EQ(written.find(17)->layoutsStat, 1);
    EXPECT_EQ(repeat.count(4), 0u);
    EXPECT_EQ(repeat.find(17)->layoutsStat, 1);
    EXPECT_EQ(repeat.data.size() + 34, written.data.size());
}

// The frames a client reads with the layouts stat off, counted from the first it reads with the
// stat on: under "-t" none, since the clock is drawn only while the stat is on.
std::size_t framesWithTheLayoutsStatOffAfterItWasOn(const q2read::Demo &demo) {
    const q2state::Reading reading = q2state::readStates(demo);
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.unusableFrames, std::vector<std::string>{});
    const auto on = [](const q2state::Frame &frame) { return frame.player.stats[STAT_LAYOUTS] != 0; };
    const auto first = std::find_if(reading.frames.begin(), reading.frames.end(), on);
    EXPECT_NE(first, reading.frames.end()) << "the layouts stat is never on";
    return static_cast<std::size_t>(std::count_if(first, reading.frames.end(), std::not_fn(on)));
}

TEST(Quake2Effects, UnderTheClockOptionTheLayoutsStatStaysOnThroughSlowMotionRepeats) {
    // Frames without stats: the first one's written copy announces the layouts stat, and every
    // repeat of it, read after it under the same frame number, must announce it too, or the
    // frames built on it read the stat as off and the clock is not drawn again in the level.
    Recording recording = levelStart();
    for (int n = 1; n <= 40; ++n) recording.block(frameBlock(n));
    // The same where the first frame has a stat and the second, the first without, comes in a
    // pause that is cut: the stat is announced in the first frame written after the pause.
    Recording pausedAtFirst = levelStart();
    pausedAtFirst.block(Block().frame(1, -1).playerInfo(0x0002, 1u << 1, {5}).packetEntities({{0x3, 1}}));
    for (int n = 2; n <= 40; ++n) {
        Block block = frameBlock(n);
        if (n == 2) block.layout(shortPause());
        pausedAtFirst.block(block);
    }
    const std::vector<std::vector<std::string>> optionSets = {
        {"-t"}, {"-t", "-s1"}, {"-t", "-s2"}, {"-t", "-s3", "-c0:01-"}};
    for (const Recording *fixture : {&recording, &pausedAtFirst}) {
        for (const auto &options : optionSets) {
            SCOPED_TRACE(options.back() + (fixture == &recording ? "" : ", paused at the first frame without stats"));
            ScopedWorkDir dir;
            EXPECT_EQ(framesWithTheLayoutsStatOffAfterItWasOn(runAndRead(*fixture, options)), 0u);
        }
    }
    // The real recordings: their frames carry stats and the layouts stat rarely, so that
    // before, the clock was drawn in one frame of three, or one of a level, with "-t -s2".
    const std::filesystem::path folder = testing_support::recordingsFolder();
    if (folder.empty()) GTEST_SKIP() << "no real recordings here (../shared/recordings)";
    for (const char *name : {"libq2_test.dm2", "libq2_testduel.dm2"}) {
        if (!std::filesystem::exists(folder / name)) continue;
        for (const auto &options : {std::vector<std::string>{"-t", "-s2"}, std::vector<std::string>{"-t", "-s1"}}) {
            SCOPED_TRACE(std::string(name) + " " + options.back());
            ScopedWorkDir dir;
            std::vector<std::string> arguments = options;
            arguments.push_back((folder / name).string());
            ASSERT_EQ(testing_support::runMapcarve(arguments).exitCode, 0);
            for (const std::string &file : testing_support::filesHere()) {
                SCOPED_TRACE(file);
                const q2read::Demo demo = q2read::readDemo(testing_support::readBytes(file));
                EXPECT_EQ(framesWithTheLayoutsStatOffAfterItWasOn(demo), 0u);
            }
        }
    }
}

TEST(Quake2Effects, FramesOfAFrozenStretchCountInTheLevelTime) {
    ScopedWorkDir dir;
    // Frame 21 would get no nops, 21 being a multiple of 3, and be as long as the frozen ones; the
    // extra nop from there on sets it apart.
    Recording recording = levelStart();
    // Frames 6 to 20 in blocks of one length; the lengths around them differ from it.
    for (int n = 1; n <= 35; ++n)
        recording.block(n >= 6 && n <= 20 ? Block().gameFrame(n, n - 1) : n > 20 ? frameBlock(n).nop() : frameBlock(n));
    const q2read::Demo demo = runAndRead(recording, {"-t"});
    // The first eleven frames of the stretch, 6 to 16, are written and the other four are cut.
    EXPECT_EQ(blockFrames(demo), join(range(1, 16), range(21, 35)));
    // In the recording frame 21 builds on frame 20, which is gone, so it has to name the last
    // frame written before it. Unlike paused frames, the four cut ones still count; otherwise the
    // 30th level frame would be frame 34.
    EXPECT_EQ(blockOfFrame(demo, 21).find(20)->deltaFrame, 16);
    // Frame 20 stands in the cut stretch; frame 30 is the thirtieth level frame.
    EXPECT_EQ(clocks(demo), (std::vector<std::pair<std::int32_t, std::string>>{{30, "0:00:03"}}));
}
