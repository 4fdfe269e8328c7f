// A list of levels as data rather than rows ("-l --json"): what each level's row shows, in
// numbers and whole texts, for the run to write as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListedLevel {
    int level = 0;
    std::string file; // the name a run would give, with the folder; empty when none
    std::string map;
    std::string title;
    std::int64_t offset = -1; // Quake II: its svc_serverdata; Quake: its first block
    std::int64_t bytes = 0;   // written: the size of its file, a Quake II file's end marker included
    std::int64_t blocks = 0;  // written; the end marker is no block
    double seconds = 0;
    bool timed = false; // the time is known
    std::vector<std::string> players;
    // Quake II.
    std::int64_t walked = 0, paused = 0, frozen = 0, scoreboards = 0, commands = 0, downloads = 0;
    // Quake.
    bool figuresRead = false;
    double start = 0; // the first svc_time
    std::int32_t monsters = 0, monstersTotal = 0, secrets = 0, secretsTotal = 0;
};

struct LevelListing {
    std::int32_t protocol = 0; // of the recording's first level; 0 when none was read
    std::vector<ListedLevel> levels;
};
