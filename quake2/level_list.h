// The level list of "-l": one row per level with what a run would write and cut, and a total
// row, made from the same walk that decides a run.
#pragma once

#include "quake2/rewrite_state.h"

#include <string>

void printLevelListHeader(Console &console);
// The row of the level just finished, under the name it gets; a level that is not kept shows "-"
// for its file and nothing written.
void printLevelRow(RewriteState &state, const std::string &fileName, bool kept = true);
void printLevelListTotal(RewriteState &state);
