// Runs of several recordings through the executable: every input split in the order given,
// folders standing for the recordings beneath them, the summary and the run's exit code, and the
// same files, names and lines however many recordings are split at once.
#include "batch/batch_run.h"
#include "batch/json_list.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::afterBanner;
using testing_support::readBytes;
using testing_support::RunResult;
using testing_support::ScopedWorkDir;
using testing_support::writeBytes;
using Bytes = std::vector<std::uint8_t>;

Bytes quakeRecording(int blocks) {
    return q1::buildRecording({{"the Slipgate Complex", "e1m1", blocks}, {"Castle of the Damned", "e1m2", 2}}).bytes();
}

Bytes quake2Recording(int frames) {
    q2::Recording recording;
    q2::appendLevel(recording, "The Edge", "q2dm1.bsp", frames);
    q2::appendLevel(recording, "The Edge", "q2dm1.bsp", 3, 100);
    return recording.bytes();
}

// An archive of both games, plain and gzipped, in folders, with a file that is no recording.
void makeArchive(const fs::path &folder) {
    fs::create_directories(folder / "quake");
    fs::create_directories(folder / "quake2" / "deep");
    writeBytes(folder / "quake" / "b.dem", quakeRecording(3));
    writeBytes(folder / "quake" / "a.DEM.gz", testing_support::gzipped(quakeRecording(5)));
    writeBytes(folder / "quake2" / "duel.dm2", quake2Recording(4));
    writeBytes(folder / "quake2" / "deep" / "duel.dm2.gz", testing_support::gzipped(quake2Recording(6)));
    writeBytes(folder / "quake2" / "notes.txt", {'h', 'i'});
}

// Every file below folder, by its path from there, with its bytes.
std::map<std::string, Bytes> filesBelow(const fs::path &folder) {
    std::map<std::string, Bytes> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] = readBytes(entry.path());
    return files;
}

TEST(FindRecordings, FoldersStandForTheirRecordingsInByteOrder) {
    ScopedWorkDir dir;
    makeArchive("arc");
    writeBytes("single.txt", {'x'});
    const RecordingList list = findRecordings({"single.txt", "arc", "-"});
    const std::vector<std::string> expected = {
        "single.txt", "arc/quake/a.DEM.gz", "arc/quake/b.dem", "arc/quake2/deep/duel.dm2.gz", "arc/quake2/duel.dm2",
        "-",
    };
    EXPECT_EQ(list.paths, expected);
    EXPECT_EQ(list.inFolder, (std::vector<bool>{false, true, true, true, true, false}));
    EXPECT_EQ(list.otherFiles, 1);
    EXPECT_EQ(recordingStem("arc/quake2/deep/duel.dm2.gz"), "duel");
    EXPECT_EQ(recordingStem("x.DEM"), "x");
    EXPECT_EQ(recordingStem("-"), "stdin");
}

// A run into a folder inside the folder it splits leaves its output folder out of the search:
// a second such run splits the recordings, not the first run's level files; with "-p" too, and
// with the current directory as the output folder.
TEST(FindRecordings, TheRunsOwnOutputFolderInsideAnInputIsLeftOut) {
    ScopedWorkDir dir;
    makeArchive("arc");
    fs::create_directories("arc/levels");
    const std::vector<std::string> recordings = {"arc/quake/a.DEM.gz", "arc/quake/b.dem",
                                                 "arc/quake2/deep/duel.dm2.gz", "arc/quake2/duel.dm2"};
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"-oarc/levels"}, {"-p", "-oarc/levels"}, {"-oarc/./levels/"}}) {
        SCOPED_TRACE(options.back());
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> arguments = options;
            arguments.push_back("arc");
            const RunResult result = testing_support::runMapcarve(arguments);
            EXPECT_EQ(result.exitCode, 0) << result.output;
            for (const std::string &path : recordings)
                EXPECT_NE(result.output.find("Recording " + path + "\n"), std::string::npos) << result.output;
            EXPECT_EQ(result.output.find("Recording arc/levels"), std::string::npos) << result.output;
        }
        fs::remove_all("arc/levels");
        fs::create_directories("arc/levels");
    }
    EXPECT_EQ(findRecordings({"arc"}, "arc").paths, recordings); // the folder itself is searched
    fs::current_path("arc/levels");
    writeBytes("old.dem", quakeRecording(2));
    EXPECT_EQ(findRecordings({".."}).paths.size(), 4u); // the current directory, inside "..", is left out
    fs::current_path(dir.path());
}

