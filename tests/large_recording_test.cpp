// Recordings larger than 2 GiB, whose second level begins past that mark: the offsets printed
// and the level files written must not wrap at 32 bits (Windows' long). Each recording is
// written piece by piece, its long stretch as blocks of filler, so that memory stays small; one
// game at a time, and each recording and its level files are removed before the next.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;

constexpr std::int64_t twoGiB = std::int64_t{1} << 31;

// A recording file built from pieces: bytes as given, and blocks of filler that are never held
// in memory whole.
class PieceFile {
  public:
    explicit PieceFile(const std::string &path) : file_(path, std::ios::binary) {}
    void bytes(const Bytes &bytes) {
        file_.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        size_ += static_cast<std::int64_t>(bytes.size());
    }
    void filler(std::uint8_t fill, std::int64_t count) {
        const Bytes piece(std::size_t{1} << 20, fill);
        for (std::int64_t left = count; left > 0; left -= static_cast<std::int64_t>(piece.size())) {
            const auto now = static_cast<std::streamsize>(std::min<std::int64_t>(left, piece.size()));
            file_.write(reinterpret_cast<const char *>(piece.data()), now);
        }
        size_ += count;
    }
    std::int64_t size() const { return size_; }
    bool close() {
        file_.close();
        return !file_.fail();
    }

  private:
    std::ofstream file_;
    std::int64_t size_ = 0;
};

