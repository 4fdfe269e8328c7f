// The sample demos in examples/ are the ones make_examples writes, and each splits as the
// README shows.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;

// Runs the example generator in a fresh work directory, compares its two demos byte for byte with
// the stored ones, then splits newly generated copies and checks the resulting file names.
TEST(Examples, AreWhatTheFixtureWriterMakes) {
    ScopedWorkDir dir;
    ASSERT_EQ(std::system((std::string(MAPCARVE_MAKE_EXAMPLES) + " .").c_str()), 0);
    for (const char *name : {"sample.dem", "sample.dm2"})
        EXPECT_EQ(readBytes(name), readBytes(std::string(MAPCARVE_EXAMPLES) + "/" + name)) << name;
}

TEST(Examples, SplitIntoOneFilePerLevel) {
    ScopedWorkDir dir;
    ASSERT_EQ(std::system((std::string(MAPCARVE_MAKE_EXAMPLES) + " .").c_str()), 0);
    const RunResult quake = runMapcarve({"sample.dem"});
    EXPECT_EQ(quake.exitCode, 0);
    const RunResult quake2 = runMapcarve({"-t", "sample.dm2"});
    EXPECT_EQ(quake2.exitCode, 0);
    // The inputs remain beside the levels. A level whose name is already taken gets a number,
    // which is how base1_1.dm2 and e1m1_1.dem arise.
    EXPECT_EQ(filesHere(), (std::vector<std::string>{"base1.dm2", "base1_1.dm2", "base2.dm2", "e1m1.dem", "e1m1_1.dem",
                                                     "e1m2.dem", "sample.dem", "sample.dm2"}));
}
