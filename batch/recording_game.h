// The game a recording is of, told by its first bytes and, where they are not clear, by the
// ending of its name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

enum class Game { unknown, quake, quake2 };

// What the first bytes say: a Quake recording begins with its CD-track line (blanks, an optional
// '-', digits, a line feed); a Quake II recording with a plausible block length and a server
// message whose first data byte is svc_serverdata with a walked protocol behind it. unknown when
// neither or both fit.
Game gameByContent(std::span<const std::uint8_t> firstBytes);

// What the name says: "dem" or "dm2" as its last three characters in any case, also before a
// ".gz" ending; unknown otherwise.
Game gameByName(const std::string &name);
