// Codes frames of the client's state as the server's frame messages, choosing every mask bit so
// that CL_ParseFrame, CL_ParsePlayerstate and CL_ParsePacketEntities build the frame back.
#include "quake2/frame_coder.h"

#include "common/text.h"

#include <algorithm>
#include <array>

namespace {

void writeShort(BlockWriter &out, std::int32_t value) {
    const auto bits = static_cast<std::uint16_t>(value);
    const std::array<std::uint8_t, 2> run = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)};
    out.write(run);
}
void writeLong(BlockWriter &out, std::int32_t value) {
    std::array<std::uint8_t, 4> run{};
    storeLittleEndian32(run.data(), static_cast<std::uint32_t>(value));
    out.write(run);
}
void writeByte(BlockWriter &out, std::int32_t value) { out.writeByte(static_cast<std::uint8_t>(value)); }

template <typename T, std::size_t N> void writeShorts(BlockWriter &out, const std::array<T, N> &values) {
    for (const T value : values) writeShort(out, value);
}
template <typename T, std::size_t N> void writeBytes(BlockWriter &out, const std::array<T, N> &values) {
    for (const T value : values) writeByte(out, value);
}

// The bits of a field of two widths for a value: a byte for 0 to 255, a short for what a signed
// short holds, both bits (a long) for the rest.
std::uint32_t widthBits(std::int32_t value, std::uint32_t narrow, std::uint32_t wide) {
    if (value >= 0 && value <= 255) return narrow;
    if (value >= -32768 && value <= 32767) return wide;
    return narrow | wide;
}
void writeWidths(BlockWriter &out, std::uint32_t bits, std::uint32_t narrow, std::uint32_t wide, std::int32_t value) {
    if ((bits & narrow) && (bits & wide))
        writeLong(out, value);
    else if (bits & narrow)
        writeByte(out, value);
    else if (bits & wide)
        writeShort(out, value);
}

constexpr std::array<std::uint32_t, 4> modelBits = {U_MODEL, U_MODEL2, U_MODEL3, U_MODEL4};
constexpr std::array<std::uint32_t, 3> originBits = {U_ORIGIN1, U_ORIGIN2, U_ORIGIN3};
constexpr std::array<std::uint32_t, 3> angleBits = {U_ANGLE1, U_ANGLE2, U_ANGLE3};

// The field bits that make CL_ParseDelta turn from into to. No bits: to is what the client makes
// of from when the entity is not sent.
std::uint32_t entityFieldBits(const EntityState &from, const EntityState &to) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < modelBits.size(); ++i)
        if (to.modelIndex[i] != from.modelIndex[i]) bits |= modelBits[i];
    if (to.frame != from.frame) bits |= to.frame >= 0 && to.frame <= 255 ? U_FRAME8 : U_FRAME16;
    if (to.skinNum != from.skinNum) bits |= widthBits(to.skinNum, U_SKIN8, U_SKIN16);
    if (to.effects != from.effects) bits |= widthBits(static_cast<std::int32_t>(to.effects), U_EFFECTS8, U_EFFECTS16);
    if (to.renderFx != from.renderFx) bits |= widthBits(to.renderFx, U_RENDERFX8, U_RENDERFX16);
    for (std::size_t i = 0; i < originBits.size(); ++i)
        if (to.origin[i] != from.origin[i]) bits |= originBits[i];
    for (std::size_t i = 0; i < angleBits.size(); ++i)
        if (to.angles[i] != from.angles[i]) bits |= angleBits[i];
    // The client takes old_origin from the source's origin and clears the event unless sent.
    if (to.oldOrigin != from.origin) bits |= U_OLDORIGIN;
    if (to.sound != from.sound) bits |= U_SOUND;
    if (to.event != 0) bits |= U_EVENT;
    if (to.solid != from.solid) bits |= U_SOLID;
    return bits;
}

