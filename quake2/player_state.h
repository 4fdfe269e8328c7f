// svc_playerinfo: the player state delta, walked by its flags and stat mask; under "-t" the
// layouts stat is switched on so that the client draws the level clock.
#pragma once

#include "quake2/rewrite_state.h"

#include <cstdint>
#include <span>

// Field bytes that the player state flags select (0 to 49).
std::int32_t playerStateFieldBytes(std::uint16_t flags);

// Bytes of the stat values that a stat mask selects: two for each set bit (0 to 64).
std::int32_t statValueBytes(std::uint32_t statMask);

void copyPlayerInfo(RewriteState &state);

// Writes the block's frame part `frame` (RewriteState::framePart), as the level file has it: the
// input block's bytes, which carry the walk's changes made there, and the layouts stat that "-t"
// announced in the output block alone. False when the block has no whole frame part, or it does
// not fit.
bool writeFramePart(BlockWriter &out, const RewriteState &state, std::span<const std::uint8_t> frame);
