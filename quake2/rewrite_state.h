// The record of one Quake II rewriting run: the input and output block buffers with their
// cursors, the level file, the map name, and the flags and counters of the block loop and the
// effects, grouped by how long they live.
#pragma once

#include "common/block_cursor.h"
#include "common/hex_dump.h"
#include "common/level_file.h"
#include "common/settings.h"
#include "quake2/parsed_entities.h"
#include "quake2/protocol.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// The largest block whose messages are walked. Quake II servers send at most 1400 bytes a
// block; longer blocks are still walked, up to this size, and copied unchanged beyond it.
inline constexpr std::int32_t inputBlockCapacity = 65536;
// What a walk may add to a block: the two layouts stat bytes and the 34-byte clock layout,
// rounded up.
inline constexpr std::int32_t outputBlockGrowth = 64;
// Room for the input block's data and what the walk adds to it.
inline constexpr std::int32_t outputBlockDataCapacity = inputBlockCapacity + outputBlockGrowth;
// A Quake II client refuses a demo block with more data than this and stops playback there.
inline constexpr std::int32_t clientBlockLimit = 1400;
// The longest Quake II map name kept; longer names are cut.
inline constexpr std::size_t quake2MapNameCapacity = 51;

// The most svc_frame messages of one block whose frame numbers a block may differ in and still
// equal the block before it; a block with more is taken to differ.
inline constexpr std::size_t framesComparedMost = 8;

// The current block's frame part, which the slow-motion repeats copy; starts afresh every block.
struct BlockFrame {
    bool blockHasFrame = false;
    std::int32_t frameStart = 0;  // input block index of the svc_frame command byte
    std::int32_t entitiesEnd = 0; // input block index of the svc_packetentities' last byte; 0: none
    bool patchDeltaFrame = false; // this block ends a frozen stretch: its frames resume from before it
    // Input block indices of the block's svc_frame command bytes, for the freeze rule's
    // comparison of the next block; frameCount may pass framesComparedMost, keeping the first.
    std::array<std::int32_t, framesComparedMost> frameStarts{};
    std::size_t frameCount = 0;
    // Messages of this block left out of the output, counted for the level list.
    std::int32_t scoreboardsLeftOut = 0;
    std::int32_t commandsLeftOut = 0; // "cmd" stuff texts
    std::int32_t downloadsLeftOut = 0;
    // "-t": where the layouts stat was announced in this block (announceLayoutsStat), as input
    // block indices: the stat mask byte that takes its bit, and the end of its svc_playerinfo,
    // where its two bytes go; -1 when it was not.
    std::int32_t layoutsMaskAt = -1;
    std::int32_t layoutsStatAt = -1;
    // With a clip that starts after the level's first frame: where each message the walk wrote
    // begins in the output block, and last where the walk's output ends (a clock layout follows).
    std::vector<std::int32_t> messageStarts;

    // Its messages' starts are cleared with the output block (RewriteState::restartOutputBlock).
    void resetForBlock() {
        blockHasFrame = false;
        frameCount = 0;
        entitiesEnd = 0;
        scoreboardsLeftOut = 0;
        commandsLeftOut = 0;
        downloadsLeftOut = 0;
        layoutsStatAt = -1;
    }
};

// What the walk did with a level, for the level list: a run and a list decide it by the same
// walk, so the list's figures are what the run writes.
struct LevelTally {
    std::int64_t serverDataOffset = -1; // input offset of its svc_serverdata; -1 before the first
    std::string title;
    std::int64_t blocksWalked = 0;
    std::int64_t blocksWritten = 0; // repeat blocks included
    std::int64_t framesWalked = 0;  // svc_frame messages walked, paused or not
    std::int64_t framesWritten = 0; // written blocks that hold an svc_frame; a level without one is no level
    std::int64_t bytesWritten = 0;
    std::int64_t levelFrames = 0; // play time: frames walked while not paused
    std::int64_t blocksCutPaused = 0;
    std::int64_t blocksCutFrozen = 0;
    std::int64_t scoreboardsLeftOut = 0;
    std::int64_t commandsLeftOut = 0;
    std::int64_t downloadsLeftOut = 0;
    // The names the level's player skin config strings set, once each, in order of first
    // appearance; not counted in a total.
    std::vector<std::string> players;

    void add(const LevelTally &level);
};

