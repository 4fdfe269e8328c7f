// The message walk, its dispatch table and the messages of fixed layout: muzzle flashes, temp
// entities, inventory, the one-byte messages, sounds and downloads.
#include "quake2/message_walker.h"

#include "common/text.h"
#include "quake2/effects.h"
#include "quake2/entity_delta.h"
#include "quake2/level_clip.h"
#include "quake2/level_split.h"
#include "quake2/player_state.h"
#include "quake2/text_messages.h"

#include <cstdio>
#include <vector>

namespace {
// svc_inventory: a 2-byte count for each of the 256 items.
constexpr std::int32_t inventoryBytes = 2 * 256;
// svc_download: [short size] [byte percent], then size data bytes when size is positive.
constexpr std::int32_t downloadHeaderBytes = 4;
// The name of the table's rows for bytes without a message of their own.
constexpr const char *noMessageName = "no message";
} // namespace

void copyMuzzleFlash(RewriteState &state) { copyRun(state, 4); }

namespace {
// A temp entity of a type no client reads: the walk goes on with the byte behind the type byte,
// taken as a command byte.
MAPCARVE_OUT_OF_LINE void reportBadTempEntity(RewriteState &state, std::uint8_t type) {
    state.console.print("CL_ParseTEnt: bad type=%d\n", type);
    state.damaged = true;
    dumpBlock(state);
}
} // namespace

void copyTempEntity(RewriteState &state) {
    const auto header = copyRun(state, 2);
    if (header.empty()) return;
    const std::uint8_t type = header[1];
    if (type < tempEntityPayloadSizes.size())
        copyRun(state, tempEntityPayloadSizes[type]);
    else
        reportBadTempEntity(state, type);
}

void copyInventory(RewriteState &state) { copyRun(state, 1 + inventoryBytes); }

void copyCommandByte(RewriteState &state) { copyRun(state, 1); }

void copySound(RewriteState &state) {
    const auto header = copyRun(state, 3);
    if (header.empty()) return;
    const std::uint8_t flags = header[1];
    // The optional fields stand in this order, not in the order of their bits.
    std::int32_t fieldBytes = 0;
    if (flags & SND_VOLUME) fieldBytes += 1;
    if (flags & SND_ATTENUATION) fieldBytes += 1;
    if (flags & SND_OFFSET) fieldBytes += 1;
    if (flags & SND_ENT) fieldBytes += 2;
    if (flags & SND_POS) fieldBytes += 6;
    copyRun(state, fieldBytes);
}

void replaceDownload(RewriteState &state) {
    const auto header = state.in.bytes(downloadHeaderBytes);
    if (header.empty()) return;
    const auto size = static_cast<std::int16_t>(littleEndian16(header.data() + 1));
    if (size > 0 && state.in.bytes(size).empty()) return;
    // Four svc_nop bytes stand where the download's header stood; its data is left out.
    static constexpr std::uint8_t nops[downloadHeaderBytes] = {svc_nop, svc_nop, svc_nop, svc_nop};
    state.out.write(nops);
    ++state.block.downloadsLeftOut;
}

const std::array<MessageType, 256> messageTable = [] {
    std::array<MessageType, 256> table{};
    table.fill({noMessageName, copyCommandByte});
    table[svc_muzzleflash] = {"svc_muzzleflash", copyMuzzleFlash};
    table[svc_muzzleflash2] = {"svc_muzzleflash2", copyMuzzleFlash};
    table[svc_temp_entity] = {"svc_temp_entity", copyTempEntity};
    table[svc_layout] = {"svc_layout", copyLayout};
    table[svc_inventory] = {"svc_inventory", copyInventory};
    table[svc_nop] = {"svc_nop", copyCommandByte};
    table[svc_disconnect] = {"svc_disconnect", copyCommandByte};
    table[svc_reconnect] = {"svc_reconnect", copyCommandByte};
    table[svc_sound] = {"svc_sound", copySound};
    table[svc_print] = {"svc_print", copyPrint};
    table[svc_stufftext] = {"svc_stufftext", copyStuffText};
    table[svc_serverdata] = {"svc_serverdata", copyServerData};
    table[svc_configstring] = {"svc_configstring", copyConfigString};
    table[svc_spawnbaseline] = {"svc_spawnbaseline", copySpawnBaseline};
    table[svc_centerprint] = {"svc_centerprint", copyCenterPrint};
    table[svc_download] = {"svc_download", replaceDownload};
    table[svc_playerinfo] = {"svc_playerinfo", copyPlayerInfo};
    table[svc_packetentities] = {"svc_packetentities", copyPacketEntities};
    table[svc_deltapacketentities] = {"svc_deltapacketentities", copyPacketEntities};
    table[svc_frame] = {"svc_frame", copyFrame};
    return table;
}();

bool isMessageCommand(std::uint8_t command) { return messageTable[command].name != noMessageName; }

namespace {

// The message at messageStart runs past the end of its block: what was made of it is taken back
// and the rest of the block is copied as it stands, so the length field still counts the bytes
// behind it, and the walk of this block ends.
MAPCARVE_OUT_OF_LINE void keepRestOfBlock(RewriteState &state, const MessageType &type, std::int32_t messageStart,
                                          std::int32_t writeStart) {
    state.console.print("Damaged block at offset %lld: %s runs past the end of the block; the rest of "
                        "the block is kept unchanged.\n",
                        static_cast<long long>(state.inputOffset - 4), type.name);
    state.damaged = true;
    state.out.rewind(writeStart);
    const std::int32_t restLength = state.blockLength - messageStart;
    state.in.restartAt(messageStart);
    copyRun(state, restLength);
}

// The walk, with or without noting where each message begins in the output block: a clip that
// starts inside a level reads the walk's output message by message.
template <bool noteStarts> void walkFrom(RewriteState &state) {
    std::vector<std::int32_t> &starts = state.block.messageStarts;
    // The cursor spans the block's blockLength bytes.
    while (state.in.remaining() > 0) {
        const std::int32_t messageStart = state.in.readIndex();
        const std::int32_t writeStart = state.out.writeIndex();
        // An svc_serverdata restarts the output block: what came before belongs to no level.
        if constexpr (noteStarts) starts.push_back(writeStart);
        const MessageType &type = messageTable[state.in.peek()];
        type.handler(state);
        if constexpr (noteStarts)
            if (starts.empty()) starts.push_back(4); // restarted: the message heads the block
        if (!state.in.failed() && !state.out.failed()) continue;
        keepRestOfBlock(state, type, messageStart, writeStart);
        break;
    }
    if constexpr (noteStarts) starts.push_back(state.out.writeIndex());
}

} // namespace

void walkMessages(RewriteState &state) {
    if (clipStartsLater(state.settings))
        walkFrom<true>(state);
    else
        walkFrom<false>(state);
    state.settleLengthField();
}
