// The list of "-l --json": one JSON object per recording, on one line (JSON Lines), written with
// nlohmann/json. The format number changes only when a field changes meaning.
#pragma once

#include "batch/split_recording.h"
#include "common/level_listing.h"

#include <string>

inline constexpr int jsonListFormat = 1;

// The recording's line, without its line feed: what the run did with it (`result`), its levels
// (`listing`) and the lines it reported about the input (`problems`, one string each).
std::string recordingJson(const std::string &path, const RecordingResult &result, const LevelListing &listing,
                          const std::string &problems);

// The text as valid UTF-8: the bytes that are not are written as the list's escapes ("\xNN").
std::string validUtf8(const std::string &text);
