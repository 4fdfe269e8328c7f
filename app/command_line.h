// The command line: the settings it gives, the banner and usage text, and the entry point that
// hands the recordings to the run and returns its exit code.
#pragma once

#include "batch/split_recording.h" // the exit codes
#include "common/settings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char *versionText = "1.02";
// An argument refused ends the run as an input that cannot be opened does.
inline constexpr int exitRefusedArgument = exitCannotOpen;

// The most "-s<n>" may ask for: each frame written 101 times over.
inline constexpr std::int32_t maxSlowMotionRepeats = 100;
// More recordings at once than this gain nothing.
inline constexpr int maxJobs = 256;

// What the command line asks for: a split with the settings, the help text, the version line, or
// nothing but the line that refuses an argument.
enum class Request { split, help, version, refused };

// Why an argument was refused.
enum class Refusal {
    none,
    unknownOption,      // a letter, or "--" and a name, that this tool does not know
    missingValue,       // "-o", "-s", "-L" or "-c" as the last argument, with nothing after it
    badRepeatCount,     // "-s" without a whole number
    slowMotionTooSlow,  // "-s<n>" with n above maxSlowMotionRepeats
    badJobCount,        // "-j" without a whole number of 1 or more
    badLevelList,       // "-L" without a list of level numbers and ranges
    badClipRange,       // "-c" without a range of times
    clipEndsTooSoon,    // "-c" with a range that ends before it begins
    standardInputTwice, // "-" named a second time
    jsonWithoutInput,   // "--json" with no recording to list
};

struct CommandLine {
    Request request = Request::split;
    Settings settings;
    // The first argument refused, as given: an option with its value ("-s500", "-s 500"), a
    // letter that takes a value alone when none followed ("-o"); the request is refused when no
    // help or version was asked for.
    Refusal refusal = Refusal::none;
    std::string refusedArgument;
};

// Reads every argument in order. An argument beginning with '-', or with '/' that names nothing
// there and holds no second '/', is an option: its letters are read one by one, those that take
// no value may stand together ("-qt"), and one that takes a value takes the rest of the argument
// or, when nothing follows it, the next argument ("-s3", "-s 3"); a letter the tool does not
// know is refused. Any other argument, "-" (standard input, once) among them, is a file name. A
// long option ("--" and more) must be one of the table's; "--" itself ends the options, so that
// every argument after it is a file name. "--help", "--version", "-h" and "-?" (also with '/')
// ask for help or the version wherever they stand among the options, also beside a refused
// argument; the first of them is the request.
CommandLine parseArguments(int argc, const char *const *argv);

// The one line that tells why the command line's argument was refused, as printed.
std::string refusalLine(const CommandLine &commandLine);
void printBanner();
void printUsage();
// The usage text, then the forms of -c's times, the exit codes and examples.
void printHelp();

// Reads the list of "-L<list>": level numbers from 1 and ranges ("3", "2,5", "2-4", "3-"), into
// ranges whose end 0 is the last level; false for anything else (0, an end before its start,
// text that is not a number).
bool readLevelList(const char *text, std::vector<std::pair<int, int>> &levels);

// Reads a time of "-c": seconds ("75", "75.5"), "m:ss" ("1:15") or "h:mm:ss" ("0:01:15"), with a
// fraction of a second allowed, minutes and seconds below 60 in the longer forms; false for
// anything else.
bool readClipTime(std::string_view text, double &seconds);

// Reads the range of "-c<from>-<to>": either end may be left out ("1:20-", "-2:05"); the end left
// out is the level's start or its end (to below 0). 0 when it is a range, 1 when it is none, 2
// when it ends before it begins.
int readClipRange(const char *text, double &from, double &to);

// Reads "-s<n>" digits like strtol: white space, a sign, digits; no digits give 0. Values beyond
// the 32-bit range saturate at its ends.
std::int32_t readRepeatCount(const char *text);

// The whole run: banner, options, dispatch; returns the process's exit code.
int runMapcarve(int argc, const char *const *argv);
