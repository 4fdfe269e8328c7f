// What the command line asks of a run, filled once by the entry point and handed to the splitter.
#pragma once

#include <cstdint>
#include <string>

struct Settings {
    // The demo to split, as given; kept whole, whatever its length, so a long path still opens.
    std::string inputFileName;
    std::int32_t levelClockEnabled = 0; // 1 with "-t": the Quake II rewriter draws the level clock
    std::int32_t slowMotionRepeats = 0; // "-s<n>": extra copies of each frame, 0 when not given
    // "-o<folder>": where level files and the scratch file are made; empty for the current
    // directory.
    std::string outputFolder;
    // "-l": the run walks the recording and lists its levels, and creates, changes and removes
    // no file.
    bool listOnly = false;
};
