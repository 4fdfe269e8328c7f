// A Quake level cut to a stretch of its level time ("-c"): its blocks followed one whole block at
// a time and written or left out by the level time the message reader gives them, and the block
// that sets the client's state as it stands where the clip starts.
#pragma once

#include "quake/quake_messages.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// The view angles of a demo block, the 12 bytes behind its length field.
using QuakeViewAngles = std::array<std::uint8_t, 12>;

// The blocks that set the state a clip starts from: every light style, stat, player's name, frags
// and colours, the CD track and the view entity the level's messages have set, each as the message
// that sets it; the static entities, static sounds and baselines the state holds, as they came;
// in the FitzQuake family's protocols the sky and the fog; a pause; the last of svc_intermission,
// svc_finale and svc_cutscene behind an svc_time of its moment; and the sign-on stage when the
// blocks written so far reached only `signonWritten`; behind the given view angles. Mostly one
// block; the messages are spread over more when they would not fit in one that a client reads.
std::vector<std::uint8_t> quakeStateBlocks(const QuakeClientState &state, std::uint8_t signonWritten,
                                           const QuakeViewAngles &angles);

// Takes a level's bytes as they pass and hands on those its clip holds: the sign-on blocks (every
// block before the first one holding an svc_time) as they are; then, when blocks of level time
// before the clip's start were left out, the state blocks; then the blocks whose level time lies
// from `from` to `to` (below 0: to the level's end), as they are. Level time is a block's
// svc_time less the level's first; a block without one goes with the block before it. Holds one
// block at a time: a block longer than a client reads, the bytes behind a length no block can
// have and a last block cut off by the end of the level are not read, and go with the block
// before them.
class QuakeClip {
  public:
    using Write = std::function<void(std::span<const std::uint8_t>)>;

    QuakeClip(double from, double to) : from_(from), to_(to) {}

    // A level begins: its blocks are followed from its first byte.
    void start();
    // The level's next bytes; what the clip holds of them goes to `write`.
    void pass(std::span<const std::uint8_t> bytes, const Write &write);
    // The level has ended: the bytes of a block it did not hold whole go with the block before.
    void end(const Write &write);

    // The level's last level time lies before the clip's start: its clip holds no block of play.
    bool endsBeforeStart() const;
    // The level time of the level's last block; 0 when it holds no svc_time.
    double levelEnd() const;
    // What the clip has handed on: bytes, blocks written whole (the state blocks among them), and
    // where, in those bytes, its first whole block ends (0: none yet).
    std::int64_t bytesWritten() const { return bytesWritten_; }
    std::int64_t blocksWritten() const { return blocksWritten_; }
    std::int64_t firstBlockEnd() const { return firstBlockEnd_; }
    // The client's state as the level's blocks have set it, up to the last block read, but for
    // the static entities, static sounds and baselines of the sign-on blocks, which it forgets.
    const QuakeClientState &state() const { return state_; }

  private:
    enum class Stage {
        length,  // the next block's length field is being gathered
        block,   // a block is being gathered, to be read whole
        through, // a block too long to hold passes as it comes
        rest,    // a length no block can have: the level's remaining bytes pass as they come
    };

    void hand(std::span<const std::uint8_t> bytes, const Write &write);
    void decide(const Write &write);
    bool inRange(double levelTime) const;

    double from_;
    double to_;
    Stage stage_ = Stage::length;
    std::vector<std::uint8_t> block_; // the block being gathered: length, view angles, messages
    std::int64_t wanted_ = 0;         // of the block under way, the bytes still to come
    bool passing_ = true;             // the last block decided was written
    QuakeClientState state_;
    QuakeClientState before_;        // the state before the block being decided, while it may be needed
    std::uint8_t signonWritten_ = 0; // the sign-on stage as the blocks written leave it
    bool reading_ = true;            // the reader read every block so far
    bool leftOut_ = false;           // blocks of play before the clip's start were left out
    bool rangeBegun_ = false;        // a block of the range was written
    QuakeViewAngles angles_{};       // of the last block decided
    std::int64_t bytesWritten_ = 0;
    std::int64_t blocksWritten_ = 0;
    std::int64_t firstBlockEnd_ = 0;
};
