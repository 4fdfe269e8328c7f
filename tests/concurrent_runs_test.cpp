// Many runs at once writing into one folder: each level file takes its name only if nothing holds
// it at that instant, so no run replaces another's file, whatever the timing. What is asserted
// holds for every interleaving: every level of every run arrives, byte for byte, under a name of
// its own, and each run's "Writing demo to:" lines name exactly the files that hold its levels.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32 // the runs are forked children started at once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::readBytes;
using Bytes = std::vector<std::uint8_t>;

constexpr int runs = 12;

// The names a run's lines give its level files, in order.
std::vector<std::string> namedFiles(const std::string &output) {
    std::vector<std::string> names;
    const std::string mark = "Writing demo to: ";
    for (std::size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1))
        names.push_back(output.substr(at + mark.size(), output.find('\n', at) - at - mark.size()));
    return names;
}

// Starts every run before waiting for any; returns each run's standard output. With a tally
// file, every run's renameat2 refuses not to replace, as a network file system may, and the
// tally gets a byte for each refusal.
std::vector<std::string> runAllAtOnce(const std::vector<std::vector<std::string>> &arguments,
                                      const std::string &tally) {
    std::vector<pid_t> children;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string outPath = "out-" + std::to_string(i) + ".txt";
        std::vector<std::string> words = {MAPCARVE_EXECUTABLE};
        words.insert(words.end(), arguments[i].begin(), arguments[i].end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || dup2(out, 1) < 0) _exit(126);
            if (!tally.empty()) testing_support::preloadFaultShim("renameat2-flag", tally, 1);
            execv(words[0].c_str(), argv.data());
            _exit(127);
        }
        children.push_back(child);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        waitpid(children[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i;
        const Bytes out = readBytes("out-" + std::to_string(i) + ".txt");
        outputs.emplace_back(out.begin(), out.end());
        fs::remove("out-" + std::to_string(i) + ".txt");
    }
    return outputs;
}

// Recordings of the same maps, each run's of its own length, so that a file of one run
// under another's name would show.
Bytes recordingOf(bool quake2, int run) {
    if (quake2) {
        q2::Recording recording;
        q2::appendLevel(recording, "The Edge", "q2dm1.bsp", 3 + run);
        q2::appendLevel(recording, "Tokay's Towers", "q2dm2.bsp", 2 + run, 100);
        q2::appendLevel(recording, "The Edge", "q2dm1.bsp", 4 + run, 200);
        return recording.bytes();
    }
    return q1::buildRecording({{"the Slipgate Complex", "e1m1", 3 + run},
                               {"Castle of the Damned", "e1m2", 2 + run},
                               {"the Slipgate Complex", "e1m1", 4 + run}})
        .bytes();
}

// Each game's runs twice: once as the system renames, once with the flag refused, so that every
// level file takes its name by a link and an unlink.
TEST(ConcurrentRuns, RunsIntoOneFolderNeverReplaceEachOthersLevels) {
    for (const bool quake2 : {false, true})
        for (const bool flagRefused : {false, true}) {
            SCOPED_TRACE(quake2 ? "Quake II" : "Quake");
            SCOPED_TRACE(flagRefused ? "renameat2 refuses not to replace" : "renameat2 as the system has it");
            testing_support::ScopedWorkDir dir;
            const std::string ending = quake2 ? ".dm2" : ".dem";
            // Each run's levels as it writes them alone.
            std::vector<std::vector<Bytes>> expected(runs);
            std::vector<std::vector<std::string>> arguments;
            for (int i = 0; i < runs; ++i) {
                const std::string input = "input-" + std::to_string(i) + ending;
                testing_support::writeBytes(input, recordingOf(quake2, i));
                const fs::path alone = "alone-" + std::to_string(i);
                fs::create_directory(alone);
                const testing_support::RunResult run = testing_support::runMapcarve({"-o" + alone.string(), input});
                ASSERT_EQ(run.exitCode, 0) << run.output;
                for (const std::string &name : namedFiles(run.output)) expected[i].push_back(readBytes(name));
                ASSERT_EQ(expected[i].size(), 3u);
                arguments.push_back({"-oshared", input});
            }
            fs::create_directory("shared");
            const std::string tally = flagRefused ? (fs::current_path() / "refusals").string() : "";
            const std::vector<std::string> outputs = runAllAtOnce(arguments, tally);
            // Every level file took its name behind at least one refusal (more where a name was taken
            // meanwhile and the next was tried).
            if (flagRefused) {
                EXPECT_GE(fs::file_size(tally), static_cast<std::uintmax_t>(3 * runs));
            }

            std::set<std::string> named;
            for (int i = 0; i < runs; ++i) {
                SCOPED_TRACE("run " + std::to_string(i));
                const std::vector<std::string> names = namedFiles(outputs[i]);
                ASSERT_EQ(names.size(), 3u) << outputs[i];
                for (std::size_t level = 0; level < names.size(); ++level) {
                    EXPECT_TRUE(named.insert(names[level]).second) << names[level] << " named by two runs";
                    EXPECT_EQ(readBytes(names[level]), expected[i][level]) << names[level];
                }
            }
            // Nothing else is there: no scratch file, no file no run named.
            std::set<std::string> there;
            for (const auto &entry : fs::directory_iterator("shared"))
                there.insert("shared/" + entry.path().filename().string());
            EXPECT_EQ(there, named);
        }
}

} // namespace
#endif
