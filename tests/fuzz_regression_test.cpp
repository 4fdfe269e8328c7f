// Replays through the splitters every input kept in fuzz/regressions/ and a few hard cases built
// here, with each setting the fuzz targets try, and checks what the fuzz targets check after
// each run: every level reaches a file, Quake II level files are whole blocks within the
// client's limit, Quake level files hold "-1\n" and exactly their level's bytes.
#include "app/command_line.h"
#include "quake/quake_splitter.h"
#include "quake2/block_stream.h"
#include "tests/output_invariants.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

enum class Target { quake, quake2 };

#ifndef _WIN32 // each run reads its recording from memory through fmemopen
// The settings the fuzz targets take from their first byte.
Settings settingsFor(std::uint8_t optionByte) {
    static constexpr std::int32_t repeatCounts[8] = {0, 1, 2, 3, -1, 0, 2, -7};
    Settings settings;
    settings.levelClockEnabled = optionByte & 1;
    settings.slowMotionRepeats = repeatCounts[(optionByte >> 1) & 7];
    settings.inputs = {"no-such-input"};
    return settings;
}

std::vector<std::pair<std::string, Bytes>> filesIn(const fs::path &folder) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto &entry : fs::directory_iterator(folder)) {
        EXPECT_TRUE(fs::is_regular_file(entry.symlink_status())) << entry.path();
        files.emplace_back(entry.path().filename().string(), testing_support::readBytes(entry.path()));
    }
    return files;
}

// One run in a fresh directory, in the process, with the fuzz targets' checks.
void replay(Target target, std::uint8_t optionByte, Bytes recording) {
    SCOPED_TRACE("option byte " + std::to_string(optionByte));
    testing_support::ScopedWorkDir outer;
    const fs::path work = outer.path() / "work";
    fs::create_directory(work);
    fs::current_path(work);
    const Settings settings = settingsFor(optionByte);

    std::FILE *input =
        recording.empty() ? std::fopen("/dev/null", "rb") : fmemopen(recording.data(), recording.size(), "rb");
    ASSERT_NE(input, nullptr);
    const Bytes userFile = {'k', 'e', 'p', 't'};
    testing_support::writeBytes("demo.tmp", userFile); // a file of the user's, never touched
    SplitOutcome outcome;
    std::string printed;
    {
        RecordingInput recording(input); // closes the file
        Console console;
        console.hold();
        outcome = (target == Target::quake2 ? rewriteQuake2Demo(recording, settings, console)
                                            : splitQuakeDemo(recording, settings, console))
                      .outcome;
        printed = console.take();
    }
    fs::current_path(outer.path());
    // The checks are made against the bytes the splitter reads: gzip data is unpacked.
    const Bytes split = output_invariants::bytesSplitFrom(recording);

    // A Quake recording without a level greeting, or whose levels hold no frame, has nothing to
    // split (or is damaged).
    const bool noQuakeLevel = target == Target::quake && output_invariants::expectedQuakeLevelFiles(split).empty();
    if (target == Target::quake) {
        if (noQuakeLevel)
            EXPECT_EQ(outcome, SplitOutcome::nothingToSplit);
        else
            EXPECT_NE(outcome, SplitOutcome::levelNotWritten) << "nothing on disk can fail here";
    } else {
        EXPECT_NE(outcome, SplitOutcome::levelNotWritten);
        EXPECT_NE(outcome, SplitOutcome::writeFailed);
    }
    EXPECT_EQ(testing_support::readBytes(work / "demo.tmp"), userFile);
    fs::remove(work / "demo.tmp");
    std::vector<std::string> outside;
    for (const auto &entry : fs::directory_iterator(outer.path())) outside.push_back(entry.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"work"});

    const auto files = filesIn(work);
    const char *ending = target == Target::quake2 ? ".dm2" : ".dem";
    for (const auto &[name, bytes] : files) EXPECT_TRUE(name.ends_with(ending)) << name;
    EXPECT_EQ(output_invariants::checkLevelFilesIn(work, output_invariants::longestQuake2Block(split)), "");
    if (target == Target::quake2) {
        if (outcome == SplitOutcome::allLevelsWritten) {
            EXPECT_FALSE(files.empty());
        }
        std::vector<Bytes> written;
        for (const auto &file : files) written.push_back(file.second);
        EXPECT_EQ(output_invariants::checkQuake2LevelStarts(written), "");
        return;
    }
    // Each level kept has its bytes in a file of its own, in any order.
    std::vector<Bytes> written;
    for (const auto &file : files) written.push_back(file.second);
    EXPECT_EQ(output_invariants::checkQuakeLevelsWritten(split, printed, written), "");
}

