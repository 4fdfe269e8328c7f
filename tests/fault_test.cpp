// Faults on disk, for the Quake splitter and the Quake II rewriter: a directory that cannot be
// written, a scratch file that cannot be created, a write that fails part-way, a rename that
// fails, a level file name taken by a directory and an input that cannot be read. Each run must
// say what went wrong in one line, end with the documented exit code and leave every level
// written before the fault intact. Faults are made so that they hold for root too: a child that
// drops to an unprivileged user, a file-size limit, or a preloaded library that fails one call.
// On Windows, which has none of these, the faults that need them are left out and the ones a
// plain run can meet stay: a name taken by a directory or by a read-only file.
#include "tests/output_invariants.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#ifndef _WIN32 // the faults made by fork, setuid, setrlimit and LD_PRELOAD
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::readBytes;
using testing_support::RunResult;
using Bytes = std::vector<std::uint8_t>;

struct Fault {
    bool unprivileged = false;   // run as an ordinary user, so that permission bits hold
    long long fileSizeLimit = 0; // bytes one file may grow to; 0 for no limit
    std::string failingCall;     // "fopen" or "rename", made to fail by the preloaded library
    std::string failingName;
    int failingAt = 1;
};

#ifndef _WIN32 // the faults need fork, setuid, setrlimit and LD_PRELOAD
constexpr uid_t unprivilegedUser = 65534;

