// The command line: the settings it gives, the banner and usage text, and the entry point that
// chooses the splitter by the end of the file name and returns the exit code.
#pragma once

#include "common/settings.h"

#include <cstdint>
#include <string>

inline constexpr const char *versionText = "1.02";

// Exit codes of a run.
inline constexpr int exitSuccess = 0;         // usage shown, or every level was written
inline constexpr int exitCannotOpen = 1;      // the input could not be opened
inline constexpr int exitLevelNotWritten = 2; // a level's file could not be created, written or named
inline constexpr int exitNothingToSplit = 3;  // no level, no block, or a protocol that cannot be walked
inline constexpr int exitWrongEnding = 4;     // the name ends in neither "dem" nor "dm2"

Settings parseArguments(int argc, const char *const *argv);
void printBanner();
void printUsage();

// Reads "-s<n>" digits like strtol: white space, a sign, digits; no digits give 0. Values beyond
// the 32-bit range saturate at its ends.
std::int32_t readRepeatCount(const char *text);

// The whole run: banner, options, dispatch; returns the process's exit code.
int runMapcarve(int argc, const char *const *argv);
