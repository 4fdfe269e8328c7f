// The command line: the three process-wide settings, the banner and usage text, and the entry
// point that chooses the splitter by the end of the file name and returns the exit code.
#pragma once

#include <cstdint>
#include <string>

// Settings filled once by parseArguments before any splitter runs, only read afterwards.
// The file name is kept whole, whatever its length, so a long path still opens.
extern std::string inputFileName;
extern std::int32_t levelClockEnabled; // 1 with "-t": the Quake II rewriter draws the level clock
extern std::int32_t slowMotionRepeats; // "-s<n>": extra copies of each frame, 0 when not given

inline constexpr const char *versionText = "1.02";

// Exit codes of a run.
inline constexpr int exitSuccess = 0;         // usage shown, or every level was written
inline constexpr int exitCannotOpen = 1;      // the input could not be opened
inline constexpr int exitLevelNotWritten = 2; // a level's file could not be created, written or named
inline constexpr int exitWrongEnding = 4;     // the name ends in neither "dem" nor "dm2"

void parseArguments(int argc, const char *const *argv);
void printBanner();
void printUsage();

// Reads "-s<n>" digits like strtol: white space, a sign, digits; no digits give 0. Values beyond
// the 32-bit range saturate at its ends.
std::int32_t readRepeatCount(const char *text);

// The whole run: banner, options, dispatch; returns the process's exit code.
int runMapcarve(int argc, const char *const *argv);