// More than ten blocks in a row equal to the block before them, in their length and in every
// byte but the server and delta frame numbers of their svc_frame messages: the game stood
// frozen, and nothing a player would see changed. Lives for the whole run.
struct FreezeDetector {
    std::int32_t previousBlockLength = 0;
    // The previous block's bytes as read, before its walk changed any: where the block loop read
    // them (the input's buffer or the input block) while they stand there, else their copy in
    // keptBlock. From the block's own walk on (which takes it for the previous block before it
    // starts), they are the current block's.
    std::span<const std::uint8_t> previousBytes;
    std::array<std::uint8_t, inputBlockCapacity> keptBlock;
    // Input block indices of the previous block's svc_frame command bytes, in walk order.
    std::array<std::int32_t, framesComparedMost> previousFrames{};
    std::size_t previousFrameCount = 0;
    bool previousComparable = true; // false: the previous block can equal no block
    std::int32_t sameBlockRun = 0;  // blocks equal to the one before them in a row
    bool frozen = false;
    std::int32_t frozenFromFrame = 0; // server frame of the last svc_frame before the stretch

    // The previous block's bytes are about to go (the input's buffer is refilled, the next block
    // is gathered into the input block) or to change (the walk patches a byte of the block it
    // walks): they are copied into keptBlock, unless they stand there already. So a block is
    // copied only where one of those comes, not every block.
    void keepPreviousBytes() {
        if (previousBytes.empty() || previousBytes.data() == keptBlock.data()) return;
        std::memcpy(keptBlock.data(), previousBytes.data(), previousBytes.size());
        previousBytes = {keptBlock.data(), previousBytes.size()};
    }
};

// The game stood paused; a level change does not end a pause.
struct PauseState {
    bool paused = false;
    std::int32_t pauseFrames = 0; // svc_frame messages since the last short pause layout
};

// Level frames a second: level time is a level's frames walked while not paused, ten a second.
inline constexpr std::int32_t framesPerSecond = 10;

// Level time and the level clock of "-t"; starts afresh with every svc_serverdata.
struct LevelClock {
    std::int32_t levelFrames = 0;      // svc_frame messages of the level walked while not paused
    std::int32_t clockDelayFrames = 0; // svc_frame messages since the level began or a long pause layout
    bool clockVisible = false;
    bool clockDone = false;
    bool layoutStatPending = true; // the layouts stat still has to be switched on in this level
    bool clipStarted = false;      // "-c": the clip's first frame of this level has been written

    void resetForLevel() { *this = LevelClock{}; }
};

// The frames the client of the level file holds, so that no written frame deltas from one it
// does not: as the client does, one frame for each slot (frame number modulo UPDATE_BACKUP), the
// last one written with that slot since the level's svc_serverdata. A frame that deltas from D
// can be read when D's slot holds D: D's last copy comes before it in the file and no frame
// written between them took the slot. A frame cut, or one of an earlier level, takes no slot.
// Lives for the run; the level starts afresh.
class WrittenFrames {
  public:
    // A level begins: its client holds nothing. Frames walked in this block before its
    // svc_serverdata go to no level: the block's bytes before the message go to neither file.
    void beginLevel() {
        held_ = {};
        written_ = {};
        hasWritten_ = false;
        inBlock_ = false;
    }
    // A frame was walked in the current block: the client holds it once the block is written,
    // before the frames after it in the block are read.
    void noteWalked(std::int32_t frame) {
        held_[slotOf(frame)] = frame;
        lastInBlock_ = frame;
        inBlock_ = true;
    }
    // The current block was written, and what the client holds is so; or it was cut, and the
    // client holds what it held before it.
    void settleBlock(bool written) {
        if (written) {
            written_ = held_;
            if (inBlock_) lastWritten_ = lastInBlock_;
            hasWritten_ = hasWritten_ || inBlock_;
        } else {
            held_ = written_;
        }
        inBlock_ = false;
    }
    // A frame that deltas from deltaFrame can be read now, at the walk position of the current
    // block if it is written or, once the block is settled, behind it: it deltas from none (0 or
    // less) or from a frame the client holds. (A slot that holds no frame holds 0, which no
    // delta frame of 1 or more is.)
    bool holdsDeltaFrame(std::int32_t deltaFrame) const {
        return deltaFrame <= 0 || held_[slotOf(deltaFrame)] == deltaFrame;
    }
    // The delta frame a frame walked now may use in place of deltaFrame: deltaFrame itself when
    // the client can read it so; otherwise the last frame written before it in its level, which
    // the client holds, when there is one.
    std::int32_t usableDelta(std::int32_t deltaFrame) const {
        if (holdsDeltaFrame(deltaFrame)) return deltaFrame;
        if (inBlock_) return lastInBlock_;
        return hasWritten_ ? lastWritten_ : deltaFrame;
    }