// The executable, copied where an unprivileged user may run it whatever the build folder's access;
// the copy goes when the test program ends.
struct CopiedExecutable {
    CopiedExecutable() {
        folder = (fs::temp_directory_path() / "mapcarve-fault-exe-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = (fs::path(folder) / "mapcarve").string();
        fs::copy_file(MAPCARVE_EXECUTABLE, path);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    ~CopiedExecutable() {
        std::error_code error;
        fs::remove_all(folder, error);
    }
    std::string folder;
    std::string path;
};

const std::string &reachableExecutable() {
    static const CopiedExecutable copy;
    return copy.path;
}

// Runs the executable in `directory` with the fault in place; standard output and standard
// error are kept apart in files outside that directory.
RunResult runWithFault(const fs::path &directory, const std::vector<std::string> &arguments, const Fault &fault) {
    const bool dropUser = fault.unprivileged && geteuid() == 0;
    const std::string executable = dropUser ? reachableExecutable() : std::string(MAPCARVE_EXECUTABLE);
    const std::string capture = (fs::temp_directory_path() / ("mapcarve-fault-" + std::to_string(getpid()))).string();
    const std::string outPath = capture + ".out", errPath = capture + ".err";

    std::vector<std::string> argvText = {executable};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(directory.c_str()) != 0) _exit(126);
        if (fault.fileSizeLimit > 0) {
            // A write past the limit then fails with EFBIG instead of ending the process.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {static_cast<rlim_t>(fault.fileSizeLimit), static_cast<rlim_t>(fault.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (!fault.failingCall.empty())
            testing_support::preloadFaultShim(fault.failingCall, fault.failingName, fault.failingAt);
        if (dropUser && (setgroups(0, nullptr) != 0 || setgid(unprivilegedUser) != 0 || setuid(unprivilegedUser) != 0))
            _exit(125);
        execv(executable.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes out = readBytes(outPath), err = readBytes(errPath);
    result.output.assign(out.begin(), out.end());
    result.errors.assign(err.begin(), err.end());
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}

Fault asUnprivilegedUser() {
    Fault fault;
    fault.unprivileged = true;
    return fault;
}
Fault withFileSizeLimit(long long bytes) {
    Fault fault;
    fault.fileSizeLimit = bytes;
    return fault;
}
Fault failingCall(const char *call, const char *name, int at = 1) {
    Fault fault;
    fault.failingCall = call;
    fault.failingName = name;
    fault.failingAt = at;
    return fault;
}

#else
// A plain run in `directory`, through the test helper; Windows has no way here to make a fault.
RunResult runWithFault(const fs::path &directory, const std::vector<std::string> &arguments, const Fault &fault) {
    EXPECT_FALSE(fault.unprivileged || fault.fileSizeLimit > 0 || !fault.failingCall.empty());
    const fs::path previous = fs::current_path();
    fs::current_path(directory);
    RunResult result = testing_support::runMapcarve(arguments);
    fs::current_path(previous);
    return result;
}
#endif

RunResult runPlain(const fs::path &directory, const std::vector<std::string> &arguments) {
    return runWithFault(directory, arguments, Fault{});
}

#ifndef _WIN32 // used by the faults made by the POSIX mechanism only
// The line that follows every line reporting a failed system call.
std::string reasonLine(int error) { return std::string("  Reason: ") + std::strerror(error) + "\n"; }
#endif

int countLines(const std::string &output, const std::string &line) {
    int count = 0;
    for (std::size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
        if (at == 0 || output[at - 1] == '\n') ++count;
    return count;
}

// The two kinds of recording, each with three levels whose files a clean run names as given.
struct Game {
    const char *name;
    std::string inputName;
    Bytes recording;
    std::vector<std::string> levelFiles;
    std::int64_t longestBlock;
};

Bytes quakeRecording(int secondLevelBlocks) {
    const auto level = [](const char *title, const char *mapName, int blocks, int padding) {
        q1::Level level;
        level.title = title;
        level.mapName = mapName;
        level.blocks = blocks;
        level.padding = padding;
        return level;
    };
    return q1::buildRecording({level("the Slipgate Complex", "e1m1", 4, 0),
                               level("Castle of the Damned", "e1m2", secondLevelBlocks, 30),
                               level("the Necropolis", "e1m3", 3, 0)})
        .bytes();
}

Bytes quake2Recording(int secondLevelFrames) {
    q2::Recording recording;
    q2::appendLevel(recording, "The Edge", "q2dm1.bsp", 12);
    q2::appendLevel(recording, "Tokay's Towers", "q2dm2.bsp", secondLevelFrames, 100);
    q2::appendLevel(recording, "The Frag Pipe", "q2dm3.bsp", 5, 100 + secondLevelFrames);
    return recording.endMarker().bytes();
}

// The second level is made large when a test needs it to outgrow a file-size limit.
std::vector<Game> games(bool largeSecondLevel = false) {
    Game quake{
        "Quake", "three.dem", quakeRecording(largeSecondLevel ? 400 : 4), {"e1m1.dem", "e1m2.dem", "e1m3.dem"}, 0};
    Game quake2{"Quake II",
                "three.dm2",
                quake2Recording(largeSecondLevel ? 400 : 12),
                {"q2dm1.dm2", "q2dm2.dm2", "q2dm3.dm2"},
                0};
    quake2.longestBlock = output_invariants::longestQuake2Block(quake2.recording);
    return {quake, quake2};
}

// A work directory with the recording in it and a clean run's level files in "reference".
class FaultTest : public ::testing::Test {
  protected:
    // An unprivileged run must be able to reach its folder inside the work directory.
    void SetUp() override {
        fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    }

    fs::path prepare(const Game &game) {
        const fs::path folder = work_.path() / (game.inputName + ".run");
        fs::create_directory(folder);
        fs::create_directory(folder / "reference");
        testing_support::writeBytes(folder / game.inputName, game.recording);
        // The recording lies in the folder above the reference run's.
        const RunResult clean = runPlain(folder / "reference", {"../" + game.inputName});
        EXPECT_EQ(clean.exitCode, 0) << clean.output;
        for (const std::string &name : game.levelFiles)
            EXPECT_TRUE(fs::is_regular_file(folder / "reference" / name)) << name;
        return folder;
    }

    static Bytes reference(const fs::path &folder, const std::string &levelFile) {
        return readBytes(folder / "reference" / levelFile);
    }

    // Every level file left in the folder keeps the invariants of its kind.
    static void expectInvariants(const fs::path &folder, const Game &game) {
        EXPECT_EQ(output_invariants::checkLevelFilesIn(folder, game.longestBlock, game.inputName), "");
    }

    testing_support::ScopedWorkDir work_;
};

#ifndef _WIN32 // a run as an unprivileged user, whom permission bits hold
TEST_F(FaultTest, DirectoryThatCannotBeWrittenLosesEveryLevelAndSaysSo) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(folder / game.inputName,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const RunResult run = runWithFault(folder, {game.inputName}, asUnprivilegedUser());
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);

        EXPECT_EQ(run.exitCode, 2) << run.output;
        // Told once, before the recording is read, naming the folder and not the scratch file.
        EXPECT_EQ(countLines(run.output, "Cannot write into the output folder " + fs::canonical(folder).string() +
                                             ".\n" + reasonLine(EACCES)),
                  1)
            << run.output;
        EXPECT_EQ(run.output.find("demo.tmp"), std::string::npos) << run.output;
        EXPECT_EQ(run.errors, "");
        for (const std::string &name : game.levelFiles) EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
}
#endif

#ifndef _WIN32 // a preloaded library that fails fopen
TEST_F(FaultTest, ScratchFileThatCannotBeCreatedAtTheStart) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        const RunResult run = runWithFault(folder, {game.inputName}, failingCall("fopen", "demo.tmp", 1));

        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_EQ(
            countLines(run.output, "Cannot write into the output folder " + fs::canonical(folder).string() + ".\n"), 1)
            << run.output;
        EXPECT_FALSE(fs::exists(folder / game.levelFiles[0]));
        if (std::string(game.name) == "Quake") {
            // Only the first level is lost; the others are written as usual.
            for (std::size_t i = 1; i < game.levelFiles.size(); ++i)
                EXPECT_EQ(readBytes(folder / game.levelFiles[i]), reference(folder, game.levelFiles[i]));
        } else {
            // The rewriter does not read the recording at all.
            for (const std::string &name : game.levelFiles) EXPECT_FALSE(fs::exists(folder / name)) << name;
        }
    }
}
#endif

TEST_F(FaultTest, AScratchNameTakenBeforeTheRunIsPassedOverAndKept) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        fs::create_directories(folder / "demo.tmp" / "kept");
        testing_support::writeBytes(folder / "demo_1.tmp", {'m', 'i', 'n', 'e'});
        const RunResult run = runPlain(folder, {game.inputName});

        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(fs::is_directory(folder / "demo.tmp" / "kept"));
        EXPECT_EQ(readBytes(folder / "demo_1.tmp"), (Bytes{'m', 'i', 'n', 'e'}));
        EXPECT_FALSE(fs::exists(folder / "demo_2.tmp"));
        for (const std::string &name : game.levelFiles)
            EXPECT_EQ(readBytes(folder / name), reference(folder, name)) << name;
    }
}

