// The game of a recording by its first bytes and by its name.
#include "batch/recording_game.h"

#include "common/text.h"
#include "quake/quake_messages.h"

#include <algorithm>
#include <string_view>

namespace {

// The CD-track line that opens a Quake recording is looked for among this many first bytes.
constexpr std::size_t cdTrackLineBytesMost = 32;

// The CD-track line that opens a Quake recording: "-1\n", "2\n", blanks allowed before it. The
// length of its line feed's end, or 0 when there is none.
std::size_t cdTrackLineLength(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
    if (i < b.size() && b[i] == '-') ++i;
    const std::size_t digitsStart = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
    return i > digitsStart && i < b.size() && b[i] == '\n' ? i + 1 : 0;
}

// A CD-track line and behind it the first block's length as the Quake splitter follows it; a
// recording that ends before the length is whole is still one.
bool opensAsQuake(const FirstBytes &firstBytes) {
    const std::size_t line = cdTrackLineLength(firstBytes(cdTrackLineBytesMost));
    if (line == 0) return false;
    const std::size_t lengthEnd = line + static_cast<std::size_t>(quake::blockLengthBytes);
    const auto b = firstBytes(lengthEnd);
    if (b.size() < lengthEnd) return true;
    const auto length = static_cast<std::int32_t>(littleEndian32(b.data() + line));
    return length >= 0 && length <= quake::quakeBlockLengthMost;
}

} // namespace

Game gameByContent(const FirstBytes &firstBytes) {
    const bool quake = opensAsQuake(firstBytes);
    const bool quake2 = opensAsQuake2(firstBytes);
    if (quake != quake2) return quake ? Game::quake : Game::quake2;
    return Game::unknown;
}

Game gameByContent(std::span<const std::uint8_t> bytes) {
    return gameByContent([bytes](std::size_t) { return bytes; });
}

Game gameByName(const std::string &name) {
    std::string_view stem = name;
    if (endsWithKeyword(stem, ".gz")) stem.remove_suffix(3);
    if (endsWithKeyword(stem, "dem")) return Game::quake;
    if (endsWithKeyword(stem, "dm2")) return Game::quake2;
    return Game::unknown;
}