  private:
    static std::size_t slotOf(std::int32_t frame) {
        return static_cast<std::uint32_t>(frame) % static_cast<std::uint32_t>(UPDATE_BACKUP);
    }

    // The frame each slot holds, 0 for none.
    std::array<std::int32_t, UPDATE_BACKUP> held_{};    // with the current block's frames walked so far
    std::array<std::int32_t, UPDATE_BACKUP> written_{}; // behind the last block written
    std::int32_t lastInBlock_ = 0;
    bool inBlock_ = false; // a frame of the current block was walked
    std::int32_t lastWritten_ = 0;
    bool hasWritten_ = false;
};

// The repeat of a written frame part (its bytes from the svc_frame command byte on, as written)
// can be read by the client of the level file behind the block just settled, which holds the
// frame's first copy: its delta frame is none or a frame that client still holds. A repeat of a
// frame that deltas from a frame 16 before it (or any multiple of 16) cannot: the first copy
// took that frame's slot.
inline bool repeatHolds(const WrittenFrames &frames, std::span<const std::uint8_t> framePart) {
    constexpr std::size_t deltaFrameEnd = svcFrameDeltaFrameAt + 4;
    return framePart.size() >= deltaFrameEnd &&
           frames.holdsDeltaFrame(static_cast<std::int32_t>(littleEndian32(framePart.data() + svcFrameDeltaFrameAt)));
}

// With slow motion, the repeats of the frame written last wait for the block after it, whose
// frame's delta frame tells how many of them keep it readable (ParsedEntities). Each repeat is
// the frame part as written, or the frame again as a delta from itself with nothing changed
// where the client cannot read the other.
// A level file's repeat block stays in the output block, which nothing touches before the next
// block's walk begins; a clip's, coded apart from the output block, waits in `block`.
struct HeldRepeats {
    std::vector<std::uint8_t> unchanged; // the frame from itself, made once it is needed
    std::vector<std::uint8_t> block;     // a clip's repeat block, made apart; empty: the output block
    std::int32_t wanted = 0;
    std::int32_t deltaFrame = 0; // of the repeat block's frame
    bool own = false;            // the block written last is the repeat block
};

struct RewriteState {
    // The run's lines go to console; its levels are named as `naming` says.
    RewriteState(const Settings &runSettings, Console &runConsole, const LevelNaming &naming = {});

    Settings settings; // "-t" and "-s<n>" are read by the effects and the player state

    // The input block holds the current block's data; the output block its rewritten copy
    // behind a 4-byte length field. Neither is cleared: only the bytes a block brings are read.
    // The block loop walks most blocks where they stand in the input's buffer and assembles
    // their output in the level file's buffer (beginBlockAt); these two hold the others.
    std::array<std::uint8_t, inputBlockCapacity> inputBlock;
    std::array<std::uint8_t, 4 + outputBlockDataCapacity> outputBlock;
    BlockReader in;  // walks the block's data; its readIndex is the walk position
    BlockWriter out; // fills the output block; its writeIndex counts the length field

    Console &console;                // where every line of the run goes
    LevelListing *listing = nullptr; // in list mode, where the levels go as data in place of rows
    LevelFile levelFile;             // the current level's scratch file and the naming of finished levels
    std::string mapName;             // from the last "maps/" config string, at most 51 characters

    std::int32_t blockLength = 0;
    std::int64_t inputOffset = 0; // input offset of the current block's first data byte
    // -1, "no delta frame", makes a client read a frame after a frozen stretch that began
    // before any svc_frame as a whole frame.
    std::int32_t lastServerFrame = -1;
    bool firstLevel = true;
    std::int32_t protocolVersion = PROTOCOL_VERSION_OLD;
    bool captureMapName = false; // set by the first svc_serverdata: "maps/" strings name levels
    // From an svc_serverdata up to and including the block of the level's first svc_frame the
    // blocks set the level up (config strings, baselines, the first frame): they are always
    // written, paused or frozen, or the level's file could not be played.
    bool inLevelSetup = false;
    // An svc_serverdata of a protocol that cannot be walked, or a level file that could not be
    // written, ended the run.
    bool runEnded = false;
    // A line reported damage in the recording's bytes: a block cut off or of a length that
    // cannot be, or a message that cannot be walked.
    bool damaged = false;
    std::int32_t levelsKept = 0;     // level files named so far
    std::int32_t levelsNumbered = 0; // levels with a row of the level list so far, in a run as well
    LevelTally tally;                // of the current level
    LevelTally total;                // of the levels listed so far

