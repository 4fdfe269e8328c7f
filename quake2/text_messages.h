// The messages that carry text: prints, console commands, config strings and center prints.
#pragma once

#include "quake2/rewrite_state.h"

#include <span>

// True when the text begins with the keyword, ASCII letters compared without regard to case,
// over exactly the keyword's length.
bool startsWithKeyword(std::span<const std::uint8_t> text, const char *keyword);

void copyPrint(RewriteState &state);
void copyStuffText(RewriteState &state);
void copyConfigString(RewriteState &state);
void copyCenterPrint(RewriteState &state);
