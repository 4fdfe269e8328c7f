// The messages that carry text: prints, console commands, config strings and center prints.
#pragma once

#include "quake2/rewrite_state.h"

#include <span>

void copyPrint(RewriteState &state);
void copyStuffText(RewriteState &state);
void copyConfigString(RewriteState &state);
void copyCenterPrint(RewriteState &state);