// The mask and the number: U_NUMBER16 for a number beyond a byte, and each U_MOREBITS bit for a
// mask byte that follows.
void writeEntityHeader(BlockWriter &out, std::uint32_t bits, std::int32_t number) {
    if (number > 255) bits |= U_NUMBER16;
    if (bits & 0xFF000000u) bits |= U_MOREBITS3;
    if (bits & 0xFFFF0000u) bits |= U_MOREBITS2;
    if (bits & 0xFFFFFF00u) bits |= U_MOREBITS1;
    writeByte(out, static_cast<std::int32_t>(bits & 0xFF));
    if (bits & U_MOREBITS1) writeByte(out, static_cast<std::int32_t>((bits >> 8) & 0xFF));
    if (bits & U_MOREBITS2) writeByte(out, static_cast<std::int32_t>((bits >> 16) & 0xFF));
    if (bits & U_MOREBITS3) writeByte(out, static_cast<std::int32_t>(bits >> 24));
    if (bits & U_NUMBER16)
        writeShort(out, number);
    else
        writeByte(out, number);
}

// One entry of to coded against from, its fields in the order CL_ParseDelta reads them.
void writeEntityEntry(BlockWriter &out, const EntityState &from, const EntityState &to) {
    const std::uint32_t bits = entityFieldBits(from, to);
    writeEntityHeader(out, bits, to.number);
    for (std::size_t i = 0; i < modelBits.size(); ++i)
        if (bits & modelBits[i]) writeByte(out, to.modelIndex[i]);
    if (bits & U_FRAME8) writeByte(out, to.frame);
    if (bits & U_FRAME16) writeShort(out, to.frame);
    writeWidths(out, bits, U_SKIN8, U_SKIN16, to.skinNum);
    writeWidths(out, bits, U_EFFECTS8, U_EFFECTS16, static_cast<std::int32_t>(to.effects));
    writeWidths(out, bits, U_RENDERFX8, U_RENDERFX16, to.renderFx);
    for (std::size_t i = 0; i < originBits.size(); ++i)
        if (bits & originBits[i]) writeShort(out, to.origin[i]);
    for (std::size_t i = 0; i < angleBits.size(); ++i)
        if (bits & angleBits[i]) writeByte(out, to.angles[i]);
    if (bits & U_OLDORIGIN) writeShorts(out, to.oldOrigin);
    if (bits & U_SOUND) writeByte(out, to.sound);
    if (bits & U_EVENT) writeByte(out, to.event);
    if (bits & U_SOLID) writeShort(out, to.solid);
}