// Every setting the fuzz targets reach: "-t" on and off, "-s" counts 0 to 3 and negative ones.
void replayWithEverySetting(Target target, const Bytes &recording) {
    for (std::uint8_t optionByte = 0; optionByte < 16; ++optionByte) replay(target, optionByte, recording);
}

struct KeptInput {
    std::string name;
    Target target;
    Bytes input; // option byte and recording
};

Bytes fromHex(const std::string &text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

std::vector<KeptInput> keptInputs() {
    const fs::path folder = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions";
    std::vector<KeptInput> inputs;
    if (!fs::is_directory(folder)) return inputs;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".hex") continue;
        std::ifstream file(entry.path());
        KeptInput kept{entry.path().filename().string(), Target::quake2, {}};
        std::string line, hex;
        bool haveTarget = false;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (!haveTarget) {
                kept.target = line.find("quake2") != std::string::npos ? Target::quake2 : Target::quake;
                haveTarget = true;
                continue;
            }
            hex += line;
        }
        kept.input = fromHex(hex);
        inputs.push_back(std::move(kept));
    }
    std::sort(inputs.begin(), inputs.end(), [](const KeptInput &a, const KeptInput &b) { return a.name < b.name; });
    return inputs;
}

TEST(FuzzRegression, KeptInputsReplayCleanly) {
    // An empty folder is the normal state: nothing has been found, so nothing is replayed.
    const std::vector<KeptInput> inputs = keptInputs();
    for (const KeptInput &kept : inputs) {
        SCOPED_TRACE(kept.name);
        ASSERT_FALSE(kept.input.empty());
        replay(kept.target, kept.input[0], Bytes(kept.input.begin() + 1, kept.input.end()));
    }
}

// Hard corners of the block limit, the level split and damaged ends, built from the writers.
TEST(FuzzRegression, Quake2CornersKeepTheInvariants) {
    std::vector<Bytes> recordings;

    // Blocks of exactly the client's limit, where neither the clock nor the layouts stat fits.
    q2::Recording atLimit;
    q2::appendLevel(atLimit, "Full", "full.bsp", 12);
    for (int i = 0; i < 3; ++i) {
        q2::Block full;
        full.gameFrame(20 + i, 19 + i).playerInfo(0, 0);
        while (full.size() < 1400) full.nop();
        atLimit.block(full);
    }
    recordings.push_back(atLimit.bytes());

    // A level split in the middle of a block, a server data message cut off by the block's end,
    // and a block longer than the recording that holds it.
    q2::Recording split;
    q2::appendLevel(split, "One", "one.bsp", 3);
    split.block(q2::Block().gameFrame(9, 8).serverData("Two").mapConfigString("two.bsp").gameFrame(1));
    split.block(q2::Block().nop().raw({12, 34, 0, 0, 0, 1}));
    split.length(500).raw({6, 6, 6, 6});
    recordings.push_back(split.bytes());

    // A long block copied unchanged, then a frozen stretch.
    q2::Recording longBlock;
    q2::appendLevel(longBlock, "Long", "long.bsp", 2);
    longBlock.block(q2::Block().raw(Bytes(70000, 6)));
    for (int i = 0; i < 14; ++i) longBlock.block(q2::Block().gameFrame(30 + i, 29 + i));
    recordings.push_back(longBlock.bytes());

    recordings.push_back({});
    recordings.push_back({0x01, 0x00});

    for (const Bytes &recording : recordings) {
        SCOPED_TRACE("recording of " + std::to_string(recording.size()) + " bytes");
        replayWithEverySetting(Target::quake2, recording);
    }
}

TEST(FuzzRegression, QuakeCornersKeepTheInvariants) {
    q1::Recording sameMaps;
    q1::appendLevel(sameMaps, "One", "start", 2);
    q1::appendLevel(sameMaps, "Again", "start", 2);
    q1::Level odd;
    odd.modelName = "maps/../up/and:away.bsp";
    sameMaps.level(odd);
    q1::Level shortModel;
    shortModel.modelName = "ma";
    sameMaps.level(shortModel);
    // A greeting cut off by the end of the recording, after the last level.
    sameMaps.raw({0x08, 0x02, 0x0A, 'V', 'E', 'R'});

    const Bytes early = {0x08, 0x02, 0x0A, 'V', 'E', 'R', 'S', 'I', 'O', 'N', 0, 0x0B, 15, 0, 0, 0};
    for (const Bytes &recording : {sameMaps.bytes(), early, Bytes{}}) {
        SCOPED_TRACE("recording of " + std::to_string(recording.size()) + " bytes");
        replayWithEverySetting(Target::quake, recording);
    }
}

