// The level list of "-l": one row per level with what a run would write and cut, and a total
// row, made from the same walk that decides a run.
#pragma once

#include "quake2/rewrite_state.h"

#include <string>

void printLevelListHeader(Console &console);
// The row of the level just finished, made once its file has its name; a level that is not kept
// shows "-" for its file and nothing written. The level's figures count in the total at once.
LevelLines levelRow(RewriteState &state, bool kept = true);
void printLevelListTotal(RewriteState &state);
