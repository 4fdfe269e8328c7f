// Walks svc_playerinfo: command byte, 16-bit flags, the fields the flags select, the 32-bit stat
// mask and a 2-byte value for each stat whose bit is set.
#include "quake2/player_state.h"

#include "common/text.h"
#include "quake2/protocol.h"

#include <array>
#include <span>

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

// Bits set in each value of a byte, so that a stat mask's values are counted by four look-ups
// rather than a bit at a time.
constexpr auto setBitsOfByte = [] {
    std::array<std::uint8_t, 256> bits{};
    for (std::size_t value = 1; value < 256; ++value)
        bits[value] = static_cast<std::uint8_t>(bits[value / 2] + (value & 1));
    return bits;
}();

} // namespace

std::int32_t playerStateFieldBytes(std::uint16_t flags) {
    return fieldBytesByFlagByte[0][flags & 0xFF] + fieldBytesByFlagByte[1][flags >> 8];
}

std::int32_t statValueBytes(std::uint32_t statMask) {
    return 2 * (setBitsOfByte[statMask & 0xFF] + setBitsOfByte[(statMask >> 8) & 0xFF] +
                setBitsOfByte[(statMask >> 16) & 0xFF] + setBitsOfByte[statMask >> 24]);
}

namespace {

// The layout of one svc_playerinfo message, told from the bytes that stand at its start.
struct PlayerInfoLayout {
    std::int32_t statMaskAt = 0; // from the command byte
    std::uint32_t statMask = 0;
    std::int32_t bytes = 0; // the whole message; more than `message` holds when it is cut off
};

// Command byte and flags, the fields they select, the stat mask and its values.
PlayerInfoLayout layoutOf(std::span<const std::uint8_t> message) {
    constexpr std::int32_t headerBytes = 3;
    constexpr std::int32_t statMaskBytes = 4;
    PlayerInfoLayout layout;
    const auto size = static_cast<std::int32_t>(message.size());
    if (size < headerBytes) return {0, 0, headerBytes};
    layout.statMaskAt = headerBytes + playerStateFieldBytes(littleEndian16(message.data() + 1));
    if (size < layout.statMaskAt + statMaskBytes) return {0, 0, layout.statMaskAt + statMaskBytes};
    layout.statMask = littleEndian32(message.data() + layout.statMaskAt);
    layout.bytes = layout.statMaskAt + statMaskBytes + statValueBytes(layout.statMask);
    return layout;
}

constexpr std::uint32_t layoutsBit = 1u << STAT_LAYOUTS;
// "-t" announces the layouts stat in a message without stats: its bit in the stat mask (in the
// mask's second byte) and its value, 1.
constexpr std::int32_t layoutsMaskByte = STAT_LAYOUTS / 8;
constexpr auto layoutsMaskBit = static_cast<std::uint8_t>(1u << (STAT_LAYOUTS % 8));
constexpr std::uint8_t layoutsOn[2] = {0x01, 0x00};

// "-t" has work with the message when it sets the layouts stat, or when it has no stats and the
// stat still waits to be announced in this level.
bool setsLayoutsStat(const PlayerInfoLayout &layout) { return (layout.statMask & layoutsBit) != 0; }
bool mayAnnounceLayoutsStat(const RewriteState &state, const PlayerInfoLayout &layout) {
    return state.clock.layoutStatPending && layout.statMask == 0;
}

// "-t": a layouts stat the message sets is set to 1, in the input block, so that the slow-motion
// repeats carry it too; a pause that it set to 0 ends.
void setLayoutsStat(RewriteState &state, const PlayerInfoLayout &layout) {
    const std::int32_t valueAt = layout.statMaskAt + 4 + statValueBytes(layout.statMask & (layoutsBit - 1));
    if (state.pause.paused && state.in.peek(valueAt) == 0) state.pause.paused = false;
    state.patchInputByte(state.in.readIndex() + valueAt, 1);
}

// "-t": once a level, the first message without stats announces the layouts stat with value 1.
// A block that a client accepts must stay acceptable, so the two bytes wait for a later
// message when they would take the block past the client's limit; with slow motion, also when
// they would take its repeats past it: a repeat is the frame part as read, which may be as long
// as the block (messages that the output leaves out stand in it). statMaskIn is the input block
// index of the message's stat mask, statMaskOut that of the output block; the message is walked.
void announceLayoutsStat(RewriteState &state, std::int32_t statMaskIn, std::int32_t statMaskOut) {
    constexpr auto statBytes = static_cast<std::int32_t>(sizeof layoutsOn);
    if (state.projectedLength() + statBytes > state.outputLimit()) return;
    if (state.settings.slowMotionRepeats > 0 && state.blockLength + statBytes > state.outputLimit()) return;
    state.out.patchByte(statMaskOut + layoutsMaskByte, layoutsMaskBit);
    state.out.write(layoutsOn);
    state.clock.layoutStatPending = false;
    // The slow-motion repeats, taken from the input block, carry the stat too (writeFramePart).
    state.block.layoutsMaskAt = statMaskIn + layoutsMaskByte;
    state.block.layoutsStatAt = state.in.readIndex();
}

// "-t": the message with the layouts stat set and announced. Out of line, so that the message
// that leaves the stat alone, as nearly every message is, is walked by a function that calls
// none.
MAPCARVE_OUT_OF_LINE void copyPlayerInfoWithClock(RewriteState &state, const PlayerInfoLayout &layout) {
    if (setsLayoutsStat(layout)) setLayoutsStat(state, layout);
    const std::int32_t statMaskIn = state.in.readIndex() + layout.statMaskAt;
    const std::int32_t statMaskOut = state.out.writeIndex() + layout.statMaskAt;
    copyRun(state, layout.bytes);
    if (mayAnnounceLayoutsStat(state, layout) && !state.in.failed())
        announceLayoutsStat(state, statMaskIn, statMaskOut);
}

} // namespace

