// Checks that hold for every level file the tool writes, whatever the input: a Quake II level
// file is whole blocks whose length fields match their data, then the end marker; a Quake level
// file is the "-1" line and the level's bytes as they stood. Shared by the tests and the fuzz
// targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace output_invariants {

using Bytes = std::vector<std::uint8_t>;

// The bytes a splitter reads from an input: the input itself, or, for gzip data (told by its
// magic bytes), what zlib unpacks of it, members joined, up to its end or to the first damage.
// The checks below are made against these, as the level files hold the unpacked bytes.
Bytes bytesSplitFrom(const Bytes &input);

// The longest block data of a Quake II recording as the rewriter reads it: lengths of zero or
// less are passed over, and a block cut off by the end of the input counts with what is left.
std::int64_t longestQuake2Block(const Bytes &recording);

// An empty string when the Quake II level file is a whole number of blocks, each with a length
// field above zero that matches the data behind it (a player ends playback at a block of length
// 0), followed by the end marker (length -1) as its last four bytes, as the game's recordings
// end; and, when longestInputBlock is at most 1400, no block holds more than 1400 data bytes.
// Otherwise a description of the first breach.
std::string checkQuake2LevelFile(const Bytes &file, std::int64_t longestInputBlock);

// True when the file's first block begins with svc_serverdata, as every level file but the
// first level's must: a level's file cannot be played without it.
bool beginsWithServerData(const Bytes &file);

// An empty string when at most one of a run's Quake II level files (the first level's, which
// keeps what came before its svc_serverdata) does not begin with svc_serverdata.
std::string checkQuake2LevelStarts(const std::vector<Bytes> &files);

// Start offsets of the levels of a Quake recording, found by the greeting scan, followed by the
// recording's length; written apart from the splitter so that the two can be compared.
std::vector<std::int64_t> quakeLevelOffsets(const Bytes &recording);

// An empty string when the Quake level file begins with "-1\n"; with a level given, also when
// the rest is exactly that level's bytes.
std::string checkQuakeLevelFile(const Bytes &file);
std::string checkQuakeLevelFile(const Bytes &file, const Bytes &levelBytes);

// The bytes of every level of a Quake recording, each as its level file must hold them.
std::vector<Bytes> expectedQuakeLevelFiles(const Bytes &recording);
// The level files a Quake run wrote against the levels of its recording: each file holds one
// level's bytes, each level has its file, and a level without one is a level the run's lines
// report as not kept ("Level at offset N holds no frame: not kept."). Empty when they agree;
// else what is wrong.
std::string checkQuakeLevelsWritten(const Bytes &recording, const std::string &printed, std::vector<Bytes> written);

// Checks every plain file in the directory by its ending (".dm2" or ".dem", any case) but the
// one named `input`, with the Quake II recording's longest block for the 1400 rule; returns the
// breaches, one a line, or an empty string.
std::string checkLevelFilesIn(const std::filesystem::path &directory, std::int64_t longestInputBlock,
                              const std::string &input = {});

} // namespace output_invariants
