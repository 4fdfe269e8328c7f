// The first blocks of a recording walked dry: the message handlers size every message as the
// walk does, into a rewrite state in list mode whose lines no one reads.
#include "quake2/first_blocks.h"

#include "common/text.h"
#include "quake2/level_split.h"
#include "quake2/message_walker.h"
#include "quake2/rewrite_state.h"

#include <algorithm>
#include <memory>

namespace {

enum class DryWalk { notQuake2, noServerData, serverData };

// Walks the block's messages as walkMessages does, but a command byte without a message of its
// own or a message that runs past the block's end says the block is no Quake II block.
DryWalk walkDry(RewriteState &state, bool firstBlock) {
    std::int32_t oldProtocol = 0;
    if (firstBlock && opensWithOldNumberingServerData(state, oldProtocol)) return DryWalk::serverData;
    while (state.in.remaining() > 0) {
        const std::uint8_t command = state.in.peek();
        if (!isMessageCommand(command)) return DryWalk::notQuake2;
        messageTable[command].handler(state);
        if (state.in.failed() || state.out.failed() || state.damaged) return DryWalk::notQuake2;
        if (state.runEnded) return DryWalk::serverData; // of a protocol the walk refuses
    }
    return state.firstLevel ? DryWalk::noServerData : DryWalk::serverData;
}

} // namespace

bool opensAsQuake2(const FirstBytes &firstBytes) {
    Settings settings;
    settings.listOnly = true; // no file is made, written or named
    Console console;
    console.hold();
    console.beQuiet();
    const auto state = std::make_unique<RewriteState>(settings, console);
    std::size_t blockStart = 0;
    for (int block = 0; block <= blocksBeforeServerDataMost; ++block) {
        const auto lengthField = firstBytes(blockStart + 4);
        if (lengthField.size() < blockStart + 4) return false;
        const auto length = static_cast<std::int32_t>(littleEndian32(lengthField.data() + blockStart));
        if (length <= 0 || length > inputBlockCapacity) return false;
        const std::size_t blockEnd = blockStart + 4 + static_cast<std::size_t>(length);
        if (blockEnd > openingBytesMost) return false;
        const auto bytes = firstBytes(blockEnd);
        if (bytes.size() < blockEnd) return false; // the recording ends inside the block
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(blockStart + 4),
                  bytes.begin() + static_cast<std::ptrdiff_t>(blockEnd), state->inputBlock.begin());
        state->beginBlock(length);
        const DryWalk walk = walkDry(*state, block == 0);
        if (walk != DryWalk::noServerData) return walk == DryWalk::serverData;
        blockStart = blockEnd;
    }
    return false;
}
