// The command line: options and file name into the settings and the request, the "s" number, and
// whole runs of the executable for the usage, help and version texts, the open errors with their
// reasons, the output folder, the choice of splitter by the name, and progress through a pipe.
#include "app/command_line.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <iterator>

#ifndef _WIN32 // the FIFO and pipe test
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::runMapcarve;
using testing_support::ScopedWorkDir;

const std::string bannerText = "Mapcarve Version 1.02\n\n"
                               "Written by the Mapcarve developers.\n"
                               "For updates and information, see:\n"
                               "https://mapcarve.example.org/\n\n";

const std::string usageText = "Usage:  MAPCARVE [options] <filename>\n"
                              "\n"
                              "Splits Quake 1 or 2 demo files into individual level demos.\n"
                              "Also adds extra effects to the output demo.\n"
                              "Output files are named the same as the map file.\n"
                              "\nOptions:\n"
                              "  -t turn on level time in bottom right corner\n"
                              "  -s<n> turn on slow motion where n is the number of times to\n"
                              "    duplicate each frame.\n"
                              "  -o<folder> write the level demos into that folder (also -o <folder>)\n"
                              "  -l list the levels and what would be written, write nothing\n"
                              "  --json with -l, the list as JSON, one line per recording\n"
                              "  -L<list> write only these levels: -L3, -L2,5, -L2-4, -L3-\n"
                              "  -c<from>-<to> write only that stretch of level time: -c1:20-2:05, -c1:20-\n"
                              "  -j<n> split up to n recordings at once (default: one per processor)\n"
                              "  -p write each recording's levels into a folder of its own\n"
                              "  -q print only what went wrong and the summary\n"
                              "  Several files, folders (their .dem, .dm2 and .gz recordings) and - (standard\n"
                              "  input) may be given; -- ends the options.\n"
                              "  --help, --version\n";

// What help adds to the usage text.
const std::string helpText =
    "\nTimes of -c: seconds (75, 75.5), m:ss (1:15) or h:mm:ss (0:01:15), fractions allowed;\n"
    "  either end may be left out: -c1:20-2:05, -c1:20-, -c-2:05.\n"
    "\nExit codes:\n"
    "  0  every level written (or the help or version shown)\n"
    "  1  an input could not be opened, or an argument or the output folder was refused\n"
    "  2  a level's file could not be written, or the output folder takes no file\n"
    "  3  nothing to split: no level, an empty recording, or a protocol not supported\n"
    "  4  not a Quake or a Quake II recording\n"
    "  5  split, but the recording's bytes were damaged\n"
    "  128+n  interrupted by signal n (130 for Ctrl+C)\n"
    "\nExamples:\n"
    "  mapcarve -t run.dm2                 split, with the level clock\n"
    "  mapcarve -l --json archive/         list every recording in a folder, as JSON\n"
    "  mapcarve -q -p -olevels archive/    split a folder, each recording's levels apart\n";

// Each case's settings are what parseArguments returns for its arguments.
class ParseArguments : public ::testing::Test {
  protected:
    Settings settings;
    Request request = Request::split;
    Refusal refusal = Refusal::none;
    std::string refusedArgument;
    void parse(const std::vector<std::string> &arguments) {
        std::vector<const char *> argv = {"mapcarve"};
        for (const std::string &argument : arguments) argv.push_back(argument.c_str());
        const CommandLine commandLine = parseArguments(static_cast<int>(argv.size()), argv.data());
        settings = commandLine.settings;
        request = commandLine.request;
        refusal = commandLine.refusal;
        refusedArgument = commandLine.refusedArgument;
    }
};

struct ArgumentCase {
    std::vector<std::string> arguments;
    std::string fileName;
    std::int32_t clock;
    std::int32_t repeats;
    std::string folder = "";
    bool listOnly = false;
    Request request = Request::split;
    Refusal refusal = Refusal::none;
    std::string refusedArgument = ""; // the first argument refused, as given
};

