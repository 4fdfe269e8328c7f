// Decodes the messages that make up a Quake II client's state as the client's CL_ParseFrame,
// CL_ParsePlayerstate, CL_ParsePacketEntities, CL_ParseDelta, CL_ParseBaseline and
// CL_ParseConfigString do, through the bounded reader.
#include "quake2/client_state.h"

#include <algorithm>
#include <cstring>

namespace {

std::size_t slotOf(std::int32_t frame) {
    return static_cast<std::uint32_t>(frame) % static_cast<std::uint32_t>(UPDATE_BACKUP);
}

// MSG_ReadShort, MSG_ReadByte and MSG_ReadChar of the client.
std::int16_t readShort(BlockReader &in) { return in.shortValue(); }
std::uint8_t readByte(BlockReader &in) { return in.byte(); }
std::int8_t readChar(BlockReader &in) { return static_cast<std::int8_t>(in.byte()); }
std::int32_t readLong(BlockReader &in) { return static_cast<std::int32_t>(in.longValue()); }

template <typename T, std::size_t N, typename Read> void readTriple(std::array<T, N> &values, Read read) {
    for (T &value : values) value = read();
}

// A field of two widths: both bits give a long, one of them a byte or a (signed) short.
std::int32_t readWidths(BlockReader &in, std::uint32_t bits, std::uint32_t narrow, std::uint32_t wide,
                        std::int32_t unchanged) {
    if ((bits & narrow) && (bits & wide)) return readLong(in);
    if (bits & narrow) return readByte(in);
    if (bits & wide) return readShort(in);
    return unchanged;
}

void noteServerData(ClientState &state, BlockReader &in) {
    // CL_ClearState: the config strings, the baselines and the frames start afresh.
    const std::int32_t protocol = readLong(in);
    if (in.failed()) return;
    state.protocol = protocol;
    state.configStrings.fill(0);
    state.baselines.fill(EntityState{});
    state.frames.fill(ClientFrame{});
    state.frame = ClientFrame{};
    state.parseEntities = 0;
    state.framesRead = 0;
}

void noteConfigString(ClientState &state, BlockReader &in) {
    const std::int32_t index = readShort(in);
    auto text = in.stringField();
    if (in.failed() || index < 0 || index >= MAX_CONFIGSTRINGS) return;
    // strcpy into the one array: a string longer than its slot runs on into the next slots. The
    // array's end stops it here, where the client would write past it.
    text = text.first(std::min<std::size_t>(text.size() - 1, MAX_READ_STRING));
    const std::size_t at = static_cast<std::size_t>(index) * MAX_QPATH;
    const std::size_t room = state.configStrings.size() - at;
    const std::size_t count = std::min(text.size(), room);
    if (count > 0) std::memcpy(state.configStrings.data() + at, text.data(), count);
    if (count < room) state.configStrings[at + count] = 0;
}

void noteBaseline(ClientState &state, BlockReader &in) {
    std::int32_t number = 0;
    const std::uint32_t bits = readEntityBits(in, number);
    const EntityState baseline = readEntityDelta(in, EntityState{}, number, bits);
    if (in.failed() || number < 0 || number >= MAX_EDICTS) return;
    state.baselines[static_cast<std::size_t>(number)] = baseline;
}

void noteFrame(ClientState &state, BlockReader &in) {
    ClientFrame frame;
    frame.serverFrame = readLong(in);
    frame.deltaFrame = readLong(in);
    if (state.protocol != PROTOCOL_VERSION_OLD) frame.suppressCount = readByte(in);
    frame.areaBytes = readByte(in);
    const auto area = in.bytes(frame.areaBytes);
    if (in.failed()) return;
    std::memcpy(frame.areaBits.data(), area.data(), std::min<std::size_t>(area.size(), MAX_AREA_BYTES));
    frame.areaBytes = std::min(frame.areaBytes, MAX_AREA_BYTES);
    if (frame.deltaFrame <= 0) {
        frame.valid = true;
    } else {
        // A delta frame whose slot holds another frame, or whose entities the client has since
        // written over, gives a frame the client reads but does not use.
        const ClientFrame &old = state.frames[slotOf(frame.deltaFrame)];
        frame.valid =
            old.serverFrame == frame.deltaFrame && state.parseEntities - old.parseEntities <= MAX_PARSE_ENTITIES - 128;
    }
    state.frame = frame;
    state.stage = FrameStage::awaitsPlayerInfo;
}

// The frame the one being read deltas from: its slot, whatever it holds, as the client takes
// it; nullptr when it deltas from nothing.
const ClientFrame *deltaSource(const ClientState &state) {
    return state.frame.deltaFrame <= 0 ? nullptr : &state.frames[slotOf(state.frame.deltaFrame)];
}

void notePlayerInfo(ClientState &state, BlockReader &in) {
    const ClientFrame *old = deltaSource(state);
    PlayerState ps = old != nullptr ? old->playerState : PlayerState{};
    const auto flags = static_cast<std::uint16_t>(readShort(in));
    const auto shortOf = [&in] { return readShort(in); };
    const auto charOf = [&in] { return readChar(in); };
    if (flags & PS_M_TYPE) ps.pmove.type = readByte(in);
    if (flags & PS_M_ORIGIN) readTriple(ps.pmove.origin, shortOf);
    if (flags & PS_M_VELOCITY) readTriple(ps.pmove.velocity, shortOf);
    if (flags & PS_M_TIME) ps.pmove.time = readByte(in);
    if (flags & PS_M_FLAGS) ps.pmove.flags = readByte(in);
    if (flags & PS_M_GRAVITY) ps.pmove.gravity = readShort(in);
    if (flags & PS_M_DELTA_ANGLES) readTriple(ps.pmove.deltaAngles, shortOf);
    if (flags & PS_VIEWOFFSET) readTriple(ps.viewOffset, charOf);
    if (flags & PS_VIEWANGLES) readTriple(ps.viewAngles, shortOf);
    if (flags & PS_KICKANGLES) readTriple(ps.kickAngles, charOf);
    if (flags & PS_WEAPONINDEX) ps.gunIndex = readByte(in);
    if (flags & PS_WEAPONFRAME) {
        ps.gunFrame = readByte(in);
        readTriple(ps.gunOffset, charOf);
        readTriple(ps.gunAngles, charOf);
    }
    if (flags & PS_BLEND)
        for (std::uint8_t &part : ps.blend) part = readByte(in);
    if (flags & PS_FOV) ps.fov = readByte(in);
    if (flags & PS_RDFLAGS) ps.rdFlags = readByte(in);
    const auto statBits = static_cast<std::uint32_t>(readLong(in));
    for (int i = 0; i < MAX_STATS; ++i)
        if (statBits & (1u << i)) ps.stats[static_cast<std::size_t>(i)] = readShort(in);
    if (in.failed()) {
        state.stage = FrameStage::none;
        return;
    }
    state.frame.playerState = ps;
    state.stage = FrameStage::awaitsEntities;
}

// Walks the delta source's entities in their order, as the client's oldindex and oldnum do.
class OldEntities {
  public:
    explicit OldEntities(const ClientFrame *old) : old_(old) {}
    // The number of the next old entity; past the last one, a number above every entity's.
    std::int32_t number() const { return atEnd() ? noneLeft : current().number; }
    const EntityState &current() const { return old_->entities[index_]; }
    void advance() {
        if (!atEnd()) ++index_;
    }
    static constexpr std::int32_t noneLeft = 99999;

