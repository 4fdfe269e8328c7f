// The Quake II block stream: the block loop with its freeze detection and block tail, and the
// level files of a run.
#pragma once

#include "common/level_file.h"
#include "common/recording_input.h"
#include "common/settings.h"

// Reads a Quake II recording from its first byte, writes one rewritten demo per level into the
// current directory and reports on standard output. Of the
// settings, "-t" and "-s<n>" shape what is written.
SplitResult rewriteQuake2Demo(RecordingInput &input, const Settings &settings, Console &console,
                              const LevelNaming &naming = {});
