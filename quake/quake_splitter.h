// The Quake splitter: finds every level of a Quake recording by the server's greeting and
// copies each level's bytes unchanged into its own demo file, behind a new first line.
#pragma once

#include "common/level_file.h"
#include "common/settings.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Start offsets of the levels found by the greeting scan (each 16 bytes before its greeting's
// svc_print byte), followed by the input's length. Prints the progress lines as it goes.
std::vector<std::int64_t> locateLevels(std::FILE *input);

// The level title and the map name read from a level's first bytes. A missing or cut-off
// title is empty; a missing or cut-off model name leaves the map name empty.
struct LevelNames {
    std::string title;
    std::string mapName;
};
LevelNames readLevelNames(const std::uint8_t *bytes, std::size_t count);

// Splits the open input, positioned at its first byte, into one file per level in the current
// directory, and closes the input. Of the settings only the input's name matters here: a level
// of that name never replaces the input.
SplitOutcome splitQuakeDemo(std::FILE *input, const Settings &settings);