  private:
    bool atEnd() const { return old_ == nullptr || index_ >= old_->entities.size(); }
    const ClientFrame *old_;
    std::size_t index_ = 0;
};

void notePacketEntities(ClientState &state, BlockReader &in) {
    ClientFrame frame = state.frame;
    frame.parseEntities = state.parseEntities;
    frame.entities.clear();
    OldEntities old(deltaSource(state));
    std::vector<EntityState> &list = frame.entities;
    for (;;) {
        std::int32_t number = 0;
        const std::uint32_t bits = readEntityBits(in, number);
        // A bad number or an end past the block makes the client drop the connection.
        if (in.failed() || number < 0 || number >= MAX_EDICTS) {
            state.stage = FrameStage::none;
            return;
        }
        if (number == 0) break;
        // Old entities before this one are unchanged, which still moves old_origin up to their
        // origin and clears their events.
        while (old.number() < number) {
            list.push_back(readEntityDelta(in, old.current(), old.number(), 0));
            old.advance();
        }
        if (bits & U_REMOVE) {
            // The client steps past the next old entity even when it is another one.
            old.advance();
            continue;
        }
        if (old.number() == number) {
            list.push_back(readEntityDelta(in, old.current(), number, bits));
            old.advance();
        } else {
            list.push_back(readEntityDelta(in, state.baselines[static_cast<std::size_t>(number)], number, bits));
        }
    }
    while (old.number() != OldEntities::noneLeft) {
        list.push_back(readEntityDelta(in, old.current(), old.number(), 0));
        old.advance();
    }
    if (in.failed()) {
        state.stage = FrameStage::none;
        return;
    }
    state.parseEntities += static_cast<std::int32_t>(list.size());
    state.frames[slotOf(frame.serverFrame)] = frame;
    state.frame = std::move(frame);
    state.stage = FrameStage::none;
    ++state.framesRead;
}

} // namespace