void putLong(Bytes &bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The lengths of the filler blocks between the two levels: a few just over the longest block the
// Quake II rewriter walks, or enough blocks of 64 MiB to carry the second level past 2 GiB.
// Each differs from the one before, so that no stretch of one length looks like a frozen game.
std::vector<std::int32_t> fillerLengths(bool large) {
    std::vector<std::int32_t> lengths;
    const int count = large ? 33 : 3;
    const std::int32_t base = large ? 64 << 20 : 70000;
    for (int i = 0; i < count; ++i) lengths.push_back(base + i);
    return lengths;
}

// Where the tool found the second level, and what a run printed and wrote.
struct Written {
    std::int64_t secondLevelStart = 0;
    std::int64_t inputSize = 0;
    std::vector<std::int64_t> fillerOffsets;
    testing_support::RunResult run;
    std::vector<std::int64_t> levelFileSizes;
    Bytes secondLevelFile;
};

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string hexadecimal(std::int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// A Quake II recording: a level on q2dm1, the filler blocks (too long to walk, so copied
// unchanged), a level on q2dm2, the end marker.
Written runQuake2(bool large) {
    Written written;
    {
        PieceFile file("large.dm2");
        q2::Recording first;
        q2::appendLevel(first, "The Edge", "q2dm1.bsp", 5);
        file.bytes(first.bytes());
        for (const std::int32_t length : fillerLengths(large)) {
            written.fillerOffsets.push_back(file.size());
            Bytes field;
            putLong(field, static_cast<std::uint32_t>(length));
            file.bytes(field);
            file.filler(0, length);
        }
        written.secondLevelStart = file.size();
        q2::Recording second;
        q2::appendLevel(second, "Tokay's Towers", "q2dm2.bsp", 5, 100);
        file.bytes(second.endMarker().bytes());
        written.inputSize = file.size();
        EXPECT_TRUE(file.close());
    }
    written.run = testing_support::runMapcarve({"large.dm2"});
    fs::remove("large.dm2");
    for (const char *name : {"q2dm1.dm2", "q2dm2.dm2"}) {
        std::error_code error;
        written.levelFileSizes.push_back(static_cast<std::int64_t>(fs::file_size(name, error)));
    }
    written.secondLevelFile = readBytes("q2dm2.dm2");
    fs::remove("q2dm1.dm2");
    fs::remove("q2dm2.dm2");
    return written;
}

// A Quake recording: a level on e1m1, blocks of svc_nop messages, a level on e1m2.
Written runQuake(bool large) {
    Written written;
    {
        PieceFile file("large.dem");
        q1::Recording first;
        q1::appendLevel(first, "the Slipgate Complex", "e1m1", 3);
        file.bytes(first.bytes());
        for (const std::int32_t length : fillerLengths(large)) {
            written.fillerOffsets.push_back(file.size());
            Bytes header;
            putLong(header, static_cast<std::uint32_t>(length));
            header.resize(16, 0); // the view angles
            file.bytes(header);
            file.filler(q1::svc_nop, length);
        }
        written.secondLevelStart = file.size();
        q1::Recording second;
        q1::appendLevel(second, "Castle of the Damned", "e1m2", 3);
        const Bytes &secondBytes = second.bytes();
        file.bytes(Bytes(secondBytes.begin() + 3, secondBytes.end())); // without its "-1\n"
        written.inputSize = file.size();
        EXPECT_TRUE(file.close());
    }
    written.run = testing_support::runMapcarve({"large.dem"});
    fs::remove("large.dem");
    for (const char *name : {"e1m1.dem", "e1m2.dem"}) {
        std::error_code error;
        written.levelFileSizes.push_back(static_cast<std::int64_t>(fs::file_size(name, error)));
    }
    written.secondLevelFile = readBytes("e1m2.dem");
    fs::remove("e1m1.dem");
    fs::remove("e1m2.dem");
    return written;
}

std::int64_t fillerBytes(bool large, std::int64_t headerBytes) {
    std::int64_t total = 0;
    for (const std::int32_t length : fillerLengths(large)) total += headerBytes + length;
    return total;
}

// Room for one game's recording and its level files, with a margin.
bool roomForOneGame(std::string &why) {
    const std::int64_t needed = 2 * (fillerBytes(true, 16) + (64 << 20));
    std::error_code error;
    const fs::space_info space = fs::space(fs::temp_directory_path(), error);
    if (error || static_cast<std::int64_t>(space.available) < needed) {
        why = "the temporary directory has less than " + decimal(needed >> 20) + " MiB free";
        return false;
    }
    return true;
}

// The same recording with its filler a few blocks long and past 2 GiB: the second run prints and
// writes what the first does, moved by the filler's extra bytes.
TEST(LargeRecordings, ASecondLevelPast2GiBIsFoundAtItsOffsetAndBothLevelFilesAreWhole) {
    std::string why;
    if (!roomForOneGame(why)) GTEST_SKIP() << why;
    ScopedWorkDir dir;
    {
        SCOPED_TRACE("Quake II");
        const std::int64_t extra = fillerBytes(true, 4) - fillerBytes(false, 4);
        const Written small = runQuake2(false);
        const Written large = runQuake2(true);
        ASSERT_GT(large.secondLevelStart, twoGiB);
        for (const Written *run : {&small, &large}) {
            EXPECT_EQ(run->run.exitCode, 0) << run->run.output;
            // svc_serverdata opens the second level's first block, behind its length field.
            const std::string found = "New map found: Tokay's Towers\n  offset: " + decimal(run->secondLevelStart + 4) +
                                      "  block: " + decimal(run->secondLevelStart) + "\n";
            EXPECT_NE(run->run.output.find(found), std::string::npos) << found << run->run.output;
            const std::int64_t last = run->fillerOffsets.back();
            const std::string copied = "Block at offset " + decimal(last) + " holds " +
                                       decimal(fillerLengths(run == &large).back()) +
                                       " bytes, too many to rewrite; it is copied unchanged.\n";
            EXPECT_NE(run->run.output.find(copied), std::string::npos) << copied << run->run.output;
        }
        EXPECT_EQ(large.levelFileSizes[0], small.levelFileSizes[0] + extra);
        EXPECT_EQ(large.levelFileSizes[1], small.levelFileSizes[1]);
        EXPECT_EQ(large.secondLevelFile, small.secondLevelFile);
        EXPECT_FALSE(large.secondLevelFile.empty());
        EXPECT_TRUE(testing_support::filesHere().empty());
    }
    {
        SCOPED_TRACE("Quake");
        const Written small = runQuake(false);
        const Written large = runQuake(true);
        ASSERT_GT(large.secondLevelStart, twoGiB);
        for (const Written *run : {&small, &large}) {
            EXPECT_EQ(run->run.exitCode, 0) << run->run.output;
            const std::int64_t start = run->secondLevelStart;
            const std::string found = "Found level at offset: 3 3 (hex)\nFound level at offset: " + decimal(start) +
                                      " " + hexadecimal(start) + " (hex)\n";
            EXPECT_NE(run->run.output.find(found), std::string::npos) << found << run->run.output;
            // Each level file is "-1\n" and the level's bytes.
            const std::int64_t firstSize = start - 3 + 3, secondSize = run->inputSize - start + 3;
            const std::string sizes = "level demo size = " + decimal(firstSize) + "\n";
            EXPECT_NE(run->run.output.find(sizes), std::string::npos) << sizes << run->run.output;
            EXPECT_EQ(run->levelFileSizes[0], firstSize);
            EXPECT_EQ(run->levelFileSizes[1], secondSize);
        }
        EXPECT_EQ(large.secondLevelFile, small.secondLevelFile);
        EXPECT_FALSE(large.secondLevelFile.empty());
        EXPECT_TRUE(testing_support::filesHere().empty());
    }
}

} // namespace
