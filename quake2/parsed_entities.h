// The client's count of the entities it has parsed, which slow motion must keep in mind: every
// copy of a frame, repeats included, parses all of the frame's entities, and a client drops a
// frame that deltas from D when more than MAX_PARSE_ENTITIES - 128 entities were parsed since
// D's last copy began ("Delta parse_entities too old"). A frame that deltas from a few frames
// back then finds its delta frame ever further back as the frames between are repeated; the
// repeats of a frame are cut down where the frame after it would otherwise be dropped.
#pragma once

#include "quake2/protocol.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>

// The entity parse count lags behind the client's: the parsed entities are those of frames
// written so far. Followed only in runs with slow motion.
class ParsedEntities {
  public:
    // The most entities parsed since a delta frame's last copy began for which a client still
    // reads a frame that deltas from it.
    static constexpr std::int64_t deltaReachMost = MAX_PARSE_ENTITIES - 128;
    static constexpr std::int32_t noNextFrame = -1;

    // A level begins: its client has parsed nothing and holds no frame.
    void beginLevel() { *this = ParsedEntities{}; }

    // A frame is walked that deltas from deltaFrame as written: its entities begin as those of
    // the frame it deltas from, none when that is none or a frame the client does not hold. How
    // far back the recording's own delta frame lies (recordedDelta, as the server chose it from
    // what the client had acknowledged) tells how far back the frames after it will reach. A
    // server sends whole frames until the client acknowledges one, so the whole frames in a row
    // at a level's start tell the lag to come: the frame after n of them deltas from the first,
    // n back, and more of them may come (n + 1 is foretold).
    void beginFrame(std::int32_t frame, std::int32_t deltaFrame, std::int32_t recordedDelta) {
        Held &current = stored_[spare_];
        current.frame = frame;
        if (const Held *from = held(deltaFrame)) {
            current.entities = from->entities;
            current.count = from->count;
        } else {
            current.entities.reset();
            current.count = 0;
        }
        // A lag beyond the frames a client holds reaches no frame it could delta from.
        whole_ = recordedDelta <= 0 || frame <= recordedDelta;
        if (whole_) {
            wholeInARow_ = std::min(wholeInARow_ + 1, UPDATE_BACKUP);
            lag_ = wholeInARow_ + 1;
        } else {
            wholeInARow_ = 0;
            lag_ = static_cast<std::int32_t>(
                std::min<std::int64_t>(std::int64_t{frame} - recordedDelta, UPDATE_BACKUP + 1));
        }
        inFrame_ = true;
    }

    // An entry of the frame's svc_packetentities: the entity is in the frame, or removed from it.
    void noteEntry(std::int32_t number, bool removed) {
        if (!inFrame_ || number <= 0 || number >= MAX_EDICTS) return;
        Held &current = stored_[spare_];
        const auto at = static_cast<std::size_t>(number);
        if (current.entities.test(at) == !removed) return;
        current.entities.set(at, !removed);
        current.count += removed ? -1 : 1;
    }

    // The frame walked last is written as a clip codes it anew, from the client's whole frame:
    // it holds those entities, whatever the entries walked said.
    template <typename Entities> void frameHolds(const Entities &entities) {
        if (!inFrame_) return;
        Held &current = stored_[spare_];
        current.entities.reset();
        current.count = 0;
        for (const auto &entity : entities) noteEntry(entity.number, false);
    }

    // The frame walked last has been written, its first copy: the client has parsed its
    // entities and holds it in its slot, which the frame's own storage becomes.
    void frameWritten() {
        if (!inFrame_) return;
        Held &current = stored_[spare_];
        current.parsedAt = parsed_;
        parsed_ += current.count;
        const std::size_t slot = slotOf(current.frame);
        std::swap(slots_[slot], spare_);
        last_ = slot;
        hasLast_ = true;
        inFrame_ = false;
        // The lags the recent frames have shown; a whole frame's is only foretold.
        if (!whole_) lags_[nextLag_++ % lags_.size()] = lag_;
        lagMost_ = *std::max_element(lags_.begin(), lags_.end());
    }

