// The diagnostic hex dump: rows of sixteen upper-case byte values, each value followed by a blank.
#include "common/hex_dump.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The count travels apart from the vector's size, so a case can ask for fewer bytes than the
// buffer holds, or for a negative number.
std::string dumped(const std::vector<std::uint8_t> &bytes, std::int32_t count) {
    Console console;
    console.hold();
    hexDump(console, bytes.data(), count);
    return console.take();
}

// Each value equals its index up to 255, then wraps to 0; the first 32 therefore match row0 and
// row1.
std::vector<std::uint8_t> counting(int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    return bytes;
}

// The blank after the last value belongs to the row; the line feed does not, so each case adds it.
const std::string row0 = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
const std::string row1 = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F ";

TEST(HexDump, PrintsRowsOfSixteenBytes) {
    // Each expected text ends in exactly one line feed, even when no byte is printed.
    const struct {
        const char *name;
        std::vector<std::uint8_t> bytes;
        std::int32_t count;
        std::string text;
    } cases[] = {
        {"no bytes", {}, 0, "\n"},
        {"negative count", {0x11, 0x22}, -1, "\n"},
        {"most negative count", {0x11}, INT32_MIN, "\n"},
        {"a line feed byte", {0x0A}, 1, "0A \n"},
        {"upper-case digits", {0xAB, 0xCD}, 2, "AB CD \n"},
        {"both ends of the range", {0x00, 0xFF, 0x7F, 0x80}, 4, "00 FF 7F 80 \n"},
        {"one full row", counting(16), 16, row0 + "\n"},
        {"a row and one byte", counting(17), 17, row0 + "\n10 \n"},
        {"two full rows, no empty row after them", counting(32), 32, row0 + "\n" + row1 + "\n"},
        {"only the count, not the whole buffer", counting(40), 18, row0 + "\n10 11 \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dumped(c.bytes, c.count), c.text);
    }
}

TEST(HexDump, EveryRowButTheLastHoldsSixteenBytes) {
    std::vector<std::uint8_t> bytes;
    // The cast keeps the low eight bits: i = 7 gives 264, stored as 08. 1500 bytes make 93 full
    // rows and one of 12.
    for (int i = 0; i < 1500; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + 5));
    std::string expected;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        // Breaking before bytes 16, 32 and so on, not after 15, leaves the last row's line feed to
        // the append below the loop.
        if (j != 0 && j % 16 == 0) expected += "\n";
        // Two digits, the blank and the terminating zero fill it exactly.
        char value[4];
        std::snprintf(value, sizeof value, "%02X ", bytes[j]);
        expected += value;
    }
    expected += "\n";
    EXPECT_EQ(dumped(bytes, static_cast<std::int32_t>(bytes.size())), expected);
}

} // namespace
