// The game a recording is of, told by its first bytes and, where they are not clear, by the
// ending of its name; and the recordings of other games, which are told and not split.
#pragma once

#include "quake2/first_blocks.h"

#include <cstdint>
#include <span>
#include <string>

enum class Game { unknown, quake, quake2, halfLife, halfLife2, mvd2, quakeWorld };

// What the first bytes say, read ahead as far as telling needs. A Quake recording begins with
// its CD-track line (blanks, an optional '-', digits, a line feed) and a plausible block length
// behind it; a Quake II recording with its first blocks as the walk reads them, up to an
// svc_serverdata (opensAsQuake2). unknown when both fit. Where neither does, the magic bytes of
// another game's recording ("HLDEMO", "HL2DEMO", "MVD2") or a QuakeWorld client's first block
// (a time, a message block and in it svc_serverdata of protocol 28) tell that game; else unknown.
Game gameByContent(const FirstBytes &firstBytes);
// The same of bytes at hand: the recording's first bytes, or all of it.
Game gameByContent(std::span<const std::uint8_t> bytes);

// What the name says: "dem" or "dm2" as its last three characters in any case, also before a
// ".gz" ending; unknown otherwise.
Game gameByName(const std::string &name);

// How the line about a recording that is not split names its kind ("a Half-Life recording");
// nullptr for Quake, Quake II and unknown.
const char *otherKindName(Game game);
