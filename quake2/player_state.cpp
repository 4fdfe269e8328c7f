// Walks svc_playerinfo: command byte, 16-bit flags, the fields the flags select, the 32-bit stat
// mask and a 2-byte value for each stat whose bit is set.
#include "quake2/player_state.h"

#include "common/text.h"
#include "quake2/protocol.h"

#include <array>
#include <bit>

namespace {

struct PlayerStateField {
    std::uint16_t flag;
    std::int32_t bytes;
};

// The fields in the order they stand in the message: the weapon fields come before the blend
// and the field of view, which is not the order of their flags.
constexpr std::array<PlayerStateField, 15> playerStateFields = {{
    {PS_M_TYPE, 1},
    {PS_M_ORIGIN, 6},
    {PS_M_VELOCITY, 6},
    {PS_M_TIME, 1},
    {PS_M_FLAGS, 1},
    {PS_M_GRAVITY, 2},
    {PS_M_DELTA_ANGLES, 6},
    {PS_VIEWOFFSET, 3},
    {PS_VIEWANGLES, 6},
    {PS_KICKANGLES, 3},
    {PS_WEAPONINDEX, 1},
    {PS_WEAPONFRAME, 7}, // weapon frame, offset and angles as one group
    {PS_BLEND, 4},
    {PS_FOV, 1},
    {PS_RDFLAGS, 1},
}};

constexpr std::int32_t tableFieldBytes(std::uint16_t flags) {
    std::int32_t total = 0;
    for (const PlayerStateField &field : playerStateFields)
        if (flags & field.flag) total += field.bytes;
    return total;
}

// The field table walked once per value of each flag byte, so that a message costs two look-ups
// instead of a walk of the table.
constexpr auto fieldBytesByFlagByte = [] {
    std::array<std::array<std::uint8_t, 256>, 2> bytes{};
    for (int k = 0; k < 2; ++k)
        for (int value = 0; value < 256; ++value)
            bytes[static_cast<std::size_t>(k)][static_cast<std::size_t>(value)] =
                static_cast<std::uint8_t>(tableFieldBytes(static_cast<std::uint16_t>(value << (8 * k))));
    return bytes;
}();

} // namespace

std::int32_t playerStateFieldBytes(std::uint16_t flags) {
    return fieldBytesByFlagByte[0][flags & 0xFF] + fieldBytesByFlagByte[1][flags >> 8];
}

void copyPlayerInfo(RewriteState &state) {
    const auto header = copyRun(state, 3);
    if (header.empty()) return;
    copyRun(state, playerStateFieldBytes(littleEndian16(header.data() + 1)));

    const std::int32_t statMaskOut = state.out.writeIndex();
    const auto maskBytes = copyRun(state, 4);
    if (maskBytes.empty()) return;
    const std::uint32_t statMask = littleEndian32(maskBytes.data());
    const bool clockOn = state.settings.levelClockEnabled != 0;

    // A message cut off by the end of its block is kept as it stands: it must change nothing,
    // neither the input block nor the pause.
    const bool statsInBlock = state.in.remaining() >= 2 * std::popcount(statMask);
    // One 2-byte value for each set bit, lowest first.
    for (std::uint32_t bits = statMask; bits != 0; bits &= bits - 1) {
        const int stat = std::countr_zero(bits);
        if (clockOn && stat == STAT_LAYOUTS && statsInBlock) {
            // The change is made in the input block, so the slow-motion repeats carry it too.
            const std::int32_t valueIndex = state.in.readIndex();
            if (state.pause.paused && state.in.peek() == 0) state.pause.paused = false;
            state.in.patchByte(valueIndex, 1);
        }
        copyRun(state, 2);
    }

    // Once a level, the first message without stats announces the layouts stat with value 1.
    // A block that a client accepts must stay acceptable, so the two bytes wait for a later
    // message when they would take the block past the client's limit.
    static constexpr std::uint8_t layoutsOn[2] = {0x01, 0x00};
    if (clockOn && state.clock.layoutStatPending && statMask == 0 && !state.in.failed() &&
        state.projectedLength() + static_cast<std::int32_t>(sizeof layoutsOn) <= state.outputLimit()) {
        // The stat's bit is in the mask's second byte.
        state.out.patchByte(statMaskOut + STAT_LAYOUTS / 8, static_cast<std::uint8_t>(1u << (STAT_LAYOUTS % 8)));
        state.out.write(layoutsOn);
        state.clock.layoutStatPending = false;
    }
}