#ifndef _WIN32 // a preloaded library that fails fopen
TEST_F(FaultTest, ScratchFileThatCannotBeCreatedAtALevelSplitKeepsTheLevelsBefore) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        const RunResult run = runWithFault(folder, {game.inputName}, failingCall("fopen", "demo.tmp", 2));

        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_EQ(
            countLines(run.output, "Cannot write into the output folder " + fs::canonical(folder).string() + ".\n"), 1)
            << run.output;
        EXPECT_EQ(readBytes(folder / game.levelFiles[0]), reference(folder, game.levelFiles[0]));
        EXPECT_FALSE(fs::exists(folder / game.levelFiles[1]));
        if (std::string(game.name) == "Quake") {
            // Only the level without a scratch file is lost; the next one is written as usual.
            EXPECT_EQ(readBytes(folder / game.levelFiles[2]), reference(folder, game.levelFiles[2]));
        } else {
            // The rewriter ends the run there.
            EXPECT_FALSE(fs::exists(folder / game.levelFiles[2]));
        }
        expectInvariants(folder, game);
    }
}
#endif

#ifndef _WIN32 // a file-size limit (RLIMIT_FSIZE) and a preloaded library that fills the disk
// "stem.ext" becomes "stem.partial.ext".
std::string partialName(const std::string &levelFile) {
    const fs::path name(levelFile);
    return name.stem().string() + ".partial" + name.extension().string();
}

