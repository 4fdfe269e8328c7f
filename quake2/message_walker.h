// The walk over one block's server messages, the dispatch table over all 256 command bytes, and
// the handlers of the messages of fixed layout.
#pragma once

#include "quake2/rewrite_state.h"

#include <array>
#include <cstdint>
#include <span>

// A message handler is entered with readIndex on its command byte and writeIndex on the next
// free byte of the output block. It reads its whole message, leaving readIndex just past it,
// writes its output at writeIndex, and adds to the output block's length field the difference
// between the bytes it wrote and the bytes it read.
using MessageHandler = void (*)(RewriteState &);

struct MessageType {
    const char *name;
    MessageHandler handler;
};

// One row per command byte; bytes without a message of their own are copied as they stand.
extern const std::array<MessageType, 256> messageTable;

// Payload bytes behind the type byte of each temp entity type 0 to 28.
inline constexpr std::array<std::uint8_t, 29> tempEntityPayloadSizes = {
    7, 7, 7, 12, 7, 6, 6, 6, 6, 7, 9, 12, 7, 7, 7, 9, 14, 6, 6, 14, 6, 6, 6, 12, 20, 9, 12, 7, 6};

void walkMessages(RewriteState &state);

// Copies the next count input bytes unchanged to the output block and returns them. Defined
// here, so that the handlers' many short copies cost no call.
inline std::span<const std::uint8_t> copyRun(RewriteState &state, std::int32_t count) {
    const auto run = state.in.bytes(count);
    state.out.write(run);
    return run;
}
// Copies a string field, its zero byte included, and returns it (zero byte included).
inline std::span<const std::uint8_t> copyStringField(RewriteState &state) {
    const auto text = state.in.stringField();
    state.out.write(text);
    return text;
}

void copyMuzzleFlash(RewriteState &state);
void copyTempEntity(RewriteState &state);
void copyInventory(RewriteState &state);
void copyCommandByte(RewriteState &state);
void copySound(RewriteState &state);
void replaceDownload(RewriteState &state);