    BlockFrame block;
    FreezeDetector freeze;
    PauseState pause;
    LevelClock clock;
    WrittenFrames frames;
    ParsedEntities entities; // with slow motion only
    HeldRepeats heldRepeats;

    // Starts the walk of a block of blockLength bytes already in inputBlock.
    void beginBlock(std::int32_t length) {
        beginBlockAt(std::span<std::uint8_t>(inputBlock.data(), static_cast<std::size_t>(length)), {});
    }
    // Starts the walk of the block `data`, which stays valid until the block tail is done (the
    // slow-motion repeats are copied from it), with its output assembled in outputRoom when that
    // has the output block's size, else in outputBlock.
    void beginBlockAt(std::span<std::uint8_t> data, std::span<std::uint8_t> outputRoom) {
        blockLength = static_cast<std::int32_t>(data.size());
        in.reset(data.data(), blockLength);
        restartOutputBlockIn(outputRoom);
        out.mirror(data);
        block.resetForBlock();
    }

    // Changes a byte of the block being walked where its slow-motion repeats, which are copied
    // from it, carry the change too; the freeze rule keeps the block as read first, and the
    // output block's runs are copied from here on, no longer mirrored.
    void patchInputByte(std::int32_t index, std::uint8_t value) {
        freeze.keepPreviousBytes();
        out.endMirror();
        in.patchByte(index, value);
    }
    // The same for a delta frame number, which the freeze rule does not compare.
    void patchInputLong(std::int32_t index, std::int32_t value) {
        out.endMirror();
        in.patchLong(index, value);
    }

    // Restarts the output block, empty, for the bytes from the walk position on. It is then
    // always outputBlock: a handler that writes to the level file or ends it restarts the output
    // block first, since the level file's room (beginBlockAt) is no longer the block's then.
    void restartOutputBlock() {
        out.reset(outputBlock.data(), static_cast<std::int32_t>(outputBlock.size()));
        block.messageStarts.clear();
    }
    // The same in outputRoom when that has the output block's size (the level file's room, where
    // the block is written as it stands), else in outputBlock. The writer gets the same capacity
    // either way, so that it refuses the same writes.
    void restartOutputBlockIn(std::span<std::uint8_t> outputRoom) {
        if (outputRoom.size() < outputBlock.size()) {
            restartOutputBlock();
            return;
        }
        out.reset(outputRoom.data(), static_cast<std::int32_t>(outputBlock.size()));
        block.messageStarts.clear();
    }

    // The block's frame part as read, its svc_frame through its svc_packetentities (which the
    // walk's changes made in the input block carry); empty when the block has no whole one.
    std::span<const std::uint8_t> framePart() const {
        if (!block.blockHasFrame || block.entitiesEnd <= block.frameStart) return {};
        return in.slice(block.frameStart, block.entitiesEnd - block.frameStart + 1);
    }

    // The data bytes this block will hold if the rest of it is copied as it stands: what has
    // been written so far and the input bytes still to walk.
    std::int32_t projectedLength() const { return out.writeIndex() - 4 + in.remaining(); }

    // Sets the output block's length field to the data bytes behind it. Handlers never keep
    // the field: it is derived here, once a walk is over or before a block is written.
    void settleLengthField() { out.setLengthField(out.writeIndex() - 4); }

    // The most data bytes this block's output may hold: a block that a client accepts stays
    // acceptable, so additions never take it past the client's limit.
    std::int32_t outputLimit() const {
        return blockLength <= clientBlockLimit ? clientBlockLimit : outputBlockDataCapacity;
    }
};

// Copies the next count input bytes unchanged to the output block and returns them.
inline std::span<const std::uint8_t> copyRun(RewriteState &state, std::int32_t count) {
    const auto run = state.in.bytes(count);
    state.out.passOn(run);
    return run;
}

// The hex dump of the whole block being walked, which follows the line on a damaged message.
inline void dumpBlock(RewriteState &state) {
    const auto data = state.in.slice(0, state.blockLength);
    hexDump(state.console, data.data(), static_cast<std::int32_t>(data.size()));
}

// Copies a string field, its zero byte included, and returns it (zero byte included).
inline std::span<const std::uint8_t> copyStringField(RewriteState &state) {
    const auto text = state.in.stringField();
    state.out.passOn(text);
    return text;
}
