// The Quake II block stream: the block loop with its freeze detection and block tail, the level
// split at svc_serverdata, svc_frame, and the level files named after their maps.
#pragma once

#include "app/level_files.h"
#include "quake2/rewrite_state.h"

#include <cstdio>
#include <string>

// Reads a Quake II recording from its first byte, writes one rewritten demo per level into the
// current directory and reports on standard output. The caller closes the input.
SplitOutcome rewriteQuake2Demo(std::FILE *input);

void copyServerData(RewriteState &state);
void copyFrame(RewriteState &state);

// The first name of the form stem.dm2, stem_1.dm2, stem_2.dm2, ... that no file bears yet.
void makeLevelFileName(const std::string &mapName, std::string &levelFileName);

// Writes the output block (writeIndex bytes: length field and data) to the level's file.
void writeOutputBlock(RewriteState &state);
