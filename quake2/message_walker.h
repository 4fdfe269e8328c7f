// The walk over one block's server messages, the dispatch table over all 256 command bytes, and
// the handlers of the messages of fixed layout.
#pragma once

#include "quake2/rewrite_state.h"

#include <array>
#include <cstdint>

// A message handler is entered with readIndex on its command byte and writeIndex on the next
// free byte of the output block. It reads its whole message, leaving readIndex just past it,
// and writes its output at writeIndex; the output block's length field is derived when the walk
// is over.
using MessageHandler = void (*)(RewriteState &);

struct MessageType {
    const char *name;
    MessageHandler handler;
};

// One row per command byte; bytes without a message of their own are copied as they stand.
extern const std::array<MessageType, 256> messageTable;

// The command byte opens a message of its own: it has a row of the table other than the one of
// the bytes that are copied as they stand.
bool isMessageCommand(std::uint8_t command);

// Walks the block's messages from readIndex to the block's end into the output block and sets
// its length field to the data bytes behind it.
void walkMessages(RewriteState &state);

void copyMuzzleFlash(RewriteState &state);
void copyTempEntity(RewriteState &state);
void copyInventory(RewriteState &state);
void copyCommandByte(RewriteState &state);
void copySound(RewriteState &state);
void replaceDownload(RewriteState &state);