void writePlayerInfo(BlockWriter &out, const PlayerState &from, const PlayerState &to) {
    std::uint16_t flags = 0;
    const PlayerMove &a = from.pmove;
    const PlayerMove &b = to.pmove;
    if (b.type != a.type) flags |= PS_M_TYPE;
    if (b.origin != a.origin) flags |= PS_M_ORIGIN;
    if (b.velocity != a.velocity) flags |= PS_M_VELOCITY;
    if (b.time != a.time) flags |= PS_M_TIME;
    if (b.flags != a.flags) flags |= PS_M_FLAGS;
    if (b.gravity != a.gravity) flags |= PS_M_GRAVITY;
    if (b.deltaAngles != a.deltaAngles) flags |= PS_M_DELTA_ANGLES;
    if (to.viewOffset != from.viewOffset) flags |= PS_VIEWOFFSET;
    if (to.viewAngles != from.viewAngles) flags |= PS_VIEWANGLES;
    if (to.kickAngles != from.kickAngles) flags |= PS_KICKANGLES;
    if (to.gunIndex != from.gunIndex) flags |= PS_WEAPONINDEX;
    // The gun's frame, offset and angles travel as one group.
    if (to.gunFrame != from.gunFrame || to.gunOffset != from.gunOffset || to.gunAngles != from.gunAngles)
        flags |= PS_WEAPONFRAME;
    if (to.blend != from.blend) flags |= PS_BLEND;
    if (to.fov != from.fov) flags |= PS_FOV;
    if (to.rdFlags != from.rdFlags) flags |= PS_RDFLAGS;

    writeByte(out, svc_playerinfo);
    writeShort(out, flags);
    if (flags & PS_M_TYPE) writeByte(out, b.type);
    if (flags & PS_M_ORIGIN) writeShorts(out, b.origin);
    if (flags & PS_M_VELOCITY) writeShorts(out, b.velocity);
    if (flags & PS_M_TIME) writeByte(out, b.time);
    if (flags & PS_M_FLAGS) writeByte(out, b.flags);
    if (flags & PS_M_GRAVITY) writeShort(out, b.gravity);
    if (flags & PS_M_DELTA_ANGLES) writeShorts(out, b.deltaAngles);
    if (flags & PS_VIEWOFFSET) writeBytes(out, to.viewOffset);
    if (flags & PS_VIEWANGLES) writeShorts(out, to.viewAngles);
    if (flags & PS_KICKANGLES) writeBytes(out, to.kickAngles);
    if (flags & PS_WEAPONINDEX) writeByte(out, to.gunIndex);
    if (flags & PS_WEAPONFRAME) {
        writeByte(out, to.gunFrame);
        writeBytes(out, to.gunOffset);
        writeBytes(out, to.gunAngles);
    }
    if (flags & PS_BLEND) writeBytes(out, to.blend);
    if (flags & PS_FOV) writeByte(out, to.fov);
    if (flags & PS_RDFLAGS) writeByte(out, to.rdFlags);

    std::uint32_t statBits = 0;
    for (std::size_t i = 0; i < to.stats.size(); ++i)
        if (to.stats[i] != from.stats[i]) statBits |= 1u << i;
    writeLong(out, static_cast<std::int32_t>(statBits));
    for (std::size_t i = 0; i < to.stats.size(); ++i)
        if (statBits & (1u << i)) writeShort(out, to.stats[i]);
}

bool risingNumbers(const std::vector<EntityState> &entities) {
    return std::adjacent_find(entities.begin(), entities.end(), [](const EntityState &a, const EntityState &b) {
               return a.number >= b.number;
           }) == entities.end();
}

const EntityState &baselineOf(const ClientState &state, const EntityState &entity) {
    return state.baselines[static_cast<std::size_t>(std::clamp(entity.number, 0, MAX_EDICTS - 1))];
}

// The entries of svc_packetentities that turn the reference's entities into the frame's: the
// merge of two lists in rising order that CL_ParsePacketEntities walks.
void writeEntityDeltas(BlockWriter &out, const ClientState &state, const std::vector<EntityState> &old,
                       const std::vector<EntityState> &now) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < old.size() || j < now.size()) {
        if (j == now.size() || (i < old.size() && old[i].number < now[j].number)) {
            writeEntityHeader(out, U_REMOVE, old[i].number);
            ++i;
        } else if (i == old.size() || now[j].number < old[i].number) {
            writeEntityEntry(out, baselineOf(state, now[j]), now[j]);
            ++j;
        } else {
            if (entityFieldBits(old[i], now[j]) != 0) writeEntityEntry(out, old[i], now[j]);
            ++i;
            ++j;
        }
    }
}

// What the client makes of an entity it holds when a frame deltaing from it does not send it.
EntityState carried(EntityState entity) {
    entity.oldOrigin = entity.origin;
    entity.event = 0;
    return entity;
}

std::vector<std::uint8_t> blockBytes(const BlockWriter &out) { return {out.data(), out.data() + out.writeIndex()}; }

} // namespace

