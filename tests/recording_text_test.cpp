// Text a recording brings (level titles, map names, the file names made from them) reaches the
// terminal escaped, in a run and in a list, for both games: no byte of it can move the cursor,
// retitle the window or break a line in two.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::afterBanner;
using testing_support::ScopedWorkDir;

// A title that would retitle the window, ring the bell, clear the screen and end the line.
const std::string craftedTitle = "Base\x1B]0;owned\x07\x1B[2J\x7F" "end\nnext";
// A map name whose file name keeps DEL and a byte above 127.
const std::string craftedMap = "m\x7F\xC4";

// The bytes of the output a terminal would act on: every byte but a line's end that is no
// printable ASCII.
std::string rawBytes(const std::string &output) {
    std::string raw;
    for (const char c : output)
        if (c != '\n' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127)) raw += c;
    return raw;
}

std::string contains(const std::string &output, const std::string &text) {
    return output.find(text) != std::string::npos ? "" : "missing \"" + text + "\" in:\n" + output;
}

TEST(RecordingText, TitlesAndMapNamesAreShownEscapedInARunAndInAList) {
    q2::Recording quake2;
    quake2.block(q2::Block().serverData(craftedTitle).mapConfigString(craftedMap + ".bsp"));
    for (int n = 1; n <= 3; ++n) quake2.block(q2::Block().gameFrame(n, n - 1).nop());
    q1::Level level;
    level.title = craftedTitle;
    level.mapName = craftedMap;
    const q1::Recording quake = q1::buildRecording({level});

    const struct {
        const char *name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> runLines;
        std::vector<std::string> listed;
    } cases[] = {
        {"rec.dm2",
         quake2.bytes(),
         {"New map found: Base\\x1B]0;owned\\x07\\x1B[2J\\x7Fend\\nnext\n", "    Demo mapname: m\\x7F\\xC4.bsp\n",
          "Writing demo to: m\\x7F\\xC4.dm2\n"},
         {" m\\x7F\\xC4.dm2 m\\x7F\\xC4.bsp ", " - Base\\x1B]0;owned\\x07\\x1B[2J\\x7Fend\\nnext\n"}},
        // Quake's title bytes above 127 are shown with the high bit cleared, as the engines show
        // them; file names are escaped as in Quake II.
        {"rec.dem",
         quake.bytes(),
         {"\nBase\\x1B]0;owned\\x07\\x1B[2J\\x7Fend\\nnext\n", "Writing demo to: m\\x7F\\xC4.dem\n"},
         {" m\\x7F\\xC4.dem m\\x7FD ", " - Base\\x1B]0;owned\\x07\\x1B[2J\\x7Fend\\nnext\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir dir;
        testing_support::writeBytes(c.name, c.bytes);
        const auto list = testing_support::runMapcarve({"-l", c.name});
        EXPECT_EQ(rawBytes(list.output), "");
        for (const std::string &field : c.listed) EXPECT_EQ(contains(list.output, field), "");
        const auto run = testing_support::runMapcarve({c.name});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(rawBytes(run.output), "");
        for (const std::string &line : c.runLines) EXPECT_EQ(contains(afterBanner(run.output), line), "");
    }
}

} // namespace