TEST_F(FaultTest, ALevelThatCannotBeWrittenWholeIsKeptAsPartialAndEndsTheRun) {
    for (const Game &game : games(true)) {
        const fs::path reference = prepare(game) / "reference";
        const auto firstLevelBytes = static_cast<long long>(readBytes(reference / game.levelFiles[0]).size());
        const struct {
            const char *what;
            Fault fault;
            long long bytesOfSecondLevel; // what reaches the disk of the second level
            int error;
        } cases[] = {
            {"a file-size limit", withFileSizeLimit(4096), 4096, EFBIG},
            {"a full disk", failingCall("fwrite", "", static_cast<int>(firstLevelBytes + 3000)), 3000, ENOSPC},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(game.name) + ", " + c.what);
            const fs::path folder = work_.path() / (std::string(game.name) + c.what);
            fs::create_directories(folder);
            fs::copy_file(reference.parent_path() / game.inputName, folder / game.inputName);
            const RunResult run = runWithFault(folder, {game.inputName}, c.fault);

            EXPECT_EQ(run.exitCode, 2) << run.output;
            const std::string partial = partialName(game.levelFiles[1]);
            EXPECT_NE(run.output.find("Error writing file: " + partial + "; the level in it is incomplete.\n" +
                                      reasonLine(c.error)),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(countLines(run.output, "Writing demo to: " + game.levelFiles[1] + "\n"), 0) << run.output;
            EXPECT_EQ(readBytes(folder / game.levelFiles[0]), readBytes(reference / game.levelFiles[0]));
            // The cut-off level never takes the level's name; its file holds the level's start.
            EXPECT_FALSE(fs::exists(folder / game.levelFiles[1]));
            const Bytes cut = readBytes(folder / partial);
            const Bytes whole = readBytes(reference / game.levelFiles[1]);
            EXPECT_EQ(cut.size(), static_cast<std::size_t>(c.bytesOfSecondLevel));
            EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
            // The run ends there: no third level, no scratch file.
            EXPECT_EQ(testing_support::filesIn(folder),
                      (std::vector<std::string>{game.levelFiles[0], partial, game.inputName}));

            // A later run names its levels as if the partial file were not there.
            const RunResult again = runPlain(folder, {game.inputName});
            EXPECT_EQ(again.exitCode, 0) << again.output;
            const std::string renamedFirst =
                fs::path(game.levelFiles[0]).stem().string() + "_1" + fs::path(game.levelFiles[0]).extension().string();
            for (const std::string &name : {renamedFirst, game.levelFiles[1], game.levelFiles[2]})
                EXPECT_EQ(countLines(again.output, "Writing demo to: " + name + "\n"), 1) << again.output;
            EXPECT_EQ(readBytes(folder / game.levelFiles[1]), whole);
            EXPECT_EQ(readBytes(folder / partial), cut);
        }
    }
}

TEST_F(FaultTest, AFullDiskEndsARunOfSeveralRecordingsWithEveryRecordingAfterIt) {
    const Game game = games()[1];
    const fs::path folder = prepare(game);
    for (const char *name : {"a.dm2", "b.dm2", "c.dm2"}) fs::copy_file(folder / game.inputName, folder / name);
    const auto firstRecording = static_cast<int>(readBytes(folder / "reference" / game.levelFiles[0]).size() +
                                                 readBytes(folder / "reference" / game.levelFiles[1]).size() +
                                                 readBytes(folder / "reference" / game.levelFiles[2]).size());
    // The disk fills up inside the second recording's first level.
    const RunResult run =
        runWithFault(folder, {"-j1", "-p", "a.dm2", "b.dm2", "c.dm2"}, failingCall("fwrite", "", firstRecording + 200));

    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("3 recordings: 3 levels written, 2 with problems.\n"
                              "  b.dm2: a level could not be written (exit code 2)\n"
                              "  c.dm2: not split, the run ended at a level that could not be written\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Recording c.dm2"), std::string::npos) << run.output;
    for (const std::string &name : game.levelFiles)
        EXPECT_EQ(readBytes(folder / "a" / name), readBytes(folder / "reference" / name)) << name;
    EXPECT_FALSE(fs::exists(folder / "c"));
}

// "-L" leaves levels out without writing them: a disk with room for the wanted level alone
// takes it whole, whatever the levels before it hold.
TEST_F(FaultTest, ALevelThatTheListLeavesOutTouchesNoDisk) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        const Bytes wanted = reference(folder, game.levelFiles[1]);
        const RunResult run =
            runWithFault(folder, {"-L2", game.inputName}, failingCall("fwrite", "", static_cast<int>(wanted.size())));

        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(countLines(run.output, "Writing demo to: " + game.levelFiles[1] + "\n"), 1) << run.output;
        EXPECT_EQ(readBytes(folder / game.levelFiles[1]), wanted);
        EXPECT_EQ(testing_support::filesIn(folder), (std::vector<std::string>{game.levelFiles[1], game.inputName}));
    }
}

TEST_F(FaultTest, ALevelCutOffBeforeItsFirstWholeBlockLeavesNothing) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        const RunResult run = runWithFault(folder, {game.inputName}, failingCall("fwrite", "", 20));

        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find("Error writing file for " + game.levelFiles[0] +
                                  "; nothing of the level was kept.\n" + reasonLine(ENOSPC)),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(testing_support::filesIn(folder), (std::vector<std::string>{game.inputName}));
    }
}
#endif