void copyPlayerInfo(RewriteState &state) {
    // The whole message is sized before anything changes and copied as one run, so a message
    // cut off by the end of its block changes nothing: neither the input block nor the pause.
    const PlayerInfoLayout layout = layoutOf(state.in.window(state.in.remaining()));
    if (layout.bytes > state.in.remaining()) {
        state.in.bytes(layout.bytes); // fails the cursor: the walk keeps the rest as it stands
        return;
    }
    // Under "-t" a message the clock has no work with is copied as it stands, as without it.
    if (state.settings.levelClockEnabled != 0 && (setsLayoutsStat(layout) || mayAnnounceLayoutsStat(state, layout))) {
        copyPlayerInfoWithClock(state, layout);
        return;
    }
    copyRun(state, layout.bytes);
}

bool writeFramePart(BlockWriter &out, const RewriteState &state, std::span<const std::uint8_t> frame) {
    const BlockFrame &block = state.block;
    if (frame.empty()) return false;
    // An announcement in another frame of the block is in the frame this one deltas from.
    const std::int32_t statAt = block.layoutsStatAt - block.frameStart;
    if (block.layoutsStatAt < 0 || statAt <= 0 || statAt > static_cast<std::int32_t>(frame.size()))
        return out.write(frame);
    // The stat as the written copy announced it: its mask bit, and its value behind the message.
    const auto split = static_cast<std::size_t>(statAt);
    const std::int32_t maskAt = block.layoutsMaskAt - block.frameStart;
    const std::int32_t maskOut = out.writeIndex() + maskAt;
    if (!out.write(frame.first(split)) || !out.write(layoutsOn) || !out.write(frame.subspan(split))) return false;
    out.patchByte(maskOut, frame[static_cast<std::size_t>(maskAt)] | layoutsMaskBit);
    return true;
}
