// The game a recording is of, told by its first bytes and, where they are not clear, by the
// ending of its name.
#pragma once

#include "quake2/first_blocks.h"

#include <cstdint>
#include <span>
#include <string>

enum class Game { unknown, quake, quake2 };

// What the first bytes say, read ahead as far as telling needs. A Quake recording begins with
// its CD-track line (blanks, an optional '-', digits, a line feed) and a plausible block length
// behind it; a Quake II recording with its first blocks as the walk reads them, up to an
// svc_serverdata (opensAsQuake2). unknown when neither or both fit.
Game gameByContent(const FirstBytes &firstBytes);
// The same of bytes at hand: the recording's first bytes, or all of it.
Game gameByContent(std::span<const std::uint8_t> bytes);

// What the name says: "dem" or "dm2" as its last three characters in any case, also before a
// ".gz" ending; unknown otherwise.
Game gameByName(const std::string &name);
