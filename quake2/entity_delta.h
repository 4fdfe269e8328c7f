// Entity state deltas: svc_spawnbaseline and the packet entity lists, walked entry by entry as
// each entry's update mask selects and copied unchanged.
#pragma once

#include "quake2/rewrite_state.h"

#include <cstdint>

struct EntityHeader {
    std::uint32_t mask = 0;
    std::int32_t number = 0;
};

// Field bytes behind an entry's number that its update mask selects (0 to 38).
std::int32_t entityFieldBytes(std::uint32_t mask);

EntityHeader copyEntityHeader(RewriteState &state);
void copyEntityFields(RewriteState &state, std::uint32_t mask);

void copySpawnBaseline(RewriteState &state);
void copyPacketEntities(RewriteState &state);