bool writeFrame(BlockWriter &out, std::int32_t limit, const ClientState &state, const ClientFrame &frame,
                const ClientFrame *reference) {
    if (reference != nullptr &&
        (reference->serverFrame <= 0 || !risingNumbers(reference->entities) || !risingNumbers(frame.entities)))
        reference = nullptr;
    const std::int32_t start = out.writeIndex();
    writeByte(out, svc_frame);
    writeLong(out, frame.serverFrame);
    writeLong(out, reference != nullptr ? reference->serverFrame : -1);
    if (state.protocol != PROTOCOL_VERSION_OLD) writeByte(out, frame.suppressCount);
    const auto areaBytes = static_cast<std::size_t>(std::clamp(frame.areaBytes, 0, MAX_AREA_BYTES));
    writeByte(out, static_cast<std::int32_t>(areaBytes));
    out.write(std::span<const std::uint8_t>(frame.areaBits.data(), areaBytes));
    writePlayerInfo(out, reference != nullptr ? reference->playerState : PlayerState{}, frame.playerState);
    writeByte(out, svc_packetentities);
    if (reference != nullptr) {
        writeEntityDeltas(out, state, reference->entities, frame.entities);
    } else {
        for (const EntityState &entity : frame.entities) writeEntityEntry(out, baselineOf(state, entity), entity);
    }
    writeShort(out, 0); // the end entry: no bits, number 0
    if (out.failed() || out.writeIndex() - 4 > limit) {
        out.rewind(start);
        return false;
    }
    return true;
}

std::vector<std::vector<std::uint8_t>> codeFrameBlocks(const ClientState &state, const ClientFrame &frame,
                                                       const ClientFrame *reference, std::int32_t limit) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(limit, 0)) + 4);
    BlockWriter out;
    const auto restart = [&] { out.reset(buffer.data(), static_cast<std::int32_t>(buffer.size())); };
    const auto finish = [&] {
        out.setLengthField(out.writeIndex() - 4);
        return blockBytes(out);
    };
    restart();
    if (reference != nullptr && writeFrame(out, limit, state, frame, reference)) return {finish()};
    std::vector<std::vector<std::uint8_t>> blocks;
    // Each partial frame is held by the client in the frame's slot, so the next one deltas from
    // the frame number itself.
    ClientFrame held;
    bool holds = false;
    std::size_t sent = 0;
    for (;;) {
        restart();
        if (writeFrame(out, limit, state, frame, holds ? &held : nullptr)) {
            blocks.push_back(finish());
            return blocks;
        }
        if (frame.serverFrame <= 0 || sent == frame.entities.size()) return {};
        // The next partial frame: what the client carries of the last one and as many more
        // entities as fit, without their events and with the old_origin their baseline gives.
        ClientFrame next = frame;
        next.entities.clear();
        if (holds)
            for (const EntityState &entity : held.entities) next.entities.push_back(carried(entity));
        std::size_t added = 0;
        for (; sent + added < frame.entities.size(); ++added) {
            EntityState entity = frame.entities[sent + added];
            entity.event = 0;
            entity.oldOrigin = baselineOf(state, entity).origin;
            next.entities.push_back(entity);
            restart();
            if (!writeFrame(out, limit, state, next, holds ? &held : nullptr)) {
                next.entities.pop_back();
                break;
            }
        }
        if (added == 0) return {};
        restart();
        writeFrame(out, limit, state, next, holds ? &held : nullptr);
        blocks.push_back(finish());
        sent += added;
        held = std::move(next);
        holds = true;
    }
}

bool writeUnchangedFrame(BlockWriter &out, std::span<const std::uint8_t> frame, std::int32_t protocol) {
    const auto headerBytes = static_cast<std::size_t>(svcFrameHeaderBytes(protocol));
    if (frame.size() < headerBytes || frame.size() < headerBytes + frame[headerBytes - 1]) return false;
    const auto serverFrame = static_cast<std::int32_t>(littleEndian32(frame.data() + svcFrameNumbersAt));
    const std::int32_t start = out.writeIndex();
    out.write(frame.first(svcFrameDeltaFrameAt)); // the command byte and the server frame
    writeLong(out, serverFrame);
    const std::size_t behindNumbers = svcFrameNumbersAt + svcFrameNumbersBytes;
    out.write(frame.subspan(behindNumbers, headerBytes - behindNumbers + frame[headerBytes - 1]));
    writeByte(out, svc_playerinfo);
    writeShort(out, 0); // no field
    writeLong(out, 0);  // no stat
    writeByte(out, svc_packetentities);
    writeShort(out, 0); // the end entry: no bits, number 0
    if (out.failed()) {
        out.rewind(start);
        return false;
    }
    return true;
}