TEST_F(ParseArguments, FillsTheSettingsFromOptionsAndFileName) {
    const ArgumentCase cases[] = {
        {{"-t"}, "", 1, 0},
        // Every letter is read, and one the tool does not know is refused; letters are
        // case-sensitive.
        {{"-tx"}, "", 1, 0, "", false, Request::refused, Refusal::unknownOption, "-x"},
        {{"-T"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "-T"},
        {{"-S5"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "-S"},
        {{"-H"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "-H"},
        {{"-O/tmp"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "-O"},
        {{"/x"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "/x"},
        {{"- t"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "- "},
        {{"-t", "-x", "-y"}, "", 1, 0, "", false, Request::refused, Refusal::unknownOption, "-x"}, // the first
        // Letters that take no value may stand together.
        {{"-tl"}, "", 1, 0, "", true},
        {{"-lt", "x.dm2"}, "x.dm2", 1, 0, "", true},
        {{"-ts3"}, "", 1, 3}, // a letter that takes a value takes the rest
        {{"-to", "levels"}, "", 1, 0, "levels"},
        {{"-s3"}, "", 0, 3},
        {{"-s-2"}, "", 0, -2},         // negative counts are stored as they are
        {{"-s  +7"}, "", 0, 7},        // white space, then a sign
        {{"-s\t\n\v\f\r9"}, "", 0, 9}, // every white-space character 0x09 to 0x0D
        {{"-s007"}, "", 0, 7},
        {{"-s5", "-s2", "x.dm2"}, "x.dm2", 0, 2}, // a later "s" replaces an earlier one
        {{"-s100"}, "", 0, 100},
        {{"-s-500"}, "", 0, -500}, // no slow motion, as 0
        // A value may stand in the next argument, whatever it is.
        {{"-s", "3"}, "", 0, 3},
        {{"-s 3"}, "", 0, 3},
        {{"/s", "4", "x.dem"}, "x.dem", 0, 4},
        {{"-s", "x.dm2"}, "", 0, 0, "", false, Request::refused, Refusal::badRepeatCount, "-s x.dm2"},
        {{"-s"}, "", 0, 0, "", false, Request::refused, Refusal::missingValue, "-s"},
        {{"-s5", "-s"}, "", 0, 5, "", false, Request::refused, Refusal::missingValue, "-s"},
        {{"-s4x"}, "", 0, 0, "", false, Request::refused, Refusal::badRepeatCount, "-s4x"},
        {{"-s0x10"}, "", 0, 0, "", false, Request::refused, Refusal::badRepeatCount, "-s0x10"}, // decimal only
        {{"-s+-3"}, "", 0, 0, "", false, Request::refused, Refusal::badRepeatCount, "-s+-3"},   // one sign at most
        {{"/s2\\x"}, "", 0, 0, "", false, Request::refused, Refusal::badRepeatCount, "/s2\\x"},
        {{"-s101"}, "", 0, 101, "", false, Request::refused, Refusal::slowMotionTooSlow, "-s101"},
        {{"/s 200"}, "", 0, 200, "", false, Request::refused, Refusal::slowMotionTooSlow, "/s 200"},
        {{"-s", "200"}, "", 0, 200, "", false, Request::refused, Refusal::slowMotionTooSlow, "-s 200"},
        {{"-s99999999999"}, "", 0, INT32_MAX, "", false, Request::refused, Refusal::slowMotionTooSlow, "-s99999999999"},
        // Every "-s" given is looked at, also one that a later one replaces.
        {{"-s500", "-s2"}, "", 0, 2, "", false, Request::refused, Refusal::slowMotionTooSlow, "-s500"},
        {{"a.dem", "b.dem"}, "a.dem|b.dem", 0, 0}, // every file name is split, in order
        {{"/t", "/s4", "x.dem"}, "x.dem", 1, 4},   // '/' works as '-'
        {{"/t", "/s-3"}, "", 1, -3},               // '/' with no second '/' begins an option
        {{"/tmp/x.dem"}, "/tmp/x.dem", 0, 0},      // a second '/' makes a path from the root
        // '/' and what is there: a file or folder by that name is an input, "/" the root.
        {{"/tmp"}, "/tmp", 0, 0},
        {{"-l", "/tmp"}, "/tmp", 0, 0, "", true},
        {{"/"}, "/", 0, 0},
        // Windows paths: a drive letter or a '\\' in front is a file name, never an option.
        {{"C:\\demos\\run.dm2"}, "C:\\demos\\run.dm2", 0, 0},
        {{"\\demos\\x.dm2", "/t"}, "\\demos\\x.dm2", 1, 0},
        {{"/s2", "c:run.dem"}, "c:run.dem", 0, 2},
        {{"C:/demos/run.dm2"}, "C:/demos/run.dm2", 0, 0},
        {{"\\\\server\\share\\x.dem"}, "\\\\server\\share\\x.dem", 0, 0},
        {{"/t", "D:\\a b\\x.dem", "/s3"}, "D:\\a b\\x.dem", 1, 3},
        {{"-oC:\\levels", "x.dm2"}, "x.dm2", 0, 0, "C:\\levels"},
        {{"/o\\levels"}, "", 0, 0, "\\levels"},
        {{"/home/me/demos/big.dm2", "-s2"}, "/home/me/demos/big.dm2", 0, 2},
        {{"//x.dem"}, "//x.dem", 0, 0},
        {{"/tx/"}, "/tx/", 0, 0},
        {{"/tmp/a.dem", "b.dem"}, "/tmp/a.dem|b.dem", 0, 0}, // of either kind
        {{"a.dem", "/tmp/b.dem"}, "a.dem|/tmp/b.dem", 0, 0},
        {{"-o/tmp/levels", "x.dem"}, "x.dem", 0, 0, "/tmp/levels"}, // the folder in the same argument
        {{"-olevels"}, "", 0, 0, "levels"},
        {{"/olevels"}, "", 0, 0, "levels"},
        {{"/o/tmp/levels"}, "/o/tmp/levels", 0, 0}, // a path, not an option
        {{"-oa", "-o."}, "", 0, 0, "."},            // "-o." is the current directory
        {{"-oa", "-ob"}, "", 0, 0, "b"},
        {{"-o", "levels", "x.dm2"}, "x.dm2", 0, 0, "levels"}, // "-o" alone takes the next argument
        {{"x.dem", "/o", "levels"}, "x.dem", 0, 0, "levels"},
        {{"-o", "-t"}, "", 0, 0, "-t"}, // whatever the next argument is
        {{"-o", "--help"}, "", 0, 0, "--help"},
        {{"-oa", "-o"}, "", 0, 0, "a", false, Request::refused, Refusal::missingValue, "-o"},
        {{"x.dem", "/o"}, "x.dem", 0, 0, "", false, Request::refused, Refusal::missingValue, "/o"},
        {{"-l", "x.dm2"}, "x.dm2", 0, 0, "", true},
        {{"/l"}, "", 0, 0, "", true},
        {{"-L"}, "", 0, 0, "", false, Request::refused, Refusal::missingValue, "-L"}, // "-L" takes a list of levels
        {{"-L", "0"}, "", 0, 0, "", false, Request::refused, Refusal::badLevelList, "-L 0"},
        {{"-c"}, "", 0, 0, "", false, Request::refused, Refusal::missingValue, "-c"},
        {{"-c", "2:00-1:00"}, "", 0, 0, "", false, Request::refused, Refusal::clipEndsTooSoon, "-c 2:00-1:00"},
        {{"--help"}, "", 0, 0, "", false, Request::help},
        {{"-t", "x.dem", "-h"}, "x.dem", 1, 0, "", false, Request::help},
        {{"/h", "-s2"}, "", 0, 2, "", false, Request::help},
        {{"-?"}, "", 0, 0, "", false, Request::help},
        {{"x.dm2", "/?"}, "x.dm2", 0, 0, "", false, Request::help},
        // Its 'h' asks for help, which wins over the letters it does not know.
        {{"-help"}, "", 0, 0, "", false, Request::help, Refusal::unknownOption, "-e"},
        {{"--version"}, "", 0, 0, "", false, Request::version},
        {{"--version", "--help"}, "", 0, 0, "", false, Request::version}, // the first of them counts
        {{"--help", "--version"}, "", 0, 0, "", false, Request::help},
        // Any other argument beginning with "--" is refused; the first one is told.
        {{"--versions", "--helpx"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "--versions"},
        {{"--list", "x.dm2"}, "x.dm2", 0, 0, "", false, Request::refused, Refusal::unknownOption, "--list"},
        {{"--HELP"}, "", 0, 0, "", false, Request::refused, Refusal::unknownOption, "--HELP"},
        {{"-s500", "--dry-run"}, "", 0, 500, "", false, Request::refused, Refusal::slowMotionTooSlow, "-s500"},
        // Help and version still win: they touch nothing.
        {{"--dry-run", "--help"}, "", 0, 0, "", false, Request::help, Refusal::unknownOption, "--dry-run"},
        {{"-o", "-s500", "--version"}, "", 0, 0, "-s500", false, Request::version},
        // "--" ends the options: what follows are file names, even "-t", "/s2" or "--".
        {{"-t", "--", "-s2"}, "-s2", 1, 0},
        {{"--", "/s2", "--x"}, "/s2|--x", 0, 0},
        {{"--", "--help"}, "--help", 0, 0},
        {{"--", "--"}, "--", 0, 0},
        {{"-o", "--", "-t"}, "", 1, 0, "--"},    // the folder of "-o" comes first
        {{"x.dem", "-t", "-s6"}, "x.dem", 1, 6}, // options after the file name
        {{"-t", "-", "-s2"}, "-", 1, 2},         // "-" alone is standard input, once
        {{"-", "x.dm2", "-"}, "-|x.dm2|-", 0, 0, "", false, Request::refused, Refusal::standardInputTwice, "-"},
        {{"-", "--", "-"}, "-|-", 0, 0, "", false, Request::refused, Refusal::standardInputTwice, "-"},
        {{"dem"}, "dem", 0, 0},
    };
    for (const ArgumentCase &c : cases) {
        parse(c.arguments);
        std::string shown;
        for (const std::string &argument : c.arguments) shown += "[" + argument + "] ";
        SCOPED_TRACE(shown);
        // Every file name is kept, in order; the table writes several with a '|' between them.
        std::string inputs;
        for (const std::string &input : settings.inputs) inputs += (inputs.empty() ? "" : "|") + input;
        EXPECT_EQ(inputs, c.fileName);
        EXPECT_EQ(settings.levelClockEnabled, c.clock);
        EXPECT_EQ(settings.slowMotionRepeats, c.repeats);
        EXPECT_EQ(settings.outputFolder, c.folder);
        EXPECT_EQ(settings.listOnly, c.listOnly);
        EXPECT_EQ(request, c.request);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(refusedArgument, c.refusedArgument);
    }
}

TEST_F(ParseArguments, TheRunsOptionsForSeveralRecordings) {
    const struct {
        std::vector<std::string> arguments;
        int jobs;
        bool ownFolders, quiet, json, listOnly;
        Refusal refusal;
    } cases[] = {
        {{"-j4", "a.dm2"}, 4, false, false, false, false, Refusal::none},
        {{"-j", "3", "a.dm2"}, 3, false, false, false, false, Refusal::none}, // the count may stand in the next one
        {{"-j9999"}, maxJobs, false, false, false, false, Refusal::none},
        {{"-j0"}, 0, false, false, false, false, Refusal::badJobCount},
        {{"-jx"}, 0, false, false, false, false, Refusal::badJobCount},
        {{"-j4x"}, 0, false, false, false, false, Refusal::badJobCount},
        {{"-j"}, 0, false, false, false, false, Refusal::badJobCount},
        {{"-p", "-q", "dir"}, 0, true, true, false, false, Refusal::none},
        {{"-l", "--json", "x.dm2"}, 0, false, false, true, true, Refusal::none},
        {{"-l", "--json"}, 0, false, false, true, true, Refusal::jsonWithoutInput}, // a list of nothing
        {{"--json", "x.dem"}, 0, false, false, true, true, Refusal::none},          // the JSON list is a list
        {{"--JSON"}, 0, false, false, false, false, Refusal::unknownOption},
        {{"-pq", "dir"}, 0, true, true, false, false, Refusal::none},
        {{"-qj", "2"}, 2, false, true, false, false, Refusal::none},
    };
    for (const auto &c : cases) {
        parse(c.arguments);
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(settings.jobs, c.jobs);
        EXPECT_EQ(settings.folderPerRecording, c.ownFolders);
        EXPECT_EQ(settings.quiet, c.quiet);
        EXPECT_EQ(settings.json, c.json);
        EXPECT_EQ(settings.listOnly, c.listOnly);
        EXPECT_EQ(refusal, c.refusal);
    }
}

TEST_F(ParseArguments, KeepsAFileNameOfAnyLengthWhole) {
    const std::string longName = std::string(1000, 'n') + ".dem";
    parse({"-t", longName, "-s2"});
    EXPECT_EQ(settings.inputs, std::vector<std::string>{longName});
    EXPECT_EQ(settings.levelClockEnabled, 1);
    EXPECT_EQ(settings.slowMotionRepeats, 2);
}

TEST(ReadRepeatCount, ReadsDecimalsAndSaturatesOutsideThe32BitRange) {
    const struct {
        const char *text;
        std::int32_t value;
    } cases[] = {
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"x5", 0},
        {" -12abc", -12},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967297", INT32_MAX}, // not wrapped round to 1
        {"99999999999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999999", INT32_MIN},
        {"00000000000000000000000000000000000012", 12}, // leading zeros do not count as size
        {"-0", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readRepeatCount(c.text), c.value);
    }
}

// The line that follows every line reporting a failed system call.
std::string reason(int error) { return std::string("  Reason: ") + std::strerror(error) + "\n"; }

// A run of the executable checked for the one rule every run keeps: nothing on standard error.
testing_support::RunResult run(const std::vector<std::string> &arguments) {
    testing_support::RunResult result = runMapcarve(arguments);
    EXPECT_EQ(result.errors, "");
    return result;
}

// A Quake recording of one level on e1m1 and a Quake II recording of one level on base1.
q1::Recording smallQuakeRecording() {
    q1::Recording quake;
    q1::appendLevel(quake, "the Slipgate Complex", "e1m1", 2);
    return quake;
}
q2::Recording smallQuake2Recording() {
    q2::Recording quake2;
    q2::appendLevel(quake2, "The Outer Base", "base1.bsp", 3);
    quake2.endMarker();
    return quake2;
}

TEST(CommandLineRun, NoArgumentsShowTheUsageTextAndTouchNothing) {
    ScopedWorkDir dir;
    const auto result = run({});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, bannerText + usageText);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLineRun, OnlyOptionsGiveTheOpenErrorWithAnEmptyName) {
    ScopedWorkDir dir;
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{"-t"}, {"-s3", "/t"}}) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, bannerText + "Error opening file: \n" + reason(ENOENT));
    }
}

TEST(ReadLevelList, LevelsAndRangesFromOneAndEveryOtherTextRefused) {
    using Ranges = std::vector<std::pair<int, int>>;
    const struct {
        const char *text;
        bool valid;
        Ranges ranges;
    } cases[] = {
        {"3", true, {{3, 3}}},
        {"2,5", true, {{2, 2}, {5, 5}}},
        {"2-4", true, {{2, 4}}},
        {"3-", true, {{3, 0}}},
        {"1-1,3-", true, {{1, 1}, {3, 0}}},
        {"0", false, {}},
        {"4-2", false, {}},
        {"", false, {}},
        {"x", false, {}},
        {"2,", false, {}},
        {"-3", false, {}},
        {"2-4-6", false, {}},
        {"99999999999", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Ranges ranges;
        EXPECT_EQ(readLevelList(c.text, ranges), c.valid);
        if (c.valid) {
            EXPECT_EQ(ranges, c.ranges);
        }
    }
    for (const char *refused : {"-L0", "-L4-2", "-Lx"}) {
        ScopedWorkDir dir;
        const auto result = run({refused, "missing.dm2"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, bannerText + "Level list " + refused +
                                     " is not one: give levels as -L3, -L2,5, -L2-4 or -L3- (counting from 1).\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(ReadClipRange, TimesAsSecondsMinutesOrHoursAndEitherEndLeftOut) {
    const struct {
        const char *text;
        int result; // 0 a range, 1 none, 2 one that ends before it begins
        double from, to;
    } cases[] = {
        {"10-20", 0, 10, 20},
        {"1:20-2:05", 0, 80, 125},
        {"1:20-", 0, 80, -1},
        {"-2:05", 0, 0, 125},
        {"0-", 0, 0, -1},
        {"-", 0, 0, -1},
        {"0:01:15.5-1:00:00", 0, 75.5, 3600},
        {"2.25-3", 0, 2.25, 3},
        {"20-10", 2, 0, 0},
        {"1:60-", 1, 0, 0},
        {"1:5-", 1, 0, 0},
        {"1:2:03:04-", 1, 0, 0},
        {"x-", 1, 0, 0},
        {"10", 1, 0, 0},
        {"1-2-3", 1, 0, 0},
        {"1.-", 1, 0, 0},
        {"", 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        double from = -9, to = -9;
        EXPECT_EQ(readClipRange(c.text, from, to), c.result);
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(from, c.from);
            EXPECT_DOUBLE_EQ(to, c.to);
        }
    }
    for (const auto &[argument, line] :
         {std::pair<std::string, std::string>{"-c20-10", "Clip range -c20-10 ends before it begins.\n"},
          {"-cx-", "Clip range -cx- is not one: give times as s, m:ss or h:mm:ss, either end may be left out "
                   "(-c1:20-2:05, -c1:20-, -c-2:05).\n"}}) {
        ScopedWorkDir dir;
        const auto result = run({argument, "missing.dm2"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, bannerText + line);
    }
}

TEST(CommandLineRun, AJobCountThatIsNoNumberIsRefusedBeforeAnythingIsRead) {
    ScopedWorkDir dir;
    const auto result = run({"-j0", "missing.dm2"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              bannerText + "Option -j takes a number of recordings to split at once, 1 or more: -j4 or -j 4.\n");
}

TEST(CommandLineRun, AMissingFileOrADirectoryCannotBeOpened) {
    ScopedWorkDir dir;
    std::filesystem::create_directory("level.dem");
    std::filesystem::create_directory("level.dm2");
    // The open is tried before the ending is looked at, so a missing file of any name gives 1.
    for (const std::string name : {"missing.dem", "missing.dm2", "missing.txt", "ab", "level.dem", "level.dm2"}) {
        SCOPED_TRACE(name);
        const auto result = run({name});
        EXPECT_EQ(result.exitCode, 1);
        // A folder stands for the recordings in it; one that holds none cannot be opened.
        const int error = name.starts_with("level") ? EISDIR : ENOENT;
        EXPECT_EQ(result.output, bannerText + "Error opening file: " + name + "\n" + reason(error));
    }
    EXPECT_TRUE(std::filesystem::is_directory("level.dem"));
    EXPECT_TRUE(std::filesystem::is_directory("level.dm2"));
}

TEST(CommandLineRun, AnExistingFileWithAnotherEndingIsRefused) {
    ScopedWorkDir dir;
    // Bytes that tell no game: only the name could, and it does not.
    const std::vector<std::uint8_t> recording = {'n', 'o', ' ', 'd', 'e', 'm', 'o', '\n'};
    for (const std::string name : {"a.dm", "a.demo", "ab", "a.dm3", "a.dem ", "a.dem.bak", "a.gz", "a.dem.gzip"}) {
        SCOPED_TRACE(name);
        testing_support::writeBytes(name, recording);
        const auto result = run({name});
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_EQ(result.output, bannerText + "File must be a .dem or .dm2\n");
        std::filesystem::remove(name);
    }
    // Nothing was split, so no level file appeared.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLineRun, TheLastThreeCharactersChooseTheSplitterWhateverTheirCase) {
    const q1::Recording quake = smallQuakeRecording();
    const q2::Recording quake2 = smallQuake2Recording();

    const struct {
        const char *name;
        bool quake;
    } cases[] = {
        {"a.dem", true}, {"a.DEM", true},  {"a.Dem", true},  {"xdem", true},
        {"dem", true},   {"a.dm2", false}, {"a.DM2", false}, {"a.Dm2", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir dir;
        if (c.quake)
            quake.save(c.name);
        else
            quake2.save(c.name);
        const auto result = run({"-t", c.name, "-s1"});
        EXPECT_EQ(result.exitCode, 0);
        ASSERT_EQ(result.output.substr(0, bannerText.size()), bannerText);
        const std::string rest = result.output.substr(bannerText.size());
        if (c.quake) {
            EXPECT_EQ(rest.substr(0, 81),
                      "Options -t and -s apply to Quake II recordings only; ignored.\nLocating levels...\n");
            EXPECT_TRUE(std::filesystem::is_regular_file("e1m1.dem"));
        } else {
            EXPECT_EQ(rest.find("Locating levels..."), std::string::npos);
            EXPECT_TRUE(std::filesystem::is_regular_file("base1.dm2"));
        }
    }
}

TEST(CommandLineRun, AFileNameOfThreeHundredCharactersWorks) {
    ScopedWorkDir dir;
    // No single name may be that long on most file systems: a path through two folders.
    const std::string folder = std::string(120, 'd') + "/" + std::string(120, 'e');
    std::filesystem::create_directories(folder);
    const std::string name = folder + "/" + std::string(300 - folder.size() - 1 - 4, 'f') + ".dem";
    ASSERT_EQ(name.size(), 300u);
    q1::Recording recording;
    q1::appendLevel(recording, "the Slipgate Complex", "e1m1", 2);
    recording.save(name);

    const auto result = run({name});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("Writing demo to: e1m1.dem\n"), std::string::npos);
    EXPECT_EQ(testing_support::readBytes("e1m1.dem"), recording.levelFile(0));

    const auto missing = run({name + "x.dem"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.output, bannerText + "Error opening file: " + name + "x.dem\n" + reason(ENOENT));
}

// "{dir}" in a case's text stands for the work directory's absolute path; "{root}" for that path
// without its drive letter on Windows (a path from the root of the current drive).
std::string withDirectory(std::string text, const std::string &directory) {
    const std::string fromRoot = directory.size() > 1 && directory[1] == ':' ? directory.substr(2) : directory;
    for (std::size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at))
        text.replace(at, 6, fromRoot);
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
        text.replace(at, 5, directory);
    return text;
}

// Every file and folder under the current directory, by its relative path.
std::vector<std::string> entriesHere() {
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator("."))
        entries.push_back(entry.path().lexically_relative(".").generic_string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct RunCase {
    std::vector<std::string> arguments;
    int exitCode;
    // What the run prints first; a run that writes no level file prints this and nothing more.
    std::string firstLines;
    std::string levelFile; // the one level file the run leaves, or "" for none
};

// Old forms beside the new ones, in a work directory holding a Quake recording on e1m1, a Quake
// II recording on base1, an empty folder and a plain file.
TEST(CommandLineRun, EachFormGivesItsFirstLinesExitCodeAndLevelFile) {
    const q1::Recording quake = smallQuakeRecording();
    const q2::Recording quake2 = smallQuake2Recording();

    const std::string help = bannerText + usageText + helpText;
    const std::string version = "Mapcarve Version 1.02\n";
    const std::string quakeStart = bannerText + "Locating levels...\n";
    const std::string quake2Start = bannerText + "New map found: The Outer Base\n";
    const std::string ignored = "Options -t and -s apply to Quake II recordings only; ignored.\n";
    const auto folderLine = [](const std::string &folder, int error) {
        return bannerText + "Output folder " + folder + " does not exist.\n" + reason(error);
    };
    const auto openLine = [](const std::string &name, int error) {
        return bannerText + "Error opening file: " + name + "\n" + reason(error);
    };
    const auto refusedLine = [](const std::string &line) { return bannerText + line + "\n"; };
#ifdef _WIN32
    const int fileInThePath = ENOENT; // Windows finds no such path
#else
    const int fileInThePath = ENOTDIR;
#endif
    const RunCase cases[] = {
        {{"q.dem"}, 0, quakeStart, "e1m1.dem"},
        // An option the tool does not know ends the run before anything is read.
        {{"/x", "q.dem"}, 1, refusedLine("Unknown option /x; see --help."), ""},
        {{"q.dem", "-P"}, 1, refusedLine("Unknown option -P; see --help."), ""},
        {{"-tP", "q.dem"}, 1, refusedLine("Unknown option -P; see --help."), ""},
        {{"-s", "q.dem"},
         1,
         refusedLine("Slow motion -s q.dem is not a number of repeats: give it as -s2 or -s 2 (at most -s100)."),
         ""},
        {{"q.dem", "-L"}, 1, refusedLine("Option -L needs a level list after it: -L<list> or -L <list>."), ""},
        {{"-", "q.dem", "-"}, 1, refusedLine("Standard input (-) may be named only once: it can be read once."), ""},
        {{"-s", "2", "q.dm2"}, 0, quake2Start, "base1.dm2"},
        {{"absent.dem"}, 1, openLine("absent.dem", ENOENT), ""},
        {{"out"}, 1, openLine("out", EISDIR), ""},
        // Help and version, wherever they stand, touch no file.
        {{"--help"}, 0, help, ""},
        {{"-h", "q.dem"}, 0, help, ""},
        {{"q.dem", "/?"}, 0, help, ""},
        {{"-?", "-omissing", "absent.dem"}, 0, help, ""},
        {{"/h"}, 0, help, ""},
        {{"--version"}, 0, version, ""},
        {{"-t", "--version", "q.dm2"}, 0, version, ""},
        // Paths from the root.
        {{"{dir}/q.dem"}, 0, quakeStart, "e1m1.dem"},
#ifdef _WIN32
        // A drive letter, the root of the current drive, '\\' between the parts.
        {{"{dir}\\q.dm2", "/t"}, 0, quake2Start, "base1.dm2"},
        {{"{root}\\q.dem"}, 0, quakeStart, "e1m1.dem"},
        {{"/t", "{root}\\q.dm2"}, 0, quake2Start, "base1.dm2"},
        {{"-o{dir}\\out", "{dir}\\q.dm2"}, 0, quake2Start, "out/base1.dm2"},
        {{"-oout\\", "q.dem"}, 0, quakeStart, "out/e1m1.dem"},
        {{"{dir}\\absent.dm2"}, 1, openLine("{dir}\\absent.dm2", ENOENT), ""},
#else
        {{"/{dir}/q.dm2", "/t"}, 0, quake2Start, "base1.dm2"},
#endif
        {{"//absent.dem"}, 1, openLine("//absent.dem", ENOENT), ""},
        {{"{dir}/absent.dm2"}, 1, openLine("{dir}/absent.dm2", ENOENT), ""},
        // The output folder.
        {{"-o{dir}/out", "q.dem"}, 0, quakeStart, "out/e1m1.dem"},
        {{"-oout", "{dir}/q.dm2"}, 0, quake2Start, "out/base1.dm2"},
        {{"/oout", "q.dem"}, 0, quakeStart, "out/e1m1.dem"},
        {{"-oout", "-o.", "q.dem"}, 0, quakeStart, "e1m1.dem"},
        {{"-o", "out", "q.dem"}, 0, quakeStart, "out/e1m1.dem"},
        {{"q.dm2", "/o", "{dir}/out"}, 0, quake2Start, "out/base1.dm2"},
        {{"-o", "missing", "q.dem"}, 1, folderLine("missing", ENOENT), ""},
        {{"q.dem", "-o"}, 1, refusedLine("Option -o needs a folder after it: -o<folder> or -o <folder>."), ""},
        {{"-omissing", "q.dem"}, 1, folderLine("missing", ENOENT), ""},
        {{"-o{dir}/missing/deeper", "q.dm2"}, 1, folderLine("{dir}/missing/deeper", ENOENT), ""},
        {{"-oplain", "q.dem"},
         2,
         refusedLine("Cannot write into the output folder plain.\n  Reason: " + std::string(std::strerror(ENOTDIR))),
         ""},
        {{"-oplain/x", "q.dem"}, 1, folderLine("plain/x", fileInThePath), ""},
        {{"-omissing", "absent.dem"}, 1, folderLine("missing", ENOENT), ""}, // the folder is looked at first
        // Options that a Quake recording does not use, told once it is open.
        {{"-t", "q.dem"}, 0, bannerText + ignored + "Locating levels...\n", "e1m1.dem"},
        {{"q.dem", "-s-3"}, 0, bannerText + ignored + "Locating levels...\n", "e1m1.dem"},
        {{"-s0", "q.dem"}, 0, quakeStart, "e1m1.dem"},
        {{"-t", "-s2", "q.dm2"}, 0, quake2Start, "base1.dm2"},
        {{"-t", "absent.dem"}, 1, openLine("absent.dem", ENOENT), ""},
        // Long options this tool does not know end the run before anything is read.
        {{"--list", "q.dm2"}, 1, refusedLine("Unknown option --list; see --help."), ""},
        {{"q.dem", "--dry-run"}, 1, refusedLine("Unknown option --dry-run; see --help."), ""},
        {{"--dry-run", "-h"}, 0, help, ""},
        {{"--", "--help"}, 1, openLine("--help", ENOENT), ""},
        {{"-s2", "--", "-t"}, 1, openLine("-t", ENOENT), ""},
        // Slow motion beyond 100 repeats, for either game, is refused before anything is read.
        {{"-s100", "q.dm2"}, 0, quake2Start, "base1.dm2"},
        {{"-s101", "q.dm2"}, 1, refusedLine("Slow motion -s101 is too slow: at most -s100."), ""},
        {{"q.dem", "/s99999999999"}, 1, refusedLine("Slow motion /s99999999999 is too slow: at most -s100."), ""},
        // A refused argument is told before the output folder is looked at; the first one counts.
        {{"-omissing", "-s500", "absent.dem"}, 1, refusedLine("Slow motion -s500 is too slow: at most -s100."), ""},
        {{"--x", "-s500"}, 1, refusedLine("Unknown option --x; see --help."), ""},
    };
    for (const RunCase &c : cases) {
        ScopedWorkDir dir;
        quake.save("q.dem");
        quake2.save("q.dm2");
        std::filesystem::create_directory("out");
        testing_support::writeBytes("plain", {'x'});
        std::vector<std::string> expectedEntries = entriesHere();

        std::vector<std::string> arguments;
        std::string shown;
        for (const std::string &argument : c.arguments) {
            arguments.push_back(withDirectory(argument, dir.path().string()));
            shown += "[" + arguments.back() + "] ";
        }
        SCOPED_TRACE(shown);
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        const std::string firstLines = withDirectory(c.firstLines, dir.path().string());
        if (c.levelFile.empty()) {
            EXPECT_EQ(result.output, firstLines);
        } else {
            EXPECT_EQ(result.output.substr(0, firstLines.size()), firstLines);
        }

        if (!c.levelFile.empty()) expectedEntries.push_back(c.levelFile);
        std::sort(expectedEntries.begin(), expectedEntries.end());
        EXPECT_EQ(entriesHere(), expectedEntries);
        if (c.levelFile.ends_with(".dem")) {
            EXPECT_EQ(testing_support::readBytes(c.levelFile), quake.levelFile(0));
        }
    }
}

// After "--" a name that looks like an option is split as a recording, and does not set the
// option it looks like: a Quake run told "-t" would say the option is ignored.
TEST(CommandLineRun, AfterTheDoubleDashANameLikeAnOptionIsSplit) {
    const q1::Recording quake = smallQuakeRecording();
    ScopedWorkDir dir;
    quake.save("-t.dem");
    const auto result = run({"--", "-t.dem"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.substr(0, bannerText.size() + 19), bannerText + "Locating levels...\n");
    EXPECT_EQ(testing_support::readBytes("e1m1.dem"), quake.levelFile(0));
}

// Level files go into the folder as given, and the printed names show it. In the folder that
// holds the input, the input keeps its bytes and the level takes the next free name.
TEST(CommandLineRun, TheOutputFolderHoldsTheLevelsAndTheInputIsNeverReplaced) {
    const q1::Recording quake = smallQuakeRecording();
    const q2::Recording quake2 = smallQuake2Recording();

    const struct {
        std::string folder; // "{dir}" for the work directory
        std::string input;
        std::string written;
    } cases[] = {
        {"{dir}/fresh", "demos/e1m1.dem", "{dir}/fresh/e1m1.dem"},
        {"fresh/", "demos/base1.dm2", "fresh/base1.dm2"},
        {"demos", "demos/e1m1.dem", "demos/e1m1_1.dem"},
        {"{dir}/demos", "{dir}/demos/base1.dm2", "{dir}/demos/base1_1.dm2"},
    };
    for (const auto &c : cases) {
        ScopedWorkDir dir;
        const std::string folder = withDirectory(c.folder, dir.path().string());
        const std::string input = withDirectory(c.input, dir.path().string());
        const std::string written = withDirectory(c.written, dir.path().string());
        SCOPED_TRACE(folder + " " + input);
        std::filesystem::create_directory("demos");
        std::filesystem::create_directory("fresh");
        const bool isQuake = input.ends_with(".dem");
        if (isQuake)
            quake.save(input);
        else
            quake2.save(input);
        const auto inputBytes = testing_support::readBytes(input);

        const auto result = run({"-o" + folder, input});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(testing_support::readBytes(input), inputBytes);
        EXPECT_TRUE(std::filesystem::is_regular_file(written));
        EXPECT_NE(result.output.find("Writing demo to: " + written + "\n"), std::string::npos) << result.output;
        if (isQuake) {
            EXPECT_EQ(testing_support::readBytes(written), quake.levelFile(0));
        }
        const std::filesystem::path writtenFolder = std::filesystem::path(written).parent_path();
        EXPECT_FALSE(std::filesystem::exists(writtenFolder / "demo.tmp"));
        // Nothing lands in the current directory but the two folders.
        EXPECT_EQ(testing_support::filesHere(), std::vector<std::string>{});
    }
}

TEST(CommandLineRun, TheNamesWrittenAreTheFilesThatAppear) {
    // Two runs of the sample into one folder: the second one's levels take numbered names, and
    // each run's "Writing demo to:" lines name exactly the files it added.
    const auto sample = testing_support::readBytes(std::filesystem::path(MAPCARVE_EXAMPLES) / "sample.dm2");
    ScopedWorkDir dir;
    testing_support::writeBytes("sample.dm2", sample);
    std::filesystem::create_directory("levels");
    std::vector<std::string> before;
    for (const char *pass : {"first", "second"}) {
        SCOPED_TRACE(pass);
        const auto result = run({"-olevels", "sample.dm2"});
        EXPECT_EQ(result.exitCode, 0);
        std::vector<std::string> printed;
        const std::string prefix = "Writing demo to: ";
        for (std::size_t at = result.output.find(prefix); at != std::string::npos;
             at = result.output.find(prefix, at + 1))
            printed.push_back(
                result.output.substr(at + prefix.size(), result.output.find('\n', at) - at - prefix.size()));
        std::vector<std::string> now;
        for (const auto &entry : std::filesystem::directory_iterator("levels"))
            now.push_back("levels/" + entry.path().filename().string());
        std::sort(now.begin(), now.end());
        std::vector<std::string> added;
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
        std::sort(printed.begin(), printed.end());
        EXPECT_EQ(printed, added);
        EXPECT_EQ(added.size(), 3u);
        before = now;
    }
}

#ifndef _WIN32 // a FIFO, a pipe read with poll, and a child started by fork and exec
// Reads from the pipe until a whole line has come or the pipe ends; each wait for more is bounded,
// so that a tool that holds its lines back fails the test instead of hanging it.
std::string readLine(int pipe) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd ready = {pipe, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0 || read(pipe, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

// The tool reads a Quake II recording from a FIFO that is filled only once the banner's first
// line has come through the tool's standard output, a pipe: the line must leave the tool while
// it still waits for its input. A reader that stops reading after that line does not cut the
// run short: every level is written and no scratch file is left.
TEST(CommandLineRun, LinesGoThroughAPipeAsTheyArePrinted) {
    q2::Recording quake2;
    q2::appendLevel(quake2, "The Outer Base", "base1.bsp", 3);
    q2::appendLevel(quake2, "Installation", "base2.bsp", 3, 3);
    quake2.endMarker();
    for (const bool readerStays : {true, false}) {
        SCOPED_TRACE(readerStays ? "reader stays" : "reader leaves after the first line");
        ScopedWorkDir dir;
        ASSERT_EQ(mkfifo("in.dm2", 0600), 0);
        int output[2];
        ASSERT_EQ(pipe(output), 0);
        const pid_t tool = fork();
        if (tool == 0) {
            const int none = open("/dev/null", O_WRONLY);
            if (dup2(output[1], 1) < 0 || dup2(none, 2) < 0) _exit(126);
            close(output[0]);
            execl(MAPCARVE_EXECUTABLE, MAPCARVE_EXECUTABLE, "in.dm2", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(output[1]);
        const std::string first = readLine(output[0]);
        EXPECT_EQ(first, "Mapcarve Version 1.02\n");
        if (!readerStays) close(output[0]);

        // The tool waits in its open of the FIFO; a bounded number of tries finds it there. Its
        // end of the FIFO closed early must not end this program.
        const auto previous = std::signal(SIGPIPE, SIG_IGN);
        int fifo = -1;
        for (int tries = 0; fifo < 0 && tries < 3000; ++tries) {
            fifo = open("in.dm2", O_WRONLY | O_NONBLOCK);
            if (fifo < 0) usleep(10000);
        }
        EXPECT_GE(fifo, 0);
        if (fifo >= 0) {
            fcntl(fifo, F_SETFL, 0);
            const auto &bytes = quake2.bytes();
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t done = write(fifo, bytes.data() + sent, bytes.size() - sent);
                if (done <= 0) break;
                sent += static_cast<std::size_t>(done);
            }
            close(fifo);
        } else {
            kill(tool, SIGKILL);
        }
        std::signal(SIGPIPE, previous);

        std::string rest;
        if (readerStays) {
            for (std::string line = readLine(output[0]); !line.empty(); line = readLine(output[0])) rest += line;
            close(output[0]);
        }
        int status = 0;
        waitpid(tool, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (readerStays) {
            EXPECT_NE(rest.find("New map found: Installation\n"), std::string::npos) << rest;
        }
        EXPECT_EQ(testing_support::filesHere(), (std::vector<std::string>{"base1.dm2", "base2.dm2"}));
    }
}

#endif

} // namespace
