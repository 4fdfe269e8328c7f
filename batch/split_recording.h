// One recording split as the run asks: opened (a file, standard input, gzip data), its game told
// by its first bytes or its name, and handed to its splitter; what became of it.
#pragma once

#include "common/console.h"
#include "common/level_file.h"
#include "common/settings.h"

#include <atomic>
#include <cstdint>
#include <string>

// Exit codes of a run and of each recording in it.
inline constexpr int exitSuccess = 0;         // usage, help or version shown, or every level was written
inline constexpr int exitCannotOpen = 1;      // the input could not be opened, or the output folder is missing
inline constexpr int exitLevelNotWritten = 2; // a level's file could not be created, written or named
inline constexpr int exitNothingToSplit = 3;  // no level, no block, or a protocol that cannot be walked
inline constexpr int exitWrongEnding = 4;     // neither the first bytes nor the name's ending tell the game, or
                                              // the first bytes tell a recording of another game
inline constexpr int exitDamaged = 5;         // the recording was split, but its bytes were damaged

// The weightier of two exit codes: of 2, 1, 4, 5, 3, 0 the first one given.
int weightierExitCode(int a, int b);

inline constexpr const char *quakeIgnoresOptionsLine =
    "Options -t and -s apply to Quake II recordings only; ignored.\n";

struct RecordingResult {
    int exitCode = exitSuccess;
    int levelsNamed = 0;      // level files named (in list mode, that would be)
    bool writeFailed = false; // a level's file could not be written whole: the run ends
    bool interrupted = false; // the run was interrupted while this recording was under way
    long long stoppedAt = 0;  // the bytes of it read: where an interrupted recording stopped
    std::string game;         // "quake" or "quake2" as it was split; empty when neither
    bool otherKind = false;   // a recording of another game, told by its first bytes and not split
};

// Splits the recording at path ("-" for standard input) with the settings; every line goes to
// out, and the levels take their names as naming says.
RecordingResult splitRecording(const std::string &path, const Settings &settings, Console &out,
                               const LevelNaming &naming = {}, std::atomic<std::int64_t> *bytesRead = nullptr,
                               std::atomic<long long> *position = nullptr);