#ifndef _WIN32 // a preloaded library that fails a write into the temporary file
TEST_F(FaultTest, HeldLinesOutliveAWriteOfTheirTemporaryFileThatFailsPartWay) {
    // The Quake splitter tells its levels once the scan is over; beyond 64 KiB their lines wait
    // in a temporary file. One of its writes stops half way, as in a temporary folder that fills
    // up and frees again, and the writes after it succeed: the lines come out as a clean run's.
    std::vector<q1::Level> levels(3000);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i].title = "Level number " + std::to_string(i);
        levels[i].mapName = i % 2 == 0 ? "e1m1" : "e2m2";
        levels[i].blocks = 1;
    }
    const fs::path folder = work_.path() / "many";
    fs::create_directories(folder / "reference");
    testing_support::writeBytes(folder / "many.dem", q1::buildRecording(levels).bytes());
    const RunResult clean = runPlain(folder / "reference", {"../many.dem"});
    ASSERT_EQ(clean.exitCode, 0) << clean.errors;
    ASSERT_GT(clean.output.size(), 4u * 64 * 1024) << "the lines take several writes of the temporary file";
    for (const int failingWrite : {1, 2}) {
        SCOPED_TRACE(failingWrite);
        const fs::path faulted = folder / ("faulted" + std::to_string(failingWrite));
        fs::create_directory(faulted);
        const RunResult run = runWithFault(faulted, {"../many.dem"}, failingCall("tmpfile-fwrite", "", failingWrite));
        EXPECT_EQ(run.exitCode, 0) << run.errors;
        EXPECT_TRUE(run.output == clean.output) << "the lines differ from a clean run's";
        EXPECT_EQ(run.errors, "");
    }
}
#endif

#ifndef _WIN32 // a preloaded library that fails rename
TEST_F(FaultTest, RenameThatFailsKeepsTheLevelInTheScratchFile) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        const RunResult run = runWithFault(folder, {game.inputName}, failingCall("rename", "demo.tmp"));

        EXPECT_EQ(run.exitCode, 2) << run.output;
        const std::string line =
            "Unable to rename demo.tmp to " + game.levelFiles[0] + "; the level is kept in demo.tmp.\n";
        EXPECT_EQ(countLines(run.output, line), 1) << run.output;
        EXPECT_FALSE(fs::exists(folder / game.levelFiles[0]));
        EXPECT_EQ(readBytes(folder / "demo.tmp"), reference(folder, game.levelFiles[0]));
        // The later levels go through another scratch file, so the kept level is not emptied.
        for (std::size_t i = 1; i < game.levelFiles.size(); ++i)
            EXPECT_EQ(readBytes(folder / game.levelFiles[i]), reference(folder, game.levelFiles[i]))
                << game.levelFiles[i];
        EXPECT_FALSE(fs::exists(folder / "demo_1.tmp"));
        expectInvariants(folder, game);
    }
}
#endif

TEST_F(FaultTest, LevelFileNameTakenByADirectoryMovesToTheNextNumber) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        fs::create_directories(folder / game.levelFiles[0] / "inside");
        const RunResult run = runPlain(folder, {game.inputName});

        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(fs::is_directory(folder / game.levelFiles[0] / "inside"));
        const std::string numbered =
            fs::path(game.levelFiles[0]).stem().string() + "_1" + fs::path(game.levelFiles[0]).extension().string();
        EXPECT_EQ(readBytes(folder / numbered), reference(folder, game.levelFiles[0]));
        for (std::size_t i = 1; i < game.levelFiles.size(); ++i)
            EXPECT_EQ(readBytes(folder / game.levelFiles[i]), reference(folder, game.levelFiles[i]));
        expectInvariants(folder, game);
    }
}

