// The command line: the settings it gives, the banner and usage text, and the entry point that
// chooses the splitter by the recording's first bytes or the end of its name and returns the exit
// code.
#pragma once

#include "common/settings.h"

#include <cstdint>
#include <string>

inline constexpr const char *versionText = "1.02";

// Exit codes of a run.
inline constexpr int exitSuccess = 0;         // usage, help or version shown, or every level was written
inline constexpr int exitCannotOpen = 1;      // the input could not be opened, or the output folder is missing
inline constexpr int exitRefusedArgument = 1; // an argument was refused: nothing was read or written
inline constexpr int exitLevelNotWritten = 2; // a level's file could not be created, written or named
inline constexpr int exitNothingToSplit = 3;  // no level, no block, or a protocol that cannot be walked
inline constexpr int exitWrongEnding = 4;     // neither the first bytes nor the name's ending tell the game
inline constexpr int exitDamaged = 5;         // the recording was split, but its bytes were damaged

inline constexpr const char *quakeIgnoresOptionsLine =
    "Options -t and -s apply to Quake II recordings only; ignored.\n";

// The most "-s<n>" may ask for: each frame written 101 times over.
inline constexpr std::int32_t maxSlowMotionRepeats = 100;

// What the command line asks for: a split with the settings, the help text, the version line, or
// nothing but the line that refuses an argument.
enum class Request { split, help, version, refused };

// Why an argument was refused.
enum class Refusal {
    none,
    unknownLongOption, // "--" and a name this tool does not know
    missingFolder,     // "-o" as the last argument, with no folder after it
    slowMotionTooSlow, // "-s<n>" with n above maxSlowMotionRepeats
};

struct CommandLine {
    Request request = Request::split;
    Settings settings;
    // The first argument refused, as given; the request is refused when no help or version was
    // asked for.
    Refusal refusal = Refusal::none;
    std::string refusedArgument;
};

// Reads every argument in order. An argument beginning with '-', or with '/' and holding no
// second '/', is an option chosen by its second character ("-o" alone takes the next argument
// as its folder); any other argument, "-" (standard input) among them, is a
// file name. A long option ("--" and more) must be one
// of the table's; "--" itself ends the options, so that every argument after it is a file name.
// "--help", "--version", "-h" and "-?" (also with '/') ask for help or the version wherever they
// stand among the options, also beside a refused argument; the first of them is the request.
CommandLine parseArguments(int argc, const char *const *argv);
void printBanner();
void printUsage();

// Reads "-s<n>" digits like strtol: white space, a sign, digits; no digits give 0. Values beyond
// the 32-bit range saturate at its ends.
std::int32_t readRepeatCount(const char *text);

// The whole run: banner, options, dispatch; returns the process's exit code.
int runMapcarve(int argc, const char *const *argv);
