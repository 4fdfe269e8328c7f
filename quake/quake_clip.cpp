// A Quake level's clip: the blocks of a stretch of level time, decided one whole block at a time,
// and the state blocks written where blocks of play before the clip's start were left out.
#include "quake/quake_clip.h"

#include "common/text.h"

#include <algorithm>

namespace {

using namespace quake;

// The most message bytes the original clients read in one block; the state blocks stay within it.
constexpr std::size_t clientBlockBytesMost = 8000;

using Bytes = std::vector<std::uint8_t>;

void appendLong(Bytes &to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void appendShort(Bytes &to, std::int16_t value) {
    const auto bits = static_cast<std::uint16_t>(value);
    to.push_back(static_cast<std::uint8_t>(bits));
    to.push_back(static_cast<std::uint8_t>(bits >> 8));
}
void appendString(Bytes &to, const std::string &text) {
    to.insert(to.end(), text.begin(), text.end());
    to.push_back(0);
}

// The state's messages one after the other, and where a block may end: behind each message,
// or behind a few that must stand together.
struct StateMessages {
    Bytes bytes;
    std::vector<std::size_t> ends;

    void ended() { ends.push_back(bytes.size()); }
};

void appendLightStyles(StateMessages &out, const QuakeClientState &state) {
    for (int style = 0; style < MAX_LIGHTSTYLES; ++style) {
        if (!state.lightStylesSet.test(static_cast<std::size_t>(style))) continue;
        // [byte style] [string pattern]
        out.bytes.push_back(svc_lightstyle);
        out.bytes.push_back(static_cast<std::uint8_t>(style));
        appendString(out.bytes, state.lightStyles[static_cast<std::size_t>(style)]);
        out.ended();
    }
}

// The stats as the client holds them: svc_killedmonster and svc_foundsecret have added their
// counts to STAT_MONSTERS and STAT_SECRETS, which svc_updatestat sets whole.
void appendStats(StateMessages &out, const QuakeClientState &state) {
    for (int stat = 0; stat < MAX_CL_STATS; ++stat) {
        if (!state.statsSet.test(static_cast<std::size_t>(stat))) continue;
        // [byte stat] [long value]
        out.bytes.push_back(svc_updatestat);
        out.bytes.push_back(static_cast<std::uint8_t>(stat));
        appendLong(out.bytes, static_cast<std::uint32_t>(state.stats[static_cast<std::size_t>(stat)]));
        out.ended();
    }
}

void appendPlayers(StateMessages &out, const QuakeClientState &state) {
    for (int player = 0; player < MAX_SCOREBOARD; ++player) {
        const auto slot = static_cast<std::size_t>(player);
        const QuakePlayerSlot &held = state.players[slot];
        if (state.namesSet.test(slot)) {
            // [byte player] [string name]
            out.bytes.push_back(svc_updatename);
            out.bytes.push_back(static_cast<std::uint8_t>(player));
            appendString(out.bytes, held.name);
            out.ended();
        }
        if (state.fragsSet.test(slot)) {
            // [byte player] [short frags]
            out.bytes.push_back(svc_updatefrags);
            out.bytes.push_back(static_cast<std::uint8_t>(player));
            appendShort(out.bytes, held.frags);
            out.ended();
        }
        if (state.colorsSet.test(slot)) {
            // [byte player] [byte colours]
            out.bytes.push_back(svc_updatecolors);
            out.bytes.push_back(static_cast<std::uint8_t>(player));
            out.bytes.push_back(held.colors);
            out.ended();
        }
    }
}

void appendTrackAndView(StateMessages &out, const QuakeClientState &state) {
    if (state.cdTrackSet) {
        // [byte track] [byte loop track]
        out.bytes.push_back(svc_cdtrack);
        out.bytes.push_back(state.cdTrack);
        out.bytes.push_back(state.loopTrack);
        out.ended();
    }
    if (state.viewEntitySet) {
        // [short entity]
        out.bytes.push_back(svc_setview);
        appendShort(out.bytes, state.viewEntity);
        out.ended();
    }
}

// What a level's moments leave with the client until something undoes it, and what does. A new
// level undoes all of it: its svc_serverinfo clears the client's state, as it clears the
// reader's, so the state holds the level's own messages alone. Within a level:
// - svc_intermission, svc_finale and svc_cutscene: nothing undoes them. The client leaves an
//   intermission only when the next level's svc_serverinfo clears its state (servers end one by
//   changing the level), and no message of the protocol takes it back to play; a later one of
//   the three takes the place of the one before, with its kind, text and time. The last one is
//   carried.
// - svc_setpause: a later svc_setpause 0 undoes a pause. The last one is carried when it pauses.
// - svc_skybox and svc_fog: a later one takes the place of the one before. The last of each is
//   carried, in the FitzQuake family's protocols alone, whose clients read them.
// - static entities and static sounds: nothing undoes them, the client adds each; a baseline
//   takes the place of its entity's earlier one. All of them are carried, in their order.

// The static entities, static sounds and baselines the state holds, each message as it came.
void appendSpawns(StateMessages &out, const QuakeClientState &state) {
    const std::size_t base = out.bytes.size();
    out.bytes.insert(out.bytes.end(), state.spawns.begin(), state.spawns.end());
    for (const std::size_t end : state.spawnEnds) out.ends.push_back(base + end);
}

void appendSkyAndFog(StateMessages &out, const QuakeClientState &state) {
    if (state.protocol != PROTOCOL_FITZQUAKE && state.protocol != PROTOCOL_RMQ) return;
    if (state.skyboxSet) {
        // [string sky name]
        out.bytes.push_back(svc_skybox);
        appendString(out.bytes, state.skybox);
        out.ended();
    }
    if (state.fogSet) {
        // [byte density] [byte red] [byte green] [byte blue] [short time]: the fog at once, as it
        // stood once the level's fade was over.
        out.bytes.push_back(svc_fog);
        out.bytes.insert(out.bytes.end(), state.fog.begin(), state.fog.end());
        appendShort(out.bytes, 0);
        out.ended();
    }
}

void appendPause(StateMessages &out, const QuakeClientState &state) {
    if (state.paused == 0) return;
    // [byte paused]
    out.bytes.push_back(svc_setpause);
    out.bytes.push_back(state.paused);
    out.ended();
}

// The last of svc_intermission, svc_finale and svc_cutscene behind an svc_time of the moment it
// came: the client stamps the completed time the intermission screen shows with its clock, which
// the svc_time sets. The two stand in one block.
void appendCompletion(StateMessages &out, const QuakeClientState &state) {
    if (state.completion == 0) return;
    // [float server time]
    out.bytes.push_back(svc_time);
    appendLong(out.bytes, bitsOfFloat(state.completedTime));
    out.bytes.push_back(state.completion);
    if (state.completion != svc_intermission) appendString(out.bytes, state.completionText); // [string text]
    out.ended();
}

// The messages that set the state, in the order the client is to read them.
StateMessages stateMessages(const QuakeClientState &state, std::uint8_t signonWritten) {
    StateMessages out;
    appendLightStyles(out, state);
    appendStats(out, state);
    appendPlayers(out, state);
    appendTrackAndView(out, state);
    appendSpawns(out, state);
    appendSkyAndFog(out, state);
    appendPause(out, state);
    appendCompletion(out, state);
    if (state.signonStage > signonWritten) {
        // [byte stage] A sign-on stage the clip left out: the client takes the level as shown
        // only at the first entity update after the last stage, and refuses a stage it has.
        out.bytes.push_back(svc_signonnum);
        out.bytes.push_back(state.signonStage);
        out.ended();
    }
    return out;
}

void appendBlock(Bytes &to, const QuakeViewAngles &angles, std::span<const std::uint8_t> messages) {
    appendLong(to, static_cast<std::uint32_t>(messages.size()));
    to.insert(to.end(), angles.begin(), angles.end());
    to.insert(to.end(), messages.begin(), messages.end());
}

} // namespace

std::vector<std::uint8_t> quakeStateBlocks(const QuakeClientState &state, std::uint8_t signonWritten,
                                           const QuakeViewAngles &angles) {
    const StateMessages out = stateMessages(state, signonWritten);
    const std::span<const std::uint8_t> messages(out.bytes);
    Bytes blocks;
    // Whole messages go into a block while they fit; a message longer than a block goes alone.
    std::size_t first = 0;
    std::size_t last = 0; // the end of the last message that fits behind `first`
    for (const std::size_t end : out.ends) {
        if (end - first > clientBlockBytesMost && last > first) {
            appendBlock(blocks, angles, messages.subspan(first, last - first));
            first = last;
        }
        last = end;
    }
    if (last > first || blocks.empty()) appendBlock(blocks, angles, messages.subspan(first, last - first));
    return blocks;
}

void QuakeClip::start() { *this = QuakeClip(from_, to_); }

bool QuakeClip::inRange(double levelTime) const {
    // A clip from 0 holds every block from the level's first: a level time below 0, which only
    // a damaged recording gives, is no reason to leave one out.
    return (from_ <= 0 || levelTime >= from_) && (to_ < 0 || levelTime <= to_);
}

double QuakeClip::levelEnd() const {
    if (!state_.timeRead) return 0;
    return static_cast<double>(state_.lastTime) - static_cast<double>(state_.firstTime);
}

bool QuakeClip::endsBeforeStart() const { return from_ > 0 && state_.timeRead && levelEnd() < from_; }

void QuakeClip::hand(std::span<const std::uint8_t> bytes, const Write &write) {
    if (bytes.empty()) return;
    write(bytes);
    bytesWritten_ += static_cast<std::int64_t>(bytes.size());
}

void QuakeClip::pass(std::span<const std::uint8_t> bytes, const Write &write) {
    while (!bytes.empty()) {
        if (stage_ == Stage::rest) {
            if (passing_) hand(bytes, write);
            return;
        }
        if (stage_ == Stage::through) {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(wanted_, std::ssize(bytes)));
            if (passing_) hand(bytes.first(count), write);
            bytes = bytes.subspan(count);
            wanted_ -= static_cast<std::int64_t>(count);
            if (wanted_ == 0) {
                if (passing_) ++blocksWritten_;
                stage_ = Stage::length;
            }
            continue;
        }
        if (stage_ == Stage::length && block_.empty()) wanted_ = blockLengthBytes;
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(wanted_, std::ssize(bytes)));
        block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        bytes = bytes.subspan(count);
        wanted_ -= static_cast<std::int64_t>(count);
        if (wanted_ > 0) return;
        if (stage_ == Stage::block) {
            decide(write);
            block_.clear();
            stage_ = Stage::length;
            continue;
        }
        const auto claimed = static_cast<std::int32_t>(littleEndian32(block_.data()));
        // Before the first svc_time every block is written, read or not.
        if (!state_.timeRead) passing_ = true;
        if (!isQuakeBlockLength(claimed)) {
            stage_ = Stage::rest;
        } else if (claimed > readBlockBytesMost) {
            stage_ = Stage::through;
            wanted_ = blockHeaderBytes - blockLengthBytes + claimed;
        } else {
            stage_ = Stage::block;
            wanted_ = blockHeaderBytes - blockLengthBytes + claimed;
            continue;
        }
        // The length field passes with the bytes behind it.
        if (passing_) hand(block_, write);
        block_.clear();
    }
}

