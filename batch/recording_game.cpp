// The game of a recording by its first bytes and by its name.
#include "batch/recording_game.h"

#include "common/text.h"
#include "quake2/protocol.h"
#include "quake2/rewrite_state.h"

#include <string_view>

namespace {

// The CD-track line that opens a Quake recording: "-1\n", "2\n", blanks allowed before it.
bool opensWithCdTrackLine(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
    if (i < b.size() && b[i] == '-') ++i;
    const std::size_t digitsStart = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
    return i > digitsStart && i < b.size() && b[i] == '\n';
}

// A Quake II recording's first block: [long length] then svc_serverdata [long protocol] ...
constexpr std::size_t serverDataProtocolEnd = 9;
constexpr std::int32_t shortestServerDataBlock = 5;

bool opensWithServerData(std::span<const std::uint8_t> b) {
    if (b.size() < serverDataProtocolEnd) return false;
    const auto length = static_cast<std::int32_t>(littleEndian32(b.data()));
    if (length < shortestServerDataBlock || length > inputBlockCapacity) return false;
    return b[4] == svc_serverdata && isWalkedProtocol(static_cast<std::int32_t>(littleEndian32(b.data() + 5)));
}

} // namespace

Game gameByContent(std::span<const std::uint8_t> firstBytes) {
    const bool quake = opensWithCdTrackLine(firstBytes);
    const bool quake2 = opensWithServerData(firstBytes);
    if (quake == quake2) return Game::unknown;
    return quake ? Game::quake : Game::quake2;
}

Game gameByName(const std::string &name) {
    std::string_view stem = name;
    if (endsWithKeyword(stem, ".gz")) stem.remove_suffix(3);
    if (endsWithKeyword(stem, "dem")) return Game::quake;
    if (endsWithKeyword(stem, "dm2")) return Game::quake2;
    return Game::unknown;
}