#ifndef _WIN32 // links need a right on Windows that a test cannot count on
// A recording linked into a folder is found by the link's path, in the link's place in the order,
// and its own folder of "-p" is named after the link.
TEST(FindRecordings, ALinkedRecordingKeepsItsLinksPath) {
    ScopedWorkDir dir;
    fs::create_directories("arc/sub");
    fs::create_directories("elsewhere");
    writeBytes("arc/a.dem", quakeRecording(3));
    writeBytes("elsewhere/real.dem", quakeRecording(4));
    fs::create_symlink("../../elsewhere/real.dem", "arc/sub/link.dem");
    EXPECT_EQ(findRecordings({"arc"}).paths, (std::vector<std::string>{"arc/a.dem", "arc/sub/link.dem"}));
    EXPECT_EQ(recordingStem("arc/sub/link.dem"), "link");
}
#endif

// Names taken before the run, by a file of the user's and by a folder, are passed over by every
// recording alike.
TEST(BatchRun, AnArchiveSplitsTheSameWhateverTheNumberOfRecordingsAtOnce) {
    ScopedWorkDir dir;
    makeArchive("arc");
    std::map<std::string, std::string> lines;
    std::map<std::string, std::map<std::string, Bytes>> files;
    for (const std::string jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        fs::create_directories(fs::path(jobs) / "e1m1_1.dem");
        writeBytes(fs::path(jobs) / "q2dm1_1.dm2", {'u'});
        fs::current_path(jobs);
        const RunResult run = testing_support::runMapcarve({jobs, "../arc", "-t"});
        fs::current_path(dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.output;
        lines[jobs] = afterBanner(run.output);
        files[jobs] = filesBelow(jobs);
    }
    EXPECT_EQ(lines["-j1"], lines["-j8"]);
    EXPECT_EQ(files["-j1"], files["-j8"]);
    // The duels on one map are named in input order: the one deeper in the folder comes first.
    const std::string &text = lines["-j1"];
    EXPECT_NE(text.find("Recording ../arc/quake2/deep/duel.dm2.gz\n"), std::string::npos) << text;
    EXPECT_LT(text.find("Writing demo to: q2dm1.dm2\n"), text.find("Writing demo to: q2dm1_2.dm2\n"));
    EXPECT_EQ(files["-j1"].size(), 9u);
    EXPECT_EQ(files["-j1"]["q2dm1_1.dm2"], Bytes{'u'});
    for (const char *name : {"q2dm1_4.dm2", "e1m1_2.dem"}) EXPECT_EQ(files["-j1"].count(name), 1u) << name;
    EXPECT_TRUE(fs::is_empty(fs::path("-j8") / "e1m1_1.dem"));
    EXPECT_NE(text.find("4 recordings: 8 levels written, 0 with problems.\n1 other file skipped.\n"), std::string::npos)
        << text;
}

#ifndef _WIN32 // a FIFO
// A recording long in coming, first in a run, holds up none behind it: while it waits for its
// bytes, every later one is walked, more of them than the workers a run starts with, and their
// levels wait in scratch files for their turn; the run then names and prints all as a run of
// one recording at a time does.
TEST(BatchRun, ARecordingLongInComingHoldsUpNoneBehindIt) {
    ScopedWorkDir dir;
    const Bytes first = quake2Recording(4);
    fs::create_directories("in/later");
    constexpr int later = 24; // far more than the two recordings walked at once with -j2
    for (int i = 0; i < later; ++i)
        writeBytes("in/later/" + std::to_string(10 + i) + ".dm2", quake2Recording(3 + i % 3));
    writeBytes("in/first.dm2", first);
    fs::create_directory("one");
    fs::current_path("one");
    const RunResult oneAtATime = testing_support::runMapcarve({"-j1", "../in/first.dm2", "../in/later"});
    fs::current_path(dir.path());
    ASSERT_EQ(oneAtATime.exitCode, 0) << oneAtATime.output;

    fs::remove("in/first.dm2");
    ASSERT_EQ(mkfifo("in/first.dm2", 0600), 0);
    fs::create_directory("fifo");
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t tool = fork();
    if (tool == 0) {
        if (chdir("fifo") != 0 || dup2(output[1], 1) < 0) _exit(126);
        close(output[0]);
        execl(MAPCARVE_EXECUTABLE, MAPCARVE_EXECUTABLE, "-j2", "../in/first.dm2", "../in/later",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(output[1]);
    // Every later recording's two levels wait in scratch files; in a run that holds them up,
    // they never all get there and the test ends after its bound.
    const auto scratchFiles = [] {
        int files = 0;
        for (const auto &entry : fs::directory_iterator("fifo"))
            if (entry.path().extension() == ".tmp") ++files;
        return files;
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scratchFiles() < 2 * later && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(scratchFiles(), 2 * later);
    const auto entries = std::distance(fs::directory_iterator("fifo"), fs::directory_iterator());
    EXPECT_EQ(entries, scratchFiles()) << "a level was named before the first recording's turn";

    const int fifo = open("in/first.dm2", O_WRONLY);
    ASSERT_GE(fifo, 0);
    for (std::size_t sent = 0; sent < first.size();) {
        const ssize_t done = write(fifo, first.data() + sent, first.size() - sent);
        ASSERT_GT(done, 0);
        sent += static_cast<std::size_t>(done);
    }
    close(fifo);
    std::string text;
    char piece[4096];
    for (ssize_t got; (got = read(output[0], piece, sizeof piece)) > 0;)
        text.append(piece, static_cast<std::size_t>(got));
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(afterBanner(text), afterBanner(oneAtATime.output));
    EXPECT_EQ(filesBelow("fifo"), filesBelow("one"));
}
#endif

TEST(BatchRun, TheSummaryNamesEveryRecordingWithProblemsAndTheWeightiestExitCodeWins) {
    const Bytes quake2 = quake2Recording(4);
    const Bytes damaged(quake2.begin(), quake2.end() - 3);
    const struct {
        const char *what;
        std::vector<std::pair<std::string, Bytes>> files; // written before the run
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> summary;
    } cases[] = {
        {"all well",
         {{"a.dm2", quake2}, {"b.dem", quakeRecording(2)}},
         {"a.dm2", "b.dem"},
         0,
         {"2 recordings: 4 levels would be written, 0 with problems."}},
        {"a missing file outweighs damage",
         {{"cut.dm2", damaged}},
         {"cut.dm2", "missing.dm2"},
         1,
         {"2 recordings: 2 levels would be written, 2 with problems.", "  cut.dm2: damaged (exit code 5)",
          "  missing.dm2: could not be opened (exit code 1)"}},
        {"an empty recording and damage",
         {{"empty.dm2", {}}, {"cut.dm2", damaged}},
         {"empty.dm2", "cut.dm2"},
         5,
         {"2 recordings: 2 levels would be written, 2 with problems.", "  empty.dm2: nothing to split (exit code 3)",
          "  cut.dm2: damaged (exit code 5)"}},
        {"neither game",
         {{"x.txt", {'n', 'o'}}, {"a.dm2", quake2}},
         {"x.txt", "a.dm2"},
         4,
         {"2 recordings: 2 levels would be written, 1 with problems.",
          "  x.txt: neither a Quake nor a Quake II recording (exit code 4)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        for (const auto &[name, bytes] : c.files) writeBytes(name, bytes);
        for (const std::string jobs : {"-j1", "-j3"}) {
            std::vector<std::string> arguments = c.arguments;
            arguments.push_back(jobs);
            arguments.push_back("-l"); // the summary of what would be written, no file written
            const RunResult run = testing_support::runMapcarve(arguments);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
            std::string summary;
            for (const std::string &line : c.summary) summary += line + "\n";
            EXPECT_TRUE(run.output.ends_with(summary)) << run.output;
            for (const std::string &path : c.arguments)
                EXPECT_NE(run.output.find("Recording " + path + "\n"), std::string::npos) << run.output;
        }
    }
}

// A recording of another game found in a folder is no recording of the run: named after the
// summary, it leaves the exit code alone; given by name, it is a recording with a problem.
TEST(BatchRun, ARecordingOfAnotherGameInAFolderIsNamedAfterTheSummary) {
    ScopedWorkDir dir;
    fs::create_directories("arc/other");
    writeBytes("arc/a.dm2", quake2Recording(4));
    writeBytes("arc/other/hl.dem", {'H', 'L', 'D', 'E', 'M', 'O', 0, 0, 5, 0, 0, 0});
    writeBytes("arc/other/z.dm2", {'M', 'V', 'D', '2', 37, 0, 0, 0});
    writeBytes("arc/notes.txt", {'h', 'i'});
    const std::string named = "arc/other/hl.dem is a Half-Life recording; it is not split.\n"
                              "arc/other/z.dm2 is an MVD2 recording; it is not split.\n";
    const struct {
        const char *what;
        std::vector<std::string> arguments;
        int exitCode;
        std::string ending;
    } cases[] = {
        {"in a folder",
         {"arc"},
         0,
         "1 recording: 2 levels would be written, 0 with problems.\n1 other file skipped.\n" + named},
        {"alone in their folder",
         {"arc/other"},
         4,
         "0 recordings: 0 levels would be written, 0 with problems.\n" + named},
        {"given by name",
         {"arc/other/hl.dem", "arc/a.dm2"},
         4,
         "2 recordings: 2 levels would be written, 1 with problems.\n"
         "  arc/other/hl.dem: neither a Quake nor a Quake II recording (exit code 4)\n"},
    };
    for (const auto &c : cases) {
        for (const std::string jobs : {"-j1", "-j3"}) {
            SCOPED_TRACE(std::string(c.what) + " " + jobs);
            std::vector<std::string> arguments = c.arguments;
            arguments.push_back(jobs);
            arguments.push_back("-l");
            const RunResult run = testing_support::runMapcarve(arguments);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
            EXPECT_TRUE(run.output.ends_with(c.ending)) << run.output;
            const bool givenByName = c.arguments[0] == "arc/other/hl.dem";
            EXPECT_EQ(run.output.find("Recording arc/other/hl.dem\narc/other/hl.dem is a Half-Life") !=
                          std::string::npos,
                      givenByName)
                << run.output;
        }
    }
}

TEST(BatchRun, QuietPrintsOnlyProblemsAndOwnFoldersKeepEachRecordingsLevels) {
    ScopedWorkDir dir;
    const Bytes quake2 = quake2Recording(4);
    writeBytes("good.dm2", quake2);
    writeBytes("cut.dm2", Bytes(quake2.begin(), quake2.end() - 3));
    fs::create_directories("out/good"); // a folder of that name is passed over
    const RunResult run = testing_support::runMapcarve({"-q", "-p", "-oout", "good.dm2", "cut.dm2"});
    EXPECT_EQ(run.exitCode, 5);
    const std::string &text = run.output;
    // No banner, no progress line, and no "Recording" line for the recording without problems.
    EXPECT_EQ(text.find("Writing demo to:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Recording good.dm2"), std::string::npos) << text;
    EXPECT_EQ(text.find("Recording cut.dm2\nDamaged block at offset"), 0u) << text;
    EXPECT_TRUE(fs::is_regular_file("out/good_1/q2dm1.dm2"));
    EXPECT_TRUE(fs::is_regular_file("out/good_1/q2dm1_1.dm2"));
    EXPECT_TRUE(fs::is_regular_file("out/cut/q2dm1.dm2"));
    EXPECT_TRUE(fs::is_empty("out/good"));
}

// Quiet, a clean run prints nothing at all: no banner, no line, no summary; and counts of one
// are said in the singular.
TEST(BatchRun, QuietIsQuietAndCountsOfOneAreSingular) {
    ScopedWorkDir dir;
    fs::create_directories("arc");
    writeBytes("arc/a.dm2", quake2Recording(4));
    writeBytes("arc/b.dem", quakeRecording(2));
    writeBytes("arc/notes.txt", {'h', 'i'});
    q2::Recording one;
    one.block(q2::Block().serverData("One").mapConfigString("one.bsp")).block(q2::Block().gameFrame(1));
    one.save("one.dm2");
    fs::create_directories("out");
    const struct {
        std::vector<std::string> arguments;
        std::string output; // all of it, or with "..." in front its end
    } cases[] = {
        {{"-q", "-oout", "arc/a.dm2"}, ""},
        {{"-q", "-oout", "arc"}, ""},
        {{"-qt", "-oout", "arc", "one.dm2"}, ""},
        {{"-oout", "arc/notes.txt", "one.dm2"},
         "...2 recordings: 1 level written, 1 with problems.\n"
         "  arc/notes.txt: neither a Quake nor a Quake II recording (exit code 4)\n"},
        {{"-l", "one.dm2", "arc"},
         "...3 recordings: 5 levels would be written, 0 with problems.\n1 other file skipped.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const RunResult run = testing_support::runMapcarve(c.arguments);
        if (c.output.starts_with("..."))
            EXPECT_TRUE(run.output.ends_with(c.output.substr(3))) << run.output;
        else
            EXPECT_EQ(run.output, c.output);
        fs::remove_all("out");
        fs::create_directories("out");
    }
}

// Every line of "-l --json" parsed back: its fields are what a run then writes.
TEST(JsonList, EachRecordingIsOneObjectWhoseLevelsAreWhatARunWrites) {
    ScopedWorkDir dir;
    const Bytes quake2 = quake2Recording(4);
    writeBytes("duel.dm2", quake2);
    writeBytes("run.dem", quakeRecording(3));
    writeBytes("cut.dm2", Bytes(quake2.begin(), quake2.end() - 3));
    writeBytes("empty.dm2", {});
    const std::vector<std::string> inputs = {"duel.dm2", "run.dem", "cut.dm2", "empty.dm2"};
    std::vector<std::string> arguments = {"-l", "--json", "-oout"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    fs::create_directory("out");
    const RunResult listed = testing_support::runMapcarve(arguments);
    EXPECT_EQ(listed.exitCode, 5);
    EXPECT_TRUE(fs::is_empty("out"));
    std::vector<nlohmann::json> objects;
    for (std::size_t at = 0; at < listed.output.size();) {
        const std::size_t end = listed.output.find('\n', at);
        objects.push_back(nlohmann::json::parse(listed.output.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_EQ(objects.size(), inputs.size()) << listed.output;

    // The run those lines foretell.
    std::vector<std::string> split(inputs.begin(), inputs.end());
    split.insert(split.begin(), "-oout");
    ASSERT_EQ(testing_support::runMapcarve(split).exitCode, 5);
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        const nlohmann::json &recording = objects[r];
        SCOPED_TRACE(inputs[r]);
        EXPECT_EQ(recording["format"], 1);
        EXPECT_EQ(recording["recording"], inputs[r]);
        EXPECT_EQ(recording["bytes"], readBytes(inputs[r]).size());
        EXPECT_EQ(recording["game"], inputs[r].ends_with(".dem") ? "quake" : "quake2");
        for (const nlohmann::json &level : recording["levels"]) {
            const Bytes file = readBytes(level["file"].get<std::string>());
            // The bytes are the file's, a Quake II level file's end marker included.
            EXPECT_EQ(level["bytes"].get<std::size_t>(), file.size()) << level;
            EXPECT_GT(level["blocks"].get<int>(), 0);
        }
    }
    EXPECT_EQ(objects[0]["exit_code"], 0);
    EXPECT_EQ(objects[0]["protocol"], 34);
    EXPECT_EQ(objects[0]["levels"].size(), 2u);
    EXPECT_EQ(objects[0]["levels"][1]["file"], "out/q2dm1_1.dm2");
    EXPECT_EQ(objects[0]["levels"][0]["time"], 0.4); // four frames
    EXPECT_EQ(objects[1]["levels"][0]["map"], "e1m1");
    EXPECT_EQ(objects[1]["levels"][0]["monsters_total"].is_number(), true);
    EXPECT_EQ(objects[2]["exit_code"], 5);
    ASSERT_FALSE(objects[2]["problems"].empty());
    EXPECT_TRUE(objects[2]["problems"][0].get<std::string>().starts_with("Damaged block at offset"));
    EXPECT_EQ(objects[3]["exit_code"], 3);
    EXPECT_EQ(objects[3]["problems"], nlohmann::json::array({"No block found: the recording is empty."}));
    EXPECT_EQ(objects[3]["levels"], nlohmann::json::array());
}

TEST(JsonList, TextThatIsNoUtf8IsWrittenAsTheListsEscapes) {
    EXPECT_EQ(validUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(validUtf8("a\xE9"
                        "b"),
              "a\\xE9b");
    EXPECT_EQ(validUtf8("\xC0\xAF"), "\\xC0\\xAF");   // an overlong '/'
    EXPECT_EQ(validUtf8("line\nnext"), "line\nnext"); // JSON escapes it itself
}

// With "--json" standard output holds JSON lines alone, whatever goes wrong: a refusal, a
// folder or an input that cannot be used go to standard error, and a recording's problems, one
// string each (a hex dump with its line), into its object and onto standard error as well.
TEST(JsonList, StandardOutputHoldsJsonLinesOnly) {
    ScopedWorkDir dir;
    writeBytes("duel.dm2", quake2Recording(2));
    // A temp entity of a type no client knows: its line and the hex dump of its block.
    q2::Recording badEntity;
    badEntity.block(q2::Block().serverData("The Edge").mapConfigString("q2dm1.bsp"));
    badEntity.block(q2::Block().gameFrame(1).byte(3).byte(40));
    badEntity.save("bad.dm2");
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string errors; // the start of what standard error holds
        std::size_t objects;
    } cases[] = {
        {{"--json", "-P", "duel.dm2"}, 1, "Unknown option -P; see --help.\n", 0},
        {{"--json"}, 1, "Option --json lists recordings: give one or more (mapcarve --json <input>...).\n", 0},
        {{"--json", "-omissing", "duel.dm2"}, 1, "Output folder missing does not exist.\n  Reason: ", 0},
        {{"--json", "absent.dm2"}, 1, "Error opening file: absent.dm2\n  Reason: ", 1},
        {{"--json", "duel.dm2", "absent.dm2"}, 1, "Error opening file: absent.dm2\n  Reason: ", 2},
        {{"--json", "bad.dm2"}, 5, "CL_ParseTEnt: bad type=40\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const RunResult run = testing_support::runMapcarve(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.errors.starts_with(c.errors)) << run.errors;
        std::vector<nlohmann::json> objects;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(objects.size(), c.objects) << run.output;
        if (objects.empty()) continue;
        const nlohmann::json &last = objects.back();
        ASSERT_EQ(last["problems"].size(), 1u) << last;
        // The problem is the lines standard error shows, as one string.
        EXPECT_EQ(last["problems"][0].get<std::string>() + "\n", run.errors.substr(run.errors.rfind(c.errors)));
    }
}

// Names and titles carry the list's escapes, so that a backslash and the text "\xC4" differ
// from the byte; the protocol read is told also when it is refused; times are to the
// millisecond.
TEST(JsonList, NamesAreEscapedAsTheListShowsThemAndFiguresAreAsRead) {
    ScopedWorkDir dir;
    q2::Recording named;
    named.block(q2::Block()
                    .serverData("a\\b \xC4 \\xC4")
                    .mapConfigString("m\xC4.bsp")
                    .configString(1312, "Jo\xC4\\male/grunt"));
    named.block(q2::Block().gameFrame(1).nop());
    named.save("named.dm2");
    q2::Recording refused;
    refused.block(q2::Block().serverData("Elsewhere", 35));
    refused.save("refused.dm2");
    writeBytes("run.dem", quakeRecording(3));
    const RunResult run = testing_support::runMapcarve({"--json", "named.dm2", "refused.dm2", "run.dem"});
    std::vector<nlohmann::json> objects;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u) << run.output;
    const nlohmann::json &level = objects[0]["levels"][0];
    EXPECT_EQ(level["title"], "a\\\\b \\xC4 \\\\xC4");
    EXPECT_EQ(level["map"], "m\\xC4.bsp");
    EXPECT_EQ(level["file"], "m\\xC4.dm2");
    EXPECT_EQ(level["players"], nlohmann::json::array({"Jo\\xC4"}));
    EXPECT_EQ(objects[1]["protocol"], 35);
    EXPECT_EQ(objects[1]["exit_code"], 3);
    // Quake's times are 32-bit floats: 0.1 is 0.100000001490116 as read, 0.1 as told.
    for (const auto &quakeLevel : objects[2]["levels"]) {
        const double start = quakeLevel["start"].get<double>();
        EXPECT_EQ(start, std::round(start * 1000) / 1000) << quakeLevel;
        EXPECT_EQ(quakeLevel["time"].get<double>(), std::round(quakeLevel["time"].get<double>() * 1000) / 1000);
    }
    EXPECT_EQ(run.output.find("0000000"), std::string::npos) << run.output;
}

// Levels that "-L" names and a recording lacks are told, for its ranges as for one level; a
// recording left with nothing to write has nothing to split.
TEST(LevelChoice, LevelsTheListNamesAndTheRecordingLacksAreTold) {
    ScopedWorkDir dir;
    writeBytes("duel.dm2", quake2Recording(4)); // two levels
    writeBytes("run.dem", quakeRecording(2));   // two levels
    q2::Recording one;
    one.block(q2::Block().serverData("One").mapConfigString("one.bsp")).block(q2::Block().gameFrame(1));
    one.save("one.dm2");
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string line;
    } cases[] = {
        {{"-L3", "duel.dm2"}, 3, "Level 3 of -L3 is not in duel.dm2: it has 2 levels.\n"},
        {{"-L", "3", "run.dem"}, 3, "Level 3 of -L3 is not in run.dem: it has 2 levels.\n"},
        {{"-L2-5", "duel.dm2"}, 0, "Levels 3-5 of -L2-5 are not in duel.dm2: it has 2 levels.\n"},
        {{"-L1,4-", "run.dem"}, 0, "Levels 4 and on of -L1,4- are not in run.dem: it has 2 levels.\n"},
        {{"-L2", "one.dm2"}, 3, "Level 2 of -L2 is not in one.dm2: it has 1 level.\n"},
        {{"-L2-", "duel.dm2"}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        for (const std::string mode : {"-l", "-oout"}) {
            fs::create_directories("out");
            std::vector<std::string> arguments = c.arguments;
            arguments.insert(arguments.begin(), mode);
            const RunResult run = testing_support::runMapcarve(arguments);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
            if (c.line.empty())
                EXPECT_EQ(run.output.find(" of -L"), std::string::npos) << run.output;
            else
                EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
            fs::remove_all("out");
        }
    }
}

// "-L" writes the levels of its list only; the others are walked, and their names not taken.
TEST(LevelChoice, OnlyTheLevelsOfTheListAreWrittenAndTheOthersTakeNoName) {
    q2::Recording quake2;
    q2::appendLevel(quake2, "The Edge", "q2dm1.bsp", 4);
    q2::appendLevel(quake2, "Tokay's Towers", "q2dm2.bsp", 3, 100);
    q2::appendLevel(quake2, "The Edge", "q2dm1.bsp", 5, 200);
    const Bytes quake = q1::buildRecording({{"the Slipgate Complex", "e1m1", 3},
                                            {"Castle of the Damned", "e1m2", 2},
                                            {"the Slipgate Complex", "e1m1", 4}})
                            .bytes();
    const struct {
        const char *name;
        Bytes bytes;
        std::vector<std::string> levelFiles; // as a run without -L names them
    } games[] = {{"three.dm2", quake2.bytes(), {"q2dm1.dm2", "q2dm2.dm2", "q2dm1_1.dm2"}},
                 {"three.dem", quake, {"e1m1.dem", "e1m2.dem", "e1m1_1.dem"}}};
    for (const auto &game : games) {
        SCOPED_TRACE(game.name);
        ScopedWorkDir dir;
        writeBytes(game.name, game.bytes);
        fs::create_directory("all");
        ASSERT_EQ(testing_support::runMapcarve({"-oall", game.name}).exitCode, 0);
        const struct {
            const char *list;
            std::vector<int> levels; // of the recording, from 1
        } choices[] = {{"-L3", {3}}, {"-L2,3", {2, 3}}, {"-L2-", {2, 3}}, {"-L1-2", {1, 2}}, {"-L4", {}}};
        for (const auto &choice : choices) {
            SCOPED_TRACE(choice.list);
            fs::remove_all("some");
            fs::create_directory("some");
            const RunResult run = testing_support::runMapcarve({"-osome", choice.list, game.name});
            EXPECT_EQ(run.exitCode, choice.levels.empty() ? 3 : 0) << run.output;
            // The levels written take the names they would take alone, the first free ones.
            std::map<std::string, Bytes> expected;
            std::map<std::string, int> taken;
            for (const int level : choice.levels) {
                const std::string &full = game.levelFiles[static_cast<std::size_t>(level - 1)];
                const std::string stem = full.substr(0, full.find_first_of("_."));
                const int number = taken[stem]++;
                const std::string ending = full.substr(full.find('.'));
                expected[number == 0 ? stem + ending : stem + "_" + std::to_string(number) + ending] =
                    readBytes(fs::path("all") / full);
            }
            EXPECT_EQ(filesBelow("some"), expected);
            // The list shows every level, with "-" for the file of those left out.
            const RunResult listed = testing_support::runMapcarve({"-l", "-osome", choice.list, game.name});
            for (int level = 1; level <= 3; ++level) {
                const bool chosen = std::find(choice.levels.begin(), choice.levels.end(), level) != choice.levels.end();
                const std::string rowStart = "\n    " + std::to_string(level) + " -";
                EXPECT_EQ(listed.output.find(rowStart) == std::string::npos, chosen) << listed.output;
            }
        }
    }
}

// With "-c" a list shows the clip: its time as its bytes.
TEST(JsonList, AClipsTimeIsTheStretchItHolds) {
    ScopedWorkDir dir;
    writeBytes("duel.dm2", quake2Recording(40)); // a level of four seconds, then one of 0.3
    const RunResult whole = testing_support::runMapcarve({"--json", "duel.dm2"});
    const RunResult clip = testing_support::runMapcarve({"--json", "-c1-2.5", "duel.dm2"});
    const nlohmann::json wholeLevels = nlohmann::json::parse(whole.output)["levels"];
    const nlohmann::json clipLevels = nlohmann::json::parse(clip.output)["levels"];
    EXPECT_DOUBLE_EQ(wholeLevels[0]["time"].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(clipLevels[0]["time"].get<double>(), 1.5);
    EXPECT_LT(clipLevels[0]["bytes"].get<int>(), wholeLevels[0]["bytes"].get<int>());
    EXPECT_EQ(clipLevels[1]["file"], nullptr) << "the second level ends before the clip's start";
}

} // namespace
