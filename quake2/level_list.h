// The level list of "-l": one row per level with what a run would write and cut, and a total
// row, made from the same walk that decides a run.
#pragma once

#include "quake2/rewrite_state.h"

#include <string>

void printLevelListHeader();
// The row of the level just finished, under the name it gets.
void printLevelRow(RewriteState &state, const std::string &fileName);
void printLevelListTotal(const RewriteState &state);
