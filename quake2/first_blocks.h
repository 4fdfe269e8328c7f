// Whether a recording's first bytes read as the opening of a Quake II recording: its first
// blocks walked by the walk's own message handlers, with nothing written anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// Gives a recording's first bytes read ahead, at least count of them, reading on as far as
// asked where fewer were read; fewer only where the recording ends.
using FirstBytes = std::function<std::span<const std::uint8_t>(std::size_t count)>;

// The blocks that may stand before the one that holds the first svc_serverdata (prints and
// stuff texts of a recording started while the client connected), and the most first bytes
// read to find it: room for a first block of the largest length the walk walks, and more.
inline constexpr int blocksBeforeServerDataMost = 8;
inline constexpr std::size_t openingBytesMost = 128 * 1024;

// True when the first blocks read as the walk reads them: each of a length from 1 to the input
// block's capacity and whole in the recording, its messages whole and each opened by a command
// byte that has a message, up to the block that holds an svc_serverdata, walked to its end.
// The svc_serverdata may be of any protocol: of one the walk refuses it ends the walk there,
// and a first block that opens with the svc_serverdata of protocols 1 to 25 is one too.
bool opensAsQuake2(const FirstBytes &firstBytes);
