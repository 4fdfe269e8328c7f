// The game of a recording by its first bytes and by its name.
#include "batch/recording_game.h"

#include "common/text.h"
#include "quake/quake_messages.h"

#include <algorithm>
#include <cmath>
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

bool opensWithMagic(const FirstBytes &firstBytes, std::string_view magic) {
    const auto b = firstBytes(magic.size());
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

// A QuakeWorld recording's blocks: [float time] [byte kind]; a message block (kind 1) goes on
// [long length] and that many bytes, the packet as the client received it: [long sequence]
// [long acknowledged] and the server's messages. The first a client records holds its
// svc_serverdata (byte 11) with the protocol, 28.
constexpr std::uint8_t qwMessageBlock = 1;
constexpr std::size_t qwLengthAt = 5;
constexpr std::size_t qwPacketAt = 9;
constexpr std::size_t qwSequenceBytes = 8;
constexpr std::uint8_t qw_svc_serverdata = 11;
constexpr std::uint32_t qwProtocol = 28;
constexpr std::uint32_t qwPacketBytesMost = 65536;

bool opensAsQuakeWorld(const FirstBytes &firstBytes) {
    const std::size_t messageAt = qwPacketAt + qwSequenceBytes;
    const auto b = firstBytes(messageAt + 5);
    if (b.size() < messageAt + 5 || b[4] != qwMessageBlock) return false;
    const auto time = floatFromBits(littleEndian32(b.data()));
    const std::uint32_t length = littleEndian32(b.data() + qwLengthAt);
    if (!std::isfinite(time) || time < 0 || length < qwSequenceBytes + 5 || length > qwPacketBytesMost) return false;
    if (b[messageAt] != qw_svc_serverdata || littleEndian32(b.data() + messageAt + 1) != qwProtocol) return false;
    return firstBytes(qwPacketAt + length).size() >= qwPacketAt + length; // the block is whole
}

// The recordings of other games, by their first bytes.
Game otherKindByContent(const FirstBytes &firstBytes) {
    if (opensWithMagic(firstBytes, "HLDEMO")) return Game::halfLife;
    if (opensWithMagic(firstBytes, "HL2DEMO")) return Game::halfLife2;
    if (opensWithMagic(firstBytes, "MVD2")) return Game::mvd2;
    if (opensAsQuakeWorld(firstBytes)) return Game::quakeWorld;
    return Game::unknown;
}

} // namespace

Game gameByContent(const FirstBytes &firstBytes) {
    const bool quake = opensAsQuake(firstBytes);
    const bool quake2 = opensAsQuake2(firstBytes);
    if (quake != quake2) return quake ? Game::quake : Game::quake2;
    return quake ? Game::unknown : otherKindByContent(firstBytes);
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

const char *otherKindName(Game game) {
    switch (game) {
    case Game::halfLife:
        return "a Half-Life recording";
    case Game::halfLife2:
        return "a Half-Life 2 recording";
    case Game::mvd2:
        return "an MVD2 recording";
    case Game::quakeWorld:
        return "a QuakeWorld recording";
    default:
        return nullptr;
    }
}
