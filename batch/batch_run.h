// A run over every recording its inputs stand for: files as given, folders for the recordings
// beneath them, standard input. Recordings are split one after another or several at once;
// whatever their number, each recording's lines are printed whole and in input order, and its
// levels take their names in input order, so a run writes and prints the same either way.
#pragma once

#include "common/settings.h"

#include <string>
#include <vector>

struct RecordingList {
    std::vector<std::string> paths; // as given, or the folder as given joined with the name in it
    std::vector<bool> inFolder;     // for each path: found in a folder, not given by name
    int otherFiles = 0;             // files in the folders that are no recording
};

// A file or "-" stands for itself; a folder for the files beneath it whose names end in ".dem"
// or ".dm2", each optionally followed by ".gz", in any case, in byte order of their paths, which
// are the folder as given, a '/' and the path inside it with '/' between its parts, on every
// system alike.
// A folder that holds the run's output folder (outputFolder, "" for the current directory)
// leaves it out, with the "-p" folders in it, so that a second run does not split the level
// files of a first one again.
RecordingList findRecordings(const std::vector<std::string> &inputs, const std::string &outputFolder = "");

// The name of a recording's own folder ("-p"): its name without its folder and its endings.
std::string recordingStem(const std::string &path);

// Splits every recording of the settings' inputs and returns the run's exit code.
int splitRecordings(const Settings &settings);
