// The client's state of a Quake II recording read frame by frame from the protocol's layouts:
// config strings copied into one array as strcpy does, baselines from a zeroed entity, frames
// from the frame their delta frame names, entities merged by number with the old frame's; a frame
// is usable when it is valid and the frame it deltas from was usable.
#include "tests/quake2_state_reader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

namespace q2state {

namespace {

// The config strings form one flat array of 2080 * 64 = 133120 chars, so slot i starts at char i *
// 64.
constexpr int slotCount = 2080;
constexpr int slotSize = 64;
// Must stay a power of two: slots are picked with & (heldFrames - 1), so frame 35 lands in slot 3.
constexpr int heldFrames = 16;

// Thrown by Bytes::u8, through which every wider read goes, and caught in readStates, where it
// ends the reading.
struct Truncated {};

// A forward cursor over little-endian data. It keeps a reference, so the vector must outlive it.
class Bytes {
  public:
    Bytes(const std::vector<std::uint8_t> &data, std::size_t at) : data_(data), at_(at) {}
    int u8() {
        if (at_ >= data_.size()) throw Truncated{};
        return data_[at_++];
    }
    int s8() { return static_cast<std::int8_t>(u8()); }
    int s16() {
        // The low byte is read in its own statement because the operands of | have no fixed order
        // of evaluation. Bytes FF FF give -1.
        const int low = u8();
        return static_cast<std::int16_t>(low | u8() << 8);
    }
    int s32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(u8()) << (8 * i);
        return static_cast<std::int32_t>(value);
    }
    std::string text() {
        std::string value;
        for (int c = u8(); c != 0; c = u8()) value.push_back(static_cast<char>(c));
        return value;
    }
    // A braced list is evaluated left to right, which keeps the three reads in stream order.
    Triple triple(int (Bytes::*read)()) { return {(this->*read)(), (this->*read)(), (this->*read)()}; }

