// Level file names: the stem made from a map name, the same on every system, so that a name
// Windows forbids or takes for a device never reaches the disk as it stands, and whole runs of
// both games on such maps.
#include "common/level_file.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedWorkDir;

TEST(LevelFileStem, GivesEveryMapNameAStemThatIsSafeOnEverySystem) {
    const struct {
        std::string mapName;
        std::string stem;
    } cases[] = {
        {"e1m1", "e1m1"},
        {"base1.bsp", "base1"},
        {"q2dm1.bsp.bak", "q2dm1"}, // up to the first '.'
        {"", "unnamed"},
        {".bsp", "unnamed"},
        // Nothing leads out of the output folder.
        {"../../etc/passwd", "unnamed"},
        {"sub/dir", "sub_dir"},
        {"..\\..\\windows\\x", "unnamed"},
        {"a\\b", "a_b"},
        {"C:\\demos\\x.bsp", "C__demos_x"},
        {"c:x", "c_x"},
        // Characters Windows forbids in a name, and bytes below 0x20.
        {"a<b>c", "a_b_c"},
        {"say\"hi\"", "say_hi_"},
        {"a|b?c*d", "a_b_c_d"},
        {"tab\tnl\nesc\x1b"
         "del\x7f",
         "tab_nl_esc_del\x7f"}, // 0x7F is allowed
        {"z\x01\x1f", "z__"},
        {"\xe9t\xe9", "\xe9t\xe9"}, // bytes of 0x80 and more stay
        // Blanks at the end, which Windows would drop.
        {"e1m1 ", "e1m1_"},
        {"e1m1  .bsp", "e1m1__"},
        {" ", "_"},
        {" e1m1", " e1m1"}, // a blank in front stays
        {"a b", "a b"},
        // Device names, in any case and with any extension, get a '_' appended.
        {"con", "con_"},
        {"CON.bsp", "CON_"},
        {"Con.txt.bsp", "Con_"},
        {"prn", "prn_"},
        {"aux.bsp", "aux_"},
        {"NuL", "NuL_"},
        {"com1", "com1_"},
        {"COM9.bsp", "COM9_"},
        {"lpt1", "lpt1_"},
        {"LpT9", "LpT9_"},
        {"com\xb9", "com\xb9_"}, // the superscript digits of Windows' Western code page
        {"lpt\xb2", "lpt\xb2_"},
        {"LPT\xb3", "LPT\xb3_"},
        {"con ", "con_"}, // the blank is replaced, and "con_" is no device
        {"con:", "con_"},
        {"nul<", "nul_"},
        // Names that merely look like devices stay.
        {"com0", "com0"},
        {"lpt10", "lpt10"},
        {"com", "com"},
        {"console", "console"},
        {"xcon", "xcon"},
        {"auxx", "auxx"},
        {"con_", "con_"}, // the same file as "con" gets; the level takes the next numbered name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mapName);
        EXPECT_EQ(levelFileStem(c.mapName), c.stem);
    }
}

// Whole runs: levels on maps whose names Windows forbids or takes for devices are written under
// the safe names, the printed names are those names, and nothing else appears.
TEST(LevelFileNames, TheSetOfGivenNamesTellsEachNameItHolds) {
    // Thousands of names, many alike but for a number, a suffix or their length; each one is
    // held once given and no other is, through every growth of the set's table.
    NameSet given;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("q2dm1_" + std::to_string(i) + ".dm2");
        names.push_back("dir/q2dm1_" + std::to_string(i) + ".partial.dm2");
    }
    names.push_back("");
    names.push_back("q2dm1");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(given.count(names[i]), 0u) << names[i];
        given.insert(names[i]);
        given.insert(names[i]); // a second time changes nothing
        EXPECT_EQ(given.count(names[i]), 1u) << names[i];
        if (i % 500 != 0) continue;
        for (std::size_t j = 0; j < names.size(); ++j) EXPECT_EQ(given.count(names[j]), j <= i ? 1u : 0u);
    }
    for (const char *other : {"q2dm1.dm2", "q2dm1_3000.dm2", "q2dm1_1.dm", "dir/q2dm1_1.dm2", "q2dm"})
        EXPECT_EQ(given.count(other), 0u) << other;
}

TEST(LevelFileNames, LevelsOnMapsNamedLikeDevicesGetTheirSafeNames) {
    const std::vector<std::string> maps = {"con", "Aux", "lpt1", "what?"};
    const std::vector<std::string> stems = {"con_", "Aux_", "lpt1_", "what_"};
    {
        ScopedWorkDir dir;
        q1::Recording quake;
        for (const std::string &map : maps) q1::appendLevel(quake, "A level", map, 2);
        quake.save("devices.dem");
        const auto result = testing_support::runMapcarve({"devices.dem"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::vector<std::string> expected = {"devices.dem"};
        for (std::size_t i = 0; i < stems.size(); ++i) {
            const std::string name = stems[i] + ".dem";
            EXPECT_NE(result.output.find("Writing demo to: " + name + "\n"), std::string::npos) << result.output;
            EXPECT_EQ(testing_support::readBytes(name), quake.levelFile(i)) << name;
            expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(testing_support::filesHere(), expected);
    }
    {
        ScopedWorkDir dir;
        q2::Recording quake2;
        for (std::size_t i = 0; i < maps.size(); ++i)
            q2::appendLevel(quake2, "A level", maps[i] + ".bsp", 3, static_cast<std::int32_t>(1 + 10 * i));
        quake2.endMarker().save("devices.dm2");
        const auto result = testing_support::runMapcarve({"devices.dm2"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::vector<std::string> expected = {"devices.dm2"};
        for (const std::string &stem : stems) {
            EXPECT_NE(result.output.find("Writing demo to: " + stem + ".dm2\n"), std::string::npos) << result.output;
            expected.push_back(stem + ".dm2");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(testing_support::filesHere(), expected);
    }
}

} // namespace
