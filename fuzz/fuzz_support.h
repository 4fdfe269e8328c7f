// What both fuzz targets share: a per-process working directory in memory, the settings taken
// from the first input byte, the input as an in-memory file, and the checks after each run.
#pragma once

#include "common/settings.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_support {

using Bytes = std::vector<std::uint8_t>;

// Makes /dev/shm/mapcarve-fuzz-<pid>/work the current directory (once per process) and sends
// the tool's progress lines to /dev/null.
void enterWorkDirectory();

// The directory that holds the working directory; nothing but "work" may appear in it.
const std::filesystem::path &outerDirectory();

// "-t" from bit 0 of the first byte, the "-s" count from bits 1 to 3 (0 to 3 and negative ones).
Settings settingsFor(std::uint8_t optionByte);

// The recording as a file open for binary reading; never null.
std::FILE *openInMemory(Bytes &recording);

// One run's start: the working directory entered, the settings applied from the first byte, and
// the rest of the input as the recording, open as an in-memory file.
struct Run {
    Settings settings;
    Bytes recording;
    std::FILE *input = nullptr;
};
Run startRun(const std::uint8_t *data, std::size_t size);

// Prints the breach with the settings of the run and aborts, so the fuzzer keeps the input.
[[noreturn]] void fail(const std::string &breach);
// The settings of the run under way, for fail().
const Settings &runSettings();

// Level files left in the working directory by the run, by name with their bytes. Fails on
// anything that is not a plain file, on anything that appeared outside the directory, and on a
// change to the user's file.
struct LevelFile {
    std::string name;
    Bytes bytes;
};
std::vector<LevelFile> collectOutputs();

// Deletes the files the run left in the working directory.
void clearWorkDirectory(const std::vector<LevelFile> &files);

// A file of the user's that every run finds in the working directory ("demo.tmp", the scratch
// file's own name) and must leave as it was; collectOutputs() fails when it was changed and
// does not list it.
inline constexpr const char *userFileName = "demo.tmp";

} // namespace fuzz_support