  private:
    const std::vector<std::uint8_t> &data_;
    std::size_t at_;
};

// The two flags pick the width: both mean 32 bits, narrow alone an unsigned byte, wide alone a
// signed short; with neither, nothing is read.
int sized(Bytes &in, bool narrow, bool wide, int unchanged) {
    if (narrow && wide) return in.s32();
    if (narrow) return in.u8();
    if (wide) return in.s16();
    return unchanged;
}

// An entity entry's mask and number.
std::pair<std::uint32_t, int> entryHeader(Bytes &in) {
    std::uint32_t bits = static_cast<std::uint32_t>(in.u8());
    // The top bit of each mask byte announces the next one. Bytes 80 01 give mask 0x180, whose bit
    // 0x100 then makes the number a short.
    for (int k = 1; k < 4; ++k)
        if (bits & (1u << (8 * k - 1))) bits |= static_cast<std::uint32_t>(in.u8()) << (8 * k);
    const int number = (bits & 0x100) ? in.s16() : in.u8();
    return {bits, number};
}

// Fields are read in stream order, which is not the order of their bits, so these lines cannot be
// rearranged. With bits 0 it reads nothing and yields the old entity with oldOrigin moved up to
// its origin and the event cleared.
Entity deltaEntity(Bytes &in, const Entity &from, int number, std::uint32_t bits) {
    const auto has = [bits](std::uint32_t bit) { return (bits & bit) != 0; };
    Entity e = from;
    e.number = number;
    e.oldOrigin = from.origin;
    const std::uint32_t modelBits[4] = {0x800, 0x100000, 0x200000, 0x400000};
    for (int i = 0; i < 4; ++i)
        if (has(modelBits[i])) e.models[static_cast<std::size_t>(i)] = in.u8();
    if (has(0x10)) e.frame = in.u8();
    // When both frame bits are set both values are consumed, and the short wins.
    if (has(0x20000)) e.frame = in.s16();
    e.skin = sized(in, has(0x10000), has(0x2000000), e.skin);
    e.effects = static_cast<std::uint32_t>(sized(in, has(0x4000), has(0x80000), static_cast<int>(e.effects)));
    e.renderFx = sized(in, has(0x1000), has(0x40000), e.renderFx);
    const std::uint32_t originBits[3] = {0x1, 0x2, 0x200};
    for (int i = 0; i < 3; ++i)
        if (has(originBits[i])) e.origin[static_cast<std::size_t>(i)] = in.s16();
    const std::uint32_t angleBits[3] = {0x400, 0x4, 0x8};
    for (int i = 0; i < 3; ++i)
        if (has(angleBits[i])) e.angles[static_cast<std::size_t>(i)] = in.u8();
    if (has(0x1000000)) e.oldOrigin = in.triple(&Bytes::s16);
    if (has(0x4000000)) e.sound = in.u8();
    // Unlike the other fields, an event is not inherited: it lasts for one frame.
    e.event = has(0x20) ? in.u8() : 0;
    if (has(0x8000000)) e.solid = in.s16();
    return e;
}

Player readPlayer(Bytes &in, const Player &from) {
    Player p = from;
    const int flags = in.s16();
    const auto has = [flags](int bit) { return (flags & bit) != 0; };
    if (has(0x1)) p.pmType = in.u8();
    if (has(0x2)) p.pmOrigin = in.triple(&Bytes::s16);
    if (has(0x4)) p.pmVelocity = in.triple(&Bytes::s16);
    if (has(0x8)) p.pmTime = in.u8();
    if (has(0x10)) p.pmFlags = in.u8();
    if (has(0x20)) p.gravity = in.s16();
    if (has(0x40)) p.deltaAngles = in.triple(&Bytes::s16);
    if (has(0x80)) p.viewOffset = in.triple(&Bytes::s8);
    if (has(0x100)) p.viewAngles = in.triple(&Bytes::s16);
    if (has(0x200)) p.kickAngles = in.triple(&Bytes::s8);
    if (has(0x1000)) p.gunIndex = in.u8();
    if (has(0x2000)) {
        p.gunFrame = in.u8();
        p.gunOffset = in.triple(&Bytes::s8);
        p.gunAngles = in.triple(&Bytes::s8);
    }
    // The blend comes after the gun fields although its bit is lower than theirs; the stream's
    // order counts.
    if (has(0x400))
        for (int &part : p.blend) part = in.u8();
    if (has(0x800)) p.fov = in.u8();
    if (has(0x4000)) p.rdFlags = in.u8();
    // The stat mask is read even when no flag is set. A mask of 0x5 is followed by two shorts, for
    // stats 0 and 2.
    const auto statBits = static_cast<std::uint32_t>(in.s32());
    for (int i = 0; i < 32; ++i)
        if (statBits & (1u << i)) p.stats[static_cast<std::size_t>(i)] = in.s16();
    return p;
}

struct Reader {
    int protocol = 26;
    std::vector<char> strings = std::vector<char>(slotCount * slotSize, 0);
    std::vector<Entity> baselines = std::vector<Entity>(1024);
    // An empty slot means that no frame has been stored there since the last svc_serverdata.
    std::array<std::optional<Frame>, heldFrames> held{};
    int parsed = 0; // entities parsed since svc_serverdata
    // For each slot, the value of parsed before that frame's own entities were added.
    std::array<int, heldFrames> parsedBefore{};
    std::array<bool, heldFrames> usable{}; // the frame of each slot was built from frames held
    // The frame between its svc_frame and its svc_packetentities, and why it is unusable (empty
    // when it is usable).
    std::optional<Frame> building;
    std::string unusableWhy;
    // Points into held, or is null when the frame builds on nothing.
    const Frame *source = nullptr;
    int playerInfosRead = 0;
};

// Returns whatever the slot holds without comparing frame numbers: delta frame 20 gets frame 36 if
// slot 4 holds that. The mismatch is judged separately, by valid and unusableWhy.
const Frame *sourceOf(const Reader &r, int deltaFrame) {
    if (deltaFrame <= 0) return nullptr;
    const auto &slot = r.held[static_cast<std::size_t>(deltaFrame & (heldFrames - 1))];
    return slot ? &*slot : nullptr;
}

// Merges the entries with the source frame's entities, walking both by rising number, then stores
// the finished frame. Needs building to be set.
void readEntities(Reader &r, Bytes &in, Reading &reading) {
    Frame frame = *r.building;
    const std::vector<Entity> none;
    const std::vector<Entity> &old = r.source ? r.source->entities : none;
    std::size_t next = 0;
    // The 99999 lies above any number a short can hold, so an exhausted old list stops the copying
    // below.
    const auto oldNumber = [&] { return next < old.size() ? old[next].number : 99999; };
    for (;;) {
        const auto [bits, number] = entryHeader(in);
        if (number == 0) break;
        // Old entities the stream skips are carried over unchanged. With old entities 1, 3 and 5
        // and an entry for 5, entities 1 and 3 are copied first.
        for (; oldNumber() < number; ++next) frame.entities.push_back(deltaEntity(in, old[next], old[next].number, 0));
        if (bits & 0x40) { // removed: the client steps past the next old entity whichever it is
            if (next < old.size()) ++next;
            continue;
        }
        // A match updates the old entity and steps past it; otherwise the entity is new to the
        // frame and starts from its baseline.
        if (oldNumber() == number)
            frame.entities.push_back(deltaEntity(in, old[next++], number, bits));
        else
            frame.entities.push_back(deltaEntity(in, r.baselines[static_cast<std::size_t>(number)], number, bits));
    }
    for (; next < old.size(); ++next) frame.entities.push_back(deltaEntity(in, old[next], old[next].number, 0));
    const auto slot = static_cast<std::size_t>(frame.serverFrame & (heldFrames - 1));
    r.parsedBefore[slot] = r.parsed;
    r.parsed += static_cast<int>(frame.entities.size());
    // Storing must wait until the merge is done: a delta from exactly 16 frames back has its
    // source in this same slot, and old refers to it.
    r.held[slot] = frame;
    // An unusable frame is still stored, but marked, so frames that delta from it are reported
    // too.
    r.usable[slot] = r.unusableWhy.empty();
    if (!r.unusableWhy.empty()) reading.unusableFrames.push_back(r.unusableWhy);
    // Without this a second svc_packetentities would store the frame again.
    r.building.reset();
    reading.frames.push_back(frame);
    reading.configDigests.push_back(configDigest(r.strings.data(), r.strings.size()));
}

// Why a frame just read is one the client cannot use, or an empty string.
std::string unusableWhy(const Reader &r, const Frame &frame, std::int64_t blockOffset) {
    if (frame.deltaFrame <= 0) return {};
    const auto slot = static_cast<std::size_t>(frame.deltaFrame & (heldFrames - 1));
    const char *why = nullptr;
    // The slot's frame number is checked first, because parsedBefore and usable describe whichever
    // frame the slot holds now.
    if (!r.held[slot] || r.held[slot]->serverFrame != frame.deltaFrame)
        why = "which the client does not hold";
    else if (r.parsed - r.parsedBefore[slot] > 1024 - 128)
        why = "whose entities lie too far back";
    else if (!r.usable[slot])
        why = "which the client could not use itself";
    if (why == nullptr) return {};
    return "frame " + std::to_string(frame.serverFrame) + " at block offset " + std::to_string(blockOffset) +
           " deltas from " + std::to_string(frame.deltaFrame) + ", " + why;
}

void readMessage(Reader &r, const q2read::Block &block, const q2read::Message &m, Reading &reading) {
    const std::vector<std::uint8_t> &data = block.data;
    Bytes in(data, m.offset + 1);
    const bool framePart = m.command == 17 || m.command == 18;
    // Any message other than these two abandons a frame still being built, so its parts must
    // follow svc_frame directly.
    if (!framePart) r.building.reset();
    switch (m.command) {
    case 12: // svc_serverdata: the client starts afresh
        // Replacing the whole Reader clears config strings, baselines, held frames and the entity
        // count together; what Reading has gathered stays.
        r = Reader{};
        r.protocol = in.s32();
        break;
    case 13: { // svc_configstring
        const int index = in.s16();
        std::string text = in.text().substr(0, 2047);
        if (index < 0 || index >= slotCount) break;
        text.push_back('\0');
        const auto at = static_cast<std::size_t>(index) * slotSize;
        // A text may run on into the following slots and is cut only at the array's end. 100 chars
        // plus the terminator fill slot 5 and 37 chars of slot 6. Chars after the terminator keep
        // their old content, and the digest sees them.
        const std::size_t count = std::min(text.size(), r.strings.size() - at);
        std::copy_n(text.begin(), count, r.strings.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
    case 14: { // svc_spawnbaseline
        const auto [bits, number] = entryHeader(in);
        const Entity e = deltaEntity(in, Entity{}, number, bits);
        if (number >= 0 && number < 1024) r.baselines[static_cast<std::size_t>(number)] = e;
        break;
    }
    case 20: { // svc_frame
        Frame frame;
        frame.serverFrame = in.s32();
        frame.deltaFrame = in.s32();
        if (r.protocol != 26) in.u8();
        const int count = in.u8();
        // All the bytes are consumed even though at most 32 are kept, so the cursor stays in step.
        for (int i = 0; i < count; ++i) frame.areaBits.push_back(static_cast<std::uint8_t>(in.u8()));
        if (frame.areaBits.size() > 32) frame.areaBits.resize(32);
        r.source = sourceOf(r, frame.deltaFrame);
        const auto slot = static_cast<std::size_t>(frame.deltaFrame & (heldFrames - 1));
        // Tests the slot and the entity distance but not usable, so a valid frame can still be
        // listed as unusable.
        frame.valid = frame.deltaFrame <= 0 || (r.held[slot] && r.held[slot]->serverFrame == frame.deltaFrame &&
                                                r.parsed - r.parsedBefore[slot] <= 1024 - 128);
        r.building = frame;
        r.unusableWhy = unusableWhy(r, frame, block.fileOffset);
        r.playerInfosRead = 0;
        break;
    }
    case 17: // svc_playerinfo
        // The first svc_playerinfo after svc_frame passes; a second drops the frame.
        if (!r.building || r.playerInfosRead++ != 0) {
            r.building.reset();
            break;
        }
        r.building->player = readPlayer(in, r.source ? r.source->player : Player{});
        break;
    case 18: // svc_packetentities
        // Exactly one svc_playerinfo must have come before the entities, or the frame is dropped.
        if (!r.building || r.playerInfosRead != 1) {
            r.building.reset();
            break;
        }
        readEntities(r, in, reading);
        break;
    default:
        break;
    }
}

} // namespace

std::size_t configDigest(const char *strings, std::size_t size) {
    // The explicit size makes the hash cover the zeros too. std::hash promises equal results only
    // within one run of the program, so digests should not be stored.
    return std::hash<std::string_view>{}(std::string_view(strings, size));
}

// One Reader lives through all blocks, so state carries from block to block. On a truncated
// message it returns early: the frames gathered so far are kept, but configStrings and baselines
// stay empty.
Reading readStates(const q2read::Demo &demo) {
    Reading reading;
    Reader r;
    for (const q2read::Block &block : demo.blocks) {
        for (const q2read::Message &m : block.messages) {
            try {
                readMessage(r, block, m, reading);
            } catch (const Truncated &) {
                reading.error = "a message runs past its block at offset " + std::to_string(block.fileOffset);
                return reading;
            }
        }
    }
    reading.configStrings = r.strings;
    reading.baselines = r.baselines;
    return reading;
}

} // namespace q2state
