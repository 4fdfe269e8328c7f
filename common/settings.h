// What the command line asks of a run, filled once by the entry point and handed to the splitter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Settings {
    // The recordings to split, as given, in order: files, folders, "-" for standard input; kept
    // whole, whatever their length, so a long path still opens.
    std::vector<std::string> inputs;
    std::int32_t levelClockEnabled = 0; // 1 with "-t": the Quake II rewriter draws the level clock
    std::int32_t slowMotionRepeats = 0; // "-s<n>": extra copies of each frame, 0 when not given
    // "-o<folder>": where level files and the scratch file are made; empty for the current
    // directory.
    std::string outputFolder;
    // "-l": the run walks the recording and lists its levels, and creates, changes and removes
    // no file.
    bool listOnly = false;
    // "-j<n>": recordings split at once; 0 for as many as the machine has processors.
    int jobs = 0;
    // "-p": each recording's levels go into a folder of its own inside the output folder.
    bool folderPerRecording = false;
    // "-q": only what went wrong and the summary are printed.
    bool quiet = false;
    // "--json" (with "-l", which it implies): the list as one JSON object per recording, in place
    // of the banner and the rows.
    bool json = false;
    // "-L<list>": the levels to write, as ranges of level numbers (from 1, as the list numbers
    // them; a range's end 0 for "to the last"); empty for every level.
    std::vector<std::pair<int, int>> levelsWanted;
    std::string levelList; // "-L<list>" as given, for the lines that name it

    // "-c<from>-<to>": of each level written, only the stretch whose level time (seconds from the
    // level's first frame, as the list shows it) lies from clipFrom to clipTo, both included.
    bool clipping = false;
    double clipFrom = 0;
    double clipTo = 0; // below 0: to the level's end

    // Of a level of levelSeconds, the seconds a clip of it holds: the whole without "-c".
    double clippedSeconds(double levelSeconds) const {
        if (!clipping) return levelSeconds;
        const double end = clipTo < 0 || clipTo > levelSeconds ? levelSeconds : clipTo;
        return end > clipFrom ? end - clipFrom : 0;
    }

    // True when the level of this number is to be written.
    bool wantsLevel(int number) const {
        if (levelsWanted.empty()) return true;
        for (const auto &[from, to] : levelsWanted)
            if (number >= from && (to == 0 || number <= to)) return true;
        return false;
    }
};