    // Of `repeats` repeats of the frame written last, those that keep the next frame readable:
    // as many as leave the entities of its delta frame nextDelta within reach (all of them when
    // there is no next frame, noNextFrame, or it deltas from this one), and no more than an even
    // share of the reach over as many frames as the recent frames have lagged their delta
    // frames, so that a long lag slows every frame alike rather than some a lot and the ones
    // after them not at all.
    std::int32_t repeatsKept(std::int32_t repeats, std::int32_t nextDelta) const {
        if (repeats <= 0 || !hasLast_) return std::max(repeats, 0);
        const Held &frame = lastWritten();
        const std::int64_t count = frame.count;
        const std::int32_t lag = std::max(lag_, lagMost_);
        if (count == 0 || (lag <= 1 && nextDelta == frame.frame)) return repeats; // the usual case
        std::int64_t kept = repeats;
        // The even share: lag - 1 frames of 1 + kept copies each, and the delta frame's one.
        if (lag > 1 && ((kept + 1) * (lag - 1) + 1) * count > deltaReachMost)
            kept = std::min<std::int64_t>(kept, (deltaReachMost / count - 1) / (lag - 1) - 1);
        // What the next frame's delta frame leaves.
        const Held *from = nextDelta == frame.frame ? nullptr : held(nextDelta);
        if (from != nullptr && parsed_ - from->parsedAt + kept * count > deltaReachMost)
            kept = (deltaReachMost - (parsed_ - from->parsedAt)) / count;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(kept, 0, repeats));
    }

    // The delta frame the next frame would name, lagging as far behind as the recent frames
    // have: for a next frame not read yet.
    std::int32_t predictedNextDelta() const {
        if (!hasLast_) return noNextFrame;
        const std::int64_t delta = std::int64_t{lastWritten().frame} + 1 - std::max(lag_, lagMost_);
        return delta > 0 && delta <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(delta)
                                                                              : noNextFrame;
    }

    // How many copies of the frame written last may yet follow, each a frame that deltas from
    // deltaFrame and finds its delta frame's entities within reach (as many as asked when the
    // client does not hold it, which is the ring's to tell).
    std::int32_t copiesWithinReach(std::int32_t deltaFrame, std::int32_t asked) const {
        const Held *from = held(deltaFrame);
        const std::int64_t count = hasLast_ ? lastWritten().count : 0;
        if (from == nullptr || count == 0) return asked;
        const std::int64_t left = deltaReachMost - (parsed_ - from->parsedAt);
        if (left < 0) return 0;
        // All of them, as nearly always, without the division: left / count + 1 >= asked.
        if (left >= (std::int64_t{asked} - 1) * count) return asked;
        return static_cast<std::int32_t>(std::min<std::int64_t>(asked, left / count + 1));
    }

    // A repeat of the frame written last has been written: its entities are parsed again, and
    // the frame's last copy begins there.
    void repeatWritten() {
        if (!hasLast_) return;
        Held &frame = stored_[slots_[last_]];
        frame.parsedAt = parsed_;
        parsed_ += frame.count;
    }

  private:
    struct Held {
        std::int32_t frame = -1;
        std::int64_t parsedAt = 0; // the parse count where its last copy began
        std::int64_t count = 0;
        std::bitset<MAX_EDICTS> entities;
    };
    static std::size_t slotOf(std::int32_t frame) {
        return static_cast<std::uint32_t>(frame) % static_cast<std::uint32_t>(UPDATE_BACKUP);
    }
    const Held *held(std::int32_t frame) const {
        if (frame <= 0) return nullptr;
        const Held &slot = stored_[slots_[slotOf(frame)]];
        return slot.frame == frame ? &slot : nullptr;
    }
    const Held &lastWritten() const { return stored_[slots_[last_]]; }

    // The client's slots, each the storage of the frame it holds, and one storage more for the
    // frame being walked, which its slot takes once it is written.
    std::array<Held, UPDATE_BACKUP + 1> stored_{};
    std::array<std::size_t, UPDATE_BACKUP> slots_ = [] {
        std::array<std::size_t, UPDATE_BACKUP> slots{};
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
        return slots;
    }();
    std::size_t spare_ = UPDATE_BACKUP;
    bool inFrame_ = false;
    std::int32_t lag_ = 1;
    std::int32_t wholeInARow_ = 0;                             // frames without a delta frame, walked last
    bool whole_ = false;                                       // the frame walked last has none
    std::array<std::int32_t, 8> lags_{1, 1, 1, 1, 1, 1, 1, 1}; // of the frames written last
    std::size_t nextLag_ = 0;
    std::int32_t lagMost_ = 1;
    std::size_t last_ = 0;
    bool hasLast_ = false;
    std::int64_t parsed_ = 0;
};
