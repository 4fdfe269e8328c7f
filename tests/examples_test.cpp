// The sample demos in examples/ are the ones make_examples writes, and each splits as the
// README shows, into level files a client reads whole.
#include "tests/quake2_reader.h"
#include "tests/quake2_state_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;

// Compares fresh output of the example writer with the stored samples byte for byte, then runs the
// splitter on samples and checks its results. Each test works in its own scratch folder, where the
// writer, told to use ".", and the splitter leave their files, so relative names and filesHere()
// refer to that run alone.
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
    // The inputs are listed too, since they were made in this folder. A repeated level gets a
    // number: the second base1 becomes base1_1.dm2.
    EXPECT_EQ(filesHere(), (std::vector<std::string>{"base1.dm2", "base1_1.dm2", "base2.dm2", "e1m1.dem", "e1m1_1.dem",
                                                     "e1m2.dem", "sample.dem", "sample.dm2"}));
}

TEST(Examples, TheQuake2SamplesLevelFilesHoldOnlyFramesAClientCanUse) {
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-t", "-s2"}}) {
        // Made anew for each option set, so that the second run meets no level files of the first,
        // which would shift its names and be read again.
        ScopedWorkDir dir;
        std::vector<std::string> arguments = options;
        // Read from where it is stored, not copied here, so every file the loop below finds is the
        // splitter's output.
        arguments.push_back(std::string(MAPCARVE_EXAMPLES) + "/sample.dm2");
        ASSERT_EQ(runMapcarve(arguments).exitCode, 0);
        for (const std::string &name : filesHere()) {
            SCOPED_TRACE(name + (options.empty() ? "" : " -t -s2"));
            const q2state::Reading reading = q2state::readStates(q2read::readDemo(readBytes(name)));
            EXPECT_EQ(reading.error, "");
            // Without this, a file with no frames at all would pass the next check.
            EXPECT_FALSE(reading.frames.empty());
            EXPECT_EQ(reading.unusableFrames, std::vector<std::string>{});
        }
    }
}
