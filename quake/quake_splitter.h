// The Quake splitter: finds every level of a Quake recording by the server's greeting and
// copies each level's bytes unchanged into its own demo file, behind a new first line. The
// input is read once, from its first byte to its last, so a pipe or a FIFO splits as a regular
// file does.
#pragma once

#include "common/console.h"
#include "common/level_file.h"
#include "common/recording_input.h"
#include "common/settings.h"
#include "quake/quake_messages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The greeting scan alone: start offsets of the levels found (each 16 bytes before its greeting's
// svc_print byte), followed by the input's length. Prints the progress lines as it goes.
std::vector<std::int64_t> locateLevels(RecordingInput &input, Console &out);

// The level title and the map name read from a level's first bytes. A missing or cut-off
// title is empty; a missing or cut-off model name leaves the map name empty.
struct LevelNames {
    std::string title;
    std::string mapName;
    bool settled = false; // the first model name was read whole: more bytes change nothing
};
LevelNames readLevelNames(const std::uint8_t *bytes, std::size_t count);

// One level as the run found it: what the run reports of it, and one row of a list of levels.
struct QuakeLevel {
    int number = 0;             // 1 for the recording's first level
    std::int64_t start = 0;     // file offset of the level's first block
    std::int64_t fileBytes = 0; // what its file holds: the "-1" line and the level's bytes
    std::string fileName;       // the name its file got; empty when it could not be named
    std::string mapName;
    std::string title;
    // False for a level that holds no frame (no svc_time after its svc_serverinfo, in blocks
    // that were all read): it gets no file.
    bool kept = true;
    // The level's svc_serverinfo was read, so its figures are known; in list mode they are read
    // from all its messages, in a run only up to its first svc_time.
    bool figuresRead = false;
    QuakeLevelFigures figures;
    std::int32_t protocol = 0; // of its svc_serverinfo, when read
    std::int64_t blocks = 0;   // the blocks its file holds
};
// Called once per level whose file is under way, in level order, when the level has ended and its
// file has its name (fileName empty when it has none, `failure` the lines that say why); returns
// the level's lines.
using QuakeLevelReport = std::function<std::string(const QuakeLevel &, const std::string &failure)>;

struct QuakeSplit {
    SplitOutcome outcome = SplitOutcome::nothingToSplit;
    int levels = 0;      // levels found and handed to their files; 0 when none was or could be
    int levelsNamed = 0; // level files named
};

// Scans the input once for greetings and writes each level's bytes into its file as the scan
// passes them; in list mode (settings.listOnly) no file is created, changed or removed. The
// scan's lines go to `out`; the lines about each level (damage, the level files' failures) go
// to `levelLines`, and so does whatever `report` prints, so a held console shows them after the
// scan. A recording without a greeting gets the line saying so and nothingToSplit. Leaves the
// input open.
QuakeSplit writeQuakeLevels(RecordingInput &input, const Settings &settings, Console &out, Console &levelLines,
                            const QuakeLevelReport &report, const LevelNaming &naming = {});

// Splits the input, from its first byte, into one file per level in the output folder, and
// closes the input. Prints every level found, then "Writing files..." and each
// level's size, title and file name.
SplitResult splitQuakeDemo(RecordingInput &input, const Settings &settings, Console &out,
                           const LevelNaming &naming = {});