std::uint32_t readEntityBits(BlockReader &in, std::int32_t &number) {
    std::uint32_t bits = readByte(in);
    if (bits & U_MOREBITS1) bits |= static_cast<std::uint32_t>(readByte(in)) << 8;
    if (bits & U_MOREBITS2) bits |= static_cast<std::uint32_t>(readByte(in)) << 16;
    if (bits & U_MOREBITS3) bits |= static_cast<std::uint32_t>(readByte(in)) << 24;
    number = (bits & U_NUMBER16) ? readShort(in) : readByte(in);
    return bits;
}

EntityState readEntityDelta(BlockReader &in, const EntityState &from, std::int32_t number, std::uint32_t bits) {
    EntityState to = from;
    to.oldOrigin = from.origin;
    to.number = number;
    constexpr std::array<std::uint32_t, 4> modelBits = {U_MODEL, U_MODEL2, U_MODEL3, U_MODEL4};
    for (std::size_t i = 0; i < modelBits.size(); ++i)
        if (bits & modelBits[i]) to.modelIndex[i] = readByte(in);
    if (bits & U_FRAME8) to.frame = readByte(in);
    if (bits & U_FRAME16) to.frame = readShort(in);
    to.skinNum = readWidths(in, bits, U_SKIN8, U_SKIN16, to.skinNum);
    to.effects = static_cast<std::uint32_t>(
        readWidths(in, bits, U_EFFECTS8, U_EFFECTS16, static_cast<std::int32_t>(to.effects)));
    to.renderFx = readWidths(in, bits, U_RENDERFX8, U_RENDERFX16, to.renderFx);
    constexpr std::array<std::uint32_t, 3> originBits = {U_ORIGIN1, U_ORIGIN2, U_ORIGIN3};
    for (std::size_t i = 0; i < originBits.size(); ++i)
        if (bits & originBits[i]) to.origin[i] = readShort(in);
    constexpr std::array<std::uint32_t, 3> angleBits = {U_ANGLE1, U_ANGLE2, U_ANGLE3};
    for (std::size_t i = 0; i < angleBits.size(); ++i)
        if (bits & angleBits[i]) to.angles[i] = readByte(in);
    if (bits & U_OLDORIGIN) readTriple(to.oldOrigin, [&in] { return readShort(in); });
    if (bits & U_SOUND) to.sound = readByte(in);
    to.event = (bits & U_EVENT) ? readByte(in) : 0;
    if (bits & U_SOLID) to.solid = readShort(in);
    return to;
}

void noteMessage(ClientState &state, BlockReader in) {
    const std::uint8_t command = in.byte();
    if (in.failed()) return;
    // The three messages of a frame stand together; anything else between them makes the
    // client drop the frame with the connection.
    const FrameStage stage = state.stage;
    state.stage = FrameStage::none;
    switch (command) {
    case svc_serverdata:
        noteServerData(state, in);
        break;
    case svc_configstring:
        noteConfigString(state, in);
        break;
    case svc_spawnbaseline:
        noteBaseline(state, in);
        break;
    case svc_frame:
        noteFrame(state, in);
        break;
    case svc_playerinfo:
        if (stage == FrameStage::awaitsPlayerInfo) notePlayerInfo(state, in);
        break;
    case svc_packetentities:
        if (stage == FrameStage::awaitsEntities) notePacketEntities(state, in);
        break;
    default:
        break;
    }
}

std::string_view configString(const ClientState &state, std::int32_t index) {
    if (index < 0 || index >= MAX_CONFIGSTRINGS) return {};
    const char *first = state.configStrings.data() + static_cast<std::size_t>(index) * MAX_QPATH;
    const char *end = state.configStrings.data() + state.configStrings.size();
    return {first, static_cast<std::size_t>(std::find(first, end, 0) - first)};
}

const ClientFrame *heldFrame(const ClientState &state, std::int32_t deltaFrame) {
    if (deltaFrame <= 0) return nullptr;
    const ClientFrame &frame = state.frames[slotOf(deltaFrame)];
    return frame.serverFrame == deltaFrame ? &frame : nullptr;
}