// The block gathered whole is read, then written or left out by its level time.
void QuakeClip::decide(const Write &write) {
    const std::span<std::uint8_t> messages = std::span(block_).subspan(static_cast<std::size_t>(blockHeaderBytes));
    // The state as it stands before the block: the state blocks set it when this block begins
    // the range after blocks of play were left out.
    if (!rangeBegun_ && leftOut_) before_ = state_;
    if (reading_) {
        BlockReader in;
        in.reset(messages.data(), static_cast<std::int32_t>(messages.size()));
        // A block the reader cannot walk ends the reading: the blocks after it go with it.
        if (readQuakeMessages(in, state_, QuakeReadExtent::wholeBlock).end != QuakeWalkEnd::clean) reading_ = false;
        // The static entities, static sounds and baselines of a sign-on block go with it, as it is:
        // a state block sets those of later blocks alone.
        if (!state_.timeRead) {
            state_.spawns.clear();
            state_.spawnEnds.clear();
        }
    }
    if (!state_.timeRead) {
        passing_ = true;
    } else if (inRange(levelEnd())) {
        if (!rangeBegun_ && leftOut_) {
            const Bytes stateBlocks = quakeStateBlocks(before_, signonWritten_, angles_);
            hand(stateBlocks, write);
            // Each state block is counted by its length field, as the file holds it.
            for (std::size_t at = 0; at + blockHeaderBytes <= stateBlocks.size();
                 at += blockHeaderBytes + littleEndian32(stateBlocks.data() + at))
                ++blocksWritten_;
        }
        rangeBegun_ = true;
        passing_ = true;
    } else {
        if (!rangeBegun_) leftOut_ = true;
        passing_ = false;
    }
    std::copy_n(block_.begin() + blockLengthBytes, angles_.size(), angles_.begin());
    if (!passing_) return;
    hand(block_, write);
    signonWritten_ = state_.signonStage;
    ++blocksWritten_;
    if (firstBlockEnd_ == 0) firstBlockEnd_ = bytesWritten_;
}

void QuakeClip::end(const Write &write) {
    // A block cut off by the level's end: its bytes go with the block before it.
    if (passing_ || !state_.timeRead) hand(block_, write);
    block_.clear();
}