// Read-only files in the way of the scratch name and of a level's name, on every system: the run
// passes over them and leaves them as they are, opening neither.
TEST_F(FaultTest, ReadOnlyFilesInTheWayArePassedOverAndKept) {
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        const Bytes mine = {'m', 'i', 'n', 'e'};
        for (const std::string &name : {std::string("demo.tmp"), game.levelFiles[1]}) {
            testing_support::writeBytes(folder / name, mine);
            fs::permissions(folder / name, readOnly);
        }
        const RunResult run = runPlain(folder, {game.inputName});

        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string numbered =
            fs::path(game.levelFiles[1]).stem().string() + "_1" + fs::path(game.levelFiles[1]).extension().string();
        EXPECT_EQ(countLines(run.output, "Writing demo to: " + numbered + "\n"), 1) << run.output;
        for (const std::string &name : {std::string("demo.tmp"), game.levelFiles[1]}) {
            EXPECT_EQ(readBytes(folder / name), mine) << name;
            EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::owner_write, fs::perms::none) << name;
            fs::permissions(folder / name, fs::perms::owner_write, fs::perm_options::add);
            fs::remove(folder / name); // not a level file of the run's
        }
        EXPECT_EQ(readBytes(folder / numbered), reference(folder, game.levelFiles[1]));
        EXPECT_FALSE(fs::exists(folder / "demo_2.tmp"));
        for (const std::size_t i : {std::size_t{0}, std::size_t{2}})
            EXPECT_EQ(readBytes(folder / game.levelFiles[i]), reference(folder, game.levelFiles[i]));
        expectInvariants(folder, game);
    }
}

#ifndef _WIN32 // a run as an unprivileged user, whom permission bits hold
TEST_F(FaultTest, InputThatCannotBeReadEndsTheRunWithExitCodeOne) {
    for (const char *ending : {"dem", "dm2"}) {
        SCOPED_TRACE(ending);
        const fs::path folder = work_.path() / (std::string("input-") + ending);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::all);
        const std::string directoryName = std::string("folder.") + ending;
        fs::create_directory(folder / directoryName);
        const std::string lockedName = std::string("locked.") + ending;
        testing_support::writeBytes(folder / lockedName,
                                    ending == std::string("dem") ? quakeRecording(2) : quake2Recording(2));
        fs::permissions(folder / lockedName, fs::perms::none);

        struct Case {
            std::string input;
            Fault fault;
            int reason;
        };
        for (const Case &c : {Case{directoryName, {}, EISDIR}, Case{directoryName, asUnprivilegedUser(), EISDIR},
                              Case{lockedName, asUnprivilegedUser(), EACCES}}) {
            SCOPED_TRACE(c.input);
            const RunResult run = runWithFault(folder, {c.input}, c.fault);
            EXPECT_EQ(run.exitCode, 1) << run.output;
            EXPECT_EQ(countLines(run.output, "Error opening file: " + c.input + "\n"), 1) << run.output;
            EXPECT_EQ(countLines(run.output, "Error opening file: " + c.input + "\n" + reasonLine(c.reason)), 1)
                << run.output;
        }
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{directoryName, lockedName}));
    }
}
#endif

// An output folder that an ordinary user may not enter or not write: the run says which and why.
// One behind a folder it cannot search is not known to exist; one it cannot write is told once,
// by the folder's name as given; either way before anything is read, by a list as by a run.
#ifndef _WIN32 // a run as an unprivileged user, whom permission bits hold
TEST_F(FaultTest, OutputFolderThatCannotBeUsedIsReportedWithItsReason) {
    for (const Game &game : games()) {
        SCOPED_TRACE(game.name);
        const fs::path folder = prepare(game);
        fs::create_directories(folder / "locked" / "levels");
        fs::create_directory(folder / "readonly");
        fs::permissions(folder / "locked", fs::perms::none);
        fs::permissions(folder / "readonly", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
        const struct {
            std::vector<std::string> options;
            int exitCode;
            std::string lines;
        } cases[] = {
            {{"-olocked/levels"}, 1, "Output folder locked/levels does not exist.\n" + reasonLine(EACCES)},
            {{"-oreadonly"}, 2, "Cannot write into the output folder readonly.\n" + reasonLine(EACCES)},
            {{"-l", "-oreadonly"}, 2, "Cannot write into the output folder readonly.\n" + reasonLine(EACCES)},
            {{"-p", "-oreadonly"}, 2, "Cannot write into the output folder readonly.\n" + reasonLine(EACCES)},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.options.back());
            std::vector<std::string> arguments = c.options;
            arguments.push_back(game.inputName);
            const RunResult run = runWithFault(folder, arguments, asUnprivilegedUser());
            EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
            EXPECT_TRUE(run.output.ends_with(c.lines)) << run.output;
            EXPECT_EQ(run.errors, "");
        }
        fs::permissions(folder / "locked", fs::perms::owner_all);
        fs::permissions(folder / "readonly", fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(folder / "locked" / "levels"));
        EXPECT_TRUE(fs::is_empty(folder / "readonly"));
    }
}
#endif

} // namespace