// Gzip data is split as its unpacked bytes, so the checks are made against those: a whole
// member, two joined, one cut short, and the gzip magic before bytes that would hold a level
// if they were read as they stand.
TEST(FuzzRegression, GzipInputsKeepTheInvariants) {
    q1::Recording quake;
    q1::appendLevel(quake, "One", "start", 2);
    q1::appendLevel(quake, "Two", "e1m1", 3);
    q2::Recording quake2;
    q2::appendLevel(quake2, "One", "one.bsp", 3);
    q2::appendLevel(quake2, "Two", "two.bsp", 2);
    for (const auto &[target, plain] :
         {std::pair{Target::quake, quake.bytes()}, std::pair{Target::quake2, quake2.bytes()}}) {
        const Bytes whole = testing_support::gzipped(plain);
        const Bytes half(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain.size() / 2));
        const Bytes rest(plain.begin() + static_cast<std::ptrdiff_t>(plain.size() / 2), plain.end());
        Bytes joined = testing_support::gzipped(half);
        const Bytes second = testing_support::gzipped(rest);
        joined.insert(joined.end(), second.begin(), second.end());
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3));
        Bytes magicBeforeLevels = {0x1F, 0x8B, 0, 0};
        magicBeforeLevels.insert(magicBeforeLevels.end(), plain.begin(), plain.end());

        EXPECT_EQ(output_invariants::bytesSplitFrom(whole), plain);
        EXPECT_EQ(output_invariants::bytesSplitFrom(joined), plain);
        EXPECT_TRUE(output_invariants::bytesSplitFrom(magicBeforeLevels).empty());
        for (const Bytes &input : {whole, joined, cut, magicBeforeLevels}) {
            SCOPED_TRACE("gzip input of " + std::to_string(input.size()) + " bytes");
            replay(target, 0, input);
        }
    }
}
#endif

// The checks would pass any run if they could not tell a broken level file from a whole one.
TEST(FuzzRegression, ChecksTellBrokenLevelFiles) {
    const Bytes block = q2::demoBlock(q2::Block().gameFrame(3, 2).data());
    const Bytes endMarker = {0xFF, 0xFF, 0xFF, 0xFF};
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes joined;
        for (const Bytes &part : parts) joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    };
    const Bytes twoBlocks = join({block, block});
    const Bytes tooLong = q2::demoBlock(Bytes(1401, 6));
    struct Case {
        const char *what;
        Bytes file;
        std::int64_t longestInputBlock;
        bool whole;
    };
    const Case cases[] = {
        {"two whole blocks and the end marker", join({twoBlocks, endMarker}), 100, true},
        {"two whole blocks without the end marker", twoBlocks, 100, false},
        {"empty file", {}, 100, false},
        {"cut inside the data", join({Bytes(twoBlocks.begin(), twoBlocks.end() - 1), endMarker}), 100, false},
        {"cut inside a length field", Bytes(twoBlocks.begin(), twoBlocks.begin() + static_cast<long>(block.size()) + 2),
         100, false},
        {"cut inside the end marker", join({twoBlocks, {0xFF, 0xFF, 0xFF}}), 100, false},
        {"the end marker before the last block", join({block, endMarker, block}), 100, false},
        {"the end marker twice", join({twoBlocks, endMarker, endMarker}), 100, false},
        {"another negative length last", join({twoBlocks, {0xFE, 0xFF, 0xFF, 0xFF}}), 100, false},
        {"over the limit of a recording within it", join({tooLong, endMarker}), 1400, false},
        {"over the limit of a recording beyond it", join({tooLong, endMarker}), 1401, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(output_invariants::checkQuake2LevelFile(c.file, c.longestInputBlock).empty(), c.whole) << c.what;

    q1::Recording recording;
    q1::appendLevel(recording, "One", "e1m1", 2);
    q1::appendLevel(recording, "Two", "e1m2", 3);
    const std::vector<Bytes> levels = output_invariants::expectedQuakeLevelFiles(recording.bytes());
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], recording.levelFile(0));
    EXPECT_EQ(levels[1], recording.levelFile(1));
    const Bytes level(levels[1].begin() + 3, levels[1].end());
    EXPECT_EQ(output_invariants::checkQuakeLevelFile(levels[1], level), "");
    Bytes changed = levels[1];
    changed.back() ^= 1;
    EXPECT_NE(output_invariants::checkQuakeLevelFile(changed, level), "");
    EXPECT_NE(output_invariants::checkQuakeLevelFile(Bytes(levels[1].begin() + 1, levels[1].end())), "");
}

} // namespace
