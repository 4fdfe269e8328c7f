// Walks entity delta entries: 1 to 4 mask bytes, an 8- or 16-bit entity number, then the fields
// the mask selects in the order of the field table below.
#include "quake2/entity_delta.h"

#include "app/hex_dump.h"
#include "quake2/message_walker.h"
#include "quake2/protocol.h"

#include <array>
#include <cstdio>

namespace {

// One field of an entity delta: its bytes when only the first bit is set, only the second, or
// both. Fields of a single bit have no second bit.
struct EntityField {
    std::uint32_t first;
    std::uint32_t second;
    std::int32_t firstBytes;
    std::int32_t secondBytes;
    std::int32_t bothBytes;
};

// The fields in the order they stand in an entry, which is not the order of their bits.
constexpr std::array<EntityField, 19> entityFields = {{
    {U_MODEL, 0, 1, 0, 1},
    {U_MODEL2, 0, 1, 0, 1},
    {U_MODEL3, 0, 1, 0, 1},
    {U_MODEL4, 0, 1, 0, 1},
    {U_FRAME8, 0, 1, 0, 1},
    {U_FRAME16, 0, 2, 0, 2},
    {U_SKIN8, U_SKIN16, 1, 2, 4},
    {U_EFFECTS8, U_EFFECTS16, 1, 2, 4},
    {U_RENDERFX8, U_RENDERFX16, 1, 2, 4},
    {U_ORIGIN1, 0, 2, 0, 2},
    {U_ORIGIN2, 0, 2, 0, 2},
    {U_ORIGIN3, 0, 2, 0, 2},
    {U_ANGLE1, 0, 1, 0, 1},
    {U_ANGLE2, 0, 1, 0, 1},
    {U_ANGLE3, 0, 1, 0, 1},
    {U_OLDORIGIN, 0, 6, 0, 6},
    {U_SOUND, 0, 1, 0, 1},
    {U_EVENT, 0, 1, 0, 1},
    {U_SOLID, 0, 2, 0, 2},
}};

std::int32_t fieldBytes(const EntityField &field, std::uint32_t mask) {
    const bool first = (mask & field.first) != 0;
    const bool second = field.second != 0 && (mask & field.second) != 0;
    if (first && second) return field.bothBytes;
    if (first) return field.firstBytes;
    if (second) return field.secondBytes;
    return 0;
}

} // namespace

std::int32_t entityFieldBytes(std::uint32_t mask) {
    std::int32_t total = 0;
    for (const EntityField &field : entityFields) total += fieldBytes(field, mask);
    return total;
}

EntityHeader copyEntityHeader(RewriteState &state) {
    EntityHeader header;
    const auto copyMaskByte = [&](int shift) {
        const auto byte = copyRun(state, 1);
        if (!byte.empty()) header.mask |= static_cast<std::uint32_t>(byte[0]) << shift;
    };
    // Each further mask byte is announced by the top bit of the mask assembled so far.
    copyMaskByte(0);
    if (header.mask & U_MOREBITS1) copyMaskByte(8);
    if (header.mask & U_MOREBITS2) copyMaskByte(16);
    if (header.mask & U_MOREBITS3) copyMaskByte(24);
    if (header.mask & U_NUMBER16) {
        const auto number = copyRun(state, 2);
        header.number = number.empty() ? 0 : static_cast<std::int16_t>(number[0] | (number[1] << 8));
    } else {
        const auto number = copyRun(state, 1);
        header.number = number.empty() ? 0 : number[0];
    }
    return header;
}

void copyEntityFields(RewriteState &state, std::uint32_t mask) {
    // No field value is read, so all the fields an entry's mask selects are one run of bytes.
    copyRun(state, entityFieldBytes(mask));
}

void copySpawnBaseline(RewriteState &state) {
    copyRun(state, 1);
    const EntityHeader header = copyEntityHeader(state);
    copyEntityFields(state, header.mask);
}

void copyPacketEntities(RewriteState &state) {
    const bool delta = state.in.peek() == svc_deltapacketentities;
    copyRun(state, 1);
    // A list without its end entry stops at the end of the block, where the cursor fails.
    while (!state.in.failed() && !state.out.failed()) {
        const EntityHeader header = copyEntityHeader(state);
        if (state.in.failed()) return;
        if (header.number >= MAX_EDICTS) {
            std::printf(delta ? "CL_ParseDeltaPacketEntities: bad number:%d\n" : "CL_ParsePacketEntities: bad number:%d\n",
                        header.number);
            hexDump(state.inputBlock.data(), state.blockLength);
        }
        if (header.number == 0) {
            if (!delta) state.entitiesEnd = state.in.readIndex() - 1;
            return;
        }
        copyEntityFields(state, header.mask);
    }
}
