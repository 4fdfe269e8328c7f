// The block loop over a Quake II recording: read a block, walk its messages into the output
// block, write it unless the game stood paused or frozen, and split levels at svc_serverdata.
#include "quake2/block_stream.h"

#include "common/input_stream.h"
#include "common/interruption.h"
#include "common/text.h"
#include "quake2/effects.h"
#include "quake2/level_clip.h"
#include "quake2/level_list.h"
#include "quake2/level_split.h"
#include "quake2/message_walker.h"
#include "quake2/rewrite_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

// More than ten blocks in a row equal to the block before them mean the game stood frozen:
// from the twelfth on they are walked but not written, and the next block that differs resumes
// from the frame before the stretch.
constexpr std::int32_t frozenAfterEqualBlocks = 10;

// The block `data` of blockLength bytes, as long as the previous block, equals it but for the
// frame numbers of the previous block's svc_frame messages. Where the bytes before a frame are
// equal, the walk finds the same frame at the same place in both, so the previous block's frames
// say where.
bool equalsPreviousBlock(const RewriteState &state, std::span<const std::uint8_t> data) {
    const FreezeDetector &freeze = state.freeze;
    if (state.blockLength <= 0) return true; // no bytes to differ in
    if (!freeze.previousComparable || data.size() != freeze.previousBytes.size()) return false;
    const std::uint8_t *before = freeze.previousBytes.data();
    std::size_t from = 0;
    for (std::size_t i = 0; i < freeze.previousFrameCount; ++i) {
        const auto numbersAt = static_cast<std::size_t>(freeze.previousFrames[i] + svcFrameNumbersAt);
        if (numbersAt < from || numbersAt > data.size()) return false;
        if (std::memcmp(before + from, data.data() + from, numbersAt - from) != 0) return false;
        from = std::min(data.size(), numbersAt + svcFrameNumbersBytes);
    }
    return std::memcmp(before + from, data.data() + from, data.size() - from) == 0;
}

// One more block equal to the one before it: from the twelfth on, the game stands frozen.
void countEqualBlock(RewriteState &state) {
    FreezeDetector &freeze = state.freeze;
    freeze.sameBlockRun += 1;
    if (freeze.sameBlockRun <= frozenAfterEqualBlocks) return;
    if (!freeze.frozen) freeze.frozenFromFrame = state.lastServerFrame;
    freeze.frozen = true;
}

// A block that differs ends the run of equal blocks; the block that ends a frozen stretch
// resumes from the frame before it.
void endEqualRun(RewriteState &state) {
    FreezeDetector &freeze = state.freeze;
    freeze.sameBlockRun = 0;
    if (freeze.frozen) state.block.patchDeltaFrame = true;
    freeze.frozen = false;
}

// The block `data` becomes the previous one where it stands, uncopied
// (FreezeDetector::keepPreviousBytes); the walk of it tells where its frames stand.
void takeAsPreviousBlock(RewriteState &state, std::span<const std::uint8_t> data, bool comparable) {
    FreezeDetector &freeze = state.freeze;
    freeze.previousBlockLength = state.blockLength;
    freeze.previousBytes = data;
    freeze.previousComparable = comparable;
    freeze.previousFrameCount = 0; // noteBlockFrames
}

// Follows the run of equal blocks with the block `data`, before its walk changes any byte. A
// block that cannot be compared (one too long to be walked) is given as comparable = false: it
// ends a run and starts none.
void detectFreeze(RewriteState &state, std::span<const std::uint8_t> data, bool comparable = true) {
    const bool sameLength = comparable && state.blockLength == state.freeze.previousBlockLength;
    if (sameLength && equalsPreviousBlock(state, data))
        countEqualBlock(state);
    else if (state.freeze.sameBlockRun != 0 || state.freeze.frozen)
        endEqualRun(state);
    takeAsPreviousBlock(state, data, comparable);
}

// The freeze rule for a block that can be walked: most blocks differ from the one before in
// their length, with no run of equal blocks under way, and need no more than that look.
void followFreeze(RewriteState &state, std::span<const std::uint8_t> data) {
    const FreezeDetector &freeze = state.freeze;
    if (state.blockLength != freeze.previousBlockLength && freeze.sameBlockRun == 0 && !freeze.frozen)
        takeAsPreviousBlock(state, data, true);
    else
        detectFreeze(state, data);
}

// After the walk: where this block's svc_frame messages stand, for the next block's comparison.
// A block with more of them than are kept can equal no block.
void noteBlockFrames(RewriteState &state) {
    FreezeDetector &freeze = state.freeze;
    const BlockFrame &block = state.block;
    if (block.frameCount > framesComparedMost) freeze.previousComparable = false;
    freeze.previousFrameCount = std::min(block.frameCount, framesComparedMost);
    freeze.previousFrames = block.frameStarts;
}

// A block of a paused or frozen stretch is cut, unless it sets a level up.
bool isWritten(const RewriteState &state) { return !(state.pause.paused || state.freeze.frozen) || state.inLevelSetup; }

// Writes the output block (writeIndex bytes: length field and data) to the level's file.
void writeOutputBlock(RewriteState &state) {
    state.settleLengthField();
    state.levelFile.write(state.out.data(), static_cast<std::size_t>(state.out.writeIndex()));
    state.levelFile.noteBlockEnd(state.levelFile.bytesWritten());
    ++state.tally.blocksWritten;
}

// Counts a walked block for the level list: written, or cut in a pause or a frozen stretch.
void tallyBlock(RewriteState &state, bool written) {
    LevelTally &tally = state.tally;
    ++tally.blocksWalked;
    if (written) return; // its blocks written are counted as they are written
    (state.pause.paused ? tally.blocksCutPaused : tally.blocksCutFrozen) += 1;
}

// With "-c": the block lies inside the clip, by the level frame it goes with. The setup is part
// of a clip from the level's first frame; a clip that starts later begins at a frame.
bool isInClip(const RewriteState &state) {
    if (!state.settings.clipping) return true;
    const std::int64_t frame = blockLevelFrame(state);
    if (frame > clipLastFrame(state.settings)) return false;
    if (!clipStartsLater(state.settings)) return true;
    return state.clock.clipStarted || (state.block.blockHasFrame && frame >= clipFirstFrame(state.settings));
}

// The block tail: a block of a paused or frozen stretch is not written; any other gets the
// level clock, is written, and is followed by its slow-motion repeats. A block whose messages
// were all left out is not written at all: a player reading a block of length 0 ends playback.
// A block outside the clip is walked as the level file would have it and not written.
void finishBlock(RewriteState &state, LevelClip *clip) {
    const bool written = isWritten(state);
    const bool setupBlock = state.inLevelSetup;
    // "-t": a layouts stat announced in a block that is cut is announced again in a later one.
    if (!written && state.block.layoutsStatAt >= 0) state.clock.layoutStatPending = true;
    if (state.block.blockHasFrame) state.inLevelSetup = false; // the level's first frame is in
    tallyBlock(state, written);
    const bool inClip = written && isInClip(state);
    if (written && state.settings.levelClockEnabled) appendLevelClock(state);
    const BlockFrame &block = state.block;
    if (inClip && (block.scoreboardsLeftOut | block.commandsLeftOut | block.downloadsLeftOut) != 0) {
        LevelTally &tally = state.tally;
        tally.scoreboardsLeftOut += block.scoreboardsLeftOut;
        tally.commandsLeftOut += block.commandsLeftOut;
        tally.downloadsLeftOut += block.downloadsLeftOut;
    }
    const bool hasData = state.out.writeIndex() > 4;
    // Delta frames are kept to frames the level file holds, clip or not, so that a clip's
    // frames are those of the level file.
    state.frames.settleBlock(written && hasData);
    if (!hasData) return;
    if (clip != nullptr && blockLevelFrame(state) <= clipLastFrame(state.settings) &&
        writeClipBlock(state, *clip, written, inClip, setupBlock))
        return;
    if (!inClip) return;
    if (state.block.blockHasFrame) ++state.tally.framesWritten;
    writeOutputBlock(state);
    if (state.settings.slowMotionRepeats <= 0) return;
    if (state.block.blockHasFrame) state.entities.frameWritten();
    holdSlowMotionRepeats(state);
}

// A long block of an input whose size cannot be told (a pipe, compressed data) is held in memory
// up to this many bytes, so that it is copied only once all of it has been read and its length
// field stays true.
constexpr std::int32_t longBlockHeldMost = 3 * 1024 * 1024;

// Reads as much of a long block as the recording holds, when the input's size cannot be told:
// up to longBlockHeldMost bytes into `held`, the rest only counted. Returns how many of the
// block's bytes the recording holds.
long long readLongBlockAhead(const RewriteState &state, InputStream &stream, std::vector<std::uint8_t> &held) {
    const auto heldMost = static_cast<std::size_t>(std::min(state.blockLength, longBlockHeldMost));
    held.reserve(heldMost);
    long long there = 0;
    while (there < state.blockLength) {
        const auto run = stream.piece(static_cast<std::size_t>(state.blockLength - there));
        if (run.empty()) break;
        const std::size_t room = heldMost - held.size();
        held.insert(held.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(std::min(room, run.size())));
        there += static_cast<long long>(run.size());
    }
    return there;
}

// A block too long to be walked is copied unchanged when the recording holds all of it.
// False when the recording ends inside it, which ends the run. When the input's size cannot be
// told, the block is read ahead first, and one longer than longBlockHeldMost is not copied: its
// bytes could not be held until its end is known.
bool passLongBlock(RewriteState &state, InputStream &stream, long long left) {
    writeHeldRepeats(state, ParsedEntities::noNextFrame);
    const long long blockOffset = state.inputOffset - 4;
    std::vector<std::uint8_t> held;
    const bool readAhead = left < 0;
    if (readAhead) {
        left = readLongBlockAhead(state, stream, held);
        if (left == state.blockLength && state.blockLength > longBlockHeldMost) {
            state.console.print("Damaged block at offset %lld: it claims %d bytes, more than a block of an input "
                                "of unknown size may hold; the recording ends there.\n",
                                blockOffset, state.blockLength);
            state.damaged = true;
            return false;
        }
    }
    if (state.blockLength > left) {
        state.damaged = true;
        state.console.print("Damaged block at offset %lld: it claims %d bytes, but only %lld %s left; the "
                            "recording ends there.\n",
                            blockOffset, state.blockLength, left, left == 1 ? "is" : "are");
        return false;
    }
    const bool written = isWritten(state) && isInClip(state) && state.levelFile.isOpen();
    state.console.print("Block at offset %lld holds %d bytes, too many to rewrite; it is %s unchanged.\n", blockOffset,
                        state.blockLength, written ? "copied" : "cut");
    if (written) {
        std::uint8_t lengthField[4];
        storeLittleEndian32(lengthField, static_cast<std::uint32_t>(state.blockLength));
        state.levelFile.write(lengthField, 4);
    }
    tallyBlock(state, written);
    // Its messages are not walked: it counts as holding a frame, so that its level is kept.
    if (written) {
        ++state.tally.blocksWritten;
        ++state.tally.framesWritten;
    }
    state.inputOffset += state.blockLength;
    if (readAhead) {
        if (written) {
            state.levelFile.write(held.data(), held.size());
            state.levelFile.noteBlockEnd(state.levelFile.bytesWritten());
        }
        return true;
    }
    auto count = static_cast<std::size_t>(state.blockLength);
    while (count > 0) {
        const auto run = stream.piece(count);
        if (run.empty()) break;
        if (written) state.levelFile.write(run.data(), run.size());
        count -= run.size();
    }
    const bool whole = count == 0;
    if (written) state.levelFile.noteBlockEnd(state.levelFile.bytesWritten());
    if (!whole) {
        state.damaged = true;
        state.console.print("Damaged block at offset %lld: the recording ends inside it.\n", blockOffset);
    }
    return whole;
}

// The block loop: the input it reads and what it has met so far.
struct BlockLoop {
    RewriteState &state;
    InputStream stream;
    LevelClip *clip; // with a clip that starts after a level's first frame
    long long size;  // the input's bytes; below 0 when its size cannot be told
    bool anyBlock = false;
    bool walkedAny = false;
};

// How one turn of the block loop ended.
enum class Turn { nextBlock, recordingEnded, interrupted, levelNotWritten };

// Reads the next block's length; the end of the recording, or of one cut short inside a length.
Turn readBlockLength(BlockLoop &loop) {
    RewriteState &state = loop.state;
    // An interrupted run stops at the next block; the level under way is not kept.
    if (interruptionSignal() != 0) return Turn::interrupted;
    // A refill of the input's buffer would take the previous block's bytes away.
    if (!loop.stream.holds(4)) state.freeze.keepPreviousBytes();
    std::uint8_t lengthField[4];
    const std::size_t got = loop.stream.read(lengthField, 4);
    // A read that a signal cut short is no end of the recording.
    if (got < 4 && interruptionSignal() != 0) return Turn::interrupted;
    if (got == 0) return Turn::recordingEnded;
    if (got < 4) {
        state.damaged = true;
        state.console.print("Damaged recording: it ends inside the length of a block at offset %lld; the last %s "
                            "left out.\n",
                            static_cast<long long>(state.inputOffset),
                            got == 1 ? "byte is" : formattedText("%d bytes are", static_cast<int>(got)).c_str());
        return Turn::recordingEnded;
    }
    loop.anyBlock = true;
    state.blockLength = static_cast<std::int32_t>(littleEndian32(lengthField));
    state.inputOffset += 4;
    state.block.patchDeltaFrame = false;
    return Turn::nextBlock;
}

// The data of a block that can be walked: where it stands in the input's buffer, or, when it
// runs past the buffer's end, gathered into the input block; fewer bytes than its length when
// the recording ends inside it.
std::span<std::uint8_t> readBlockData(BlockLoop &loop) {
    RewriteState &state = loop.state;
    const auto length = static_cast<std::size_t>(state.blockLength);
    std::span<std::uint8_t> data = loop.stream.inPlace(length);
    if (data.empty()) {
        // The previous block may stand in the input block, or in the buffer the read refills.
        state.freeze.keepPreviousBytes();
        data = std::span<std::uint8_t>(state.inputBlock.data(), loop.stream.read(state.inputBlock.data(), length));
    }
    return data;
}

// Walks a block of a length that can be walked and writes what its tail decides.
Turn walkBlock(BlockLoop &loop) {
    RewriteState &state = loop.state;
    const std::span<std::uint8_t> data = readBlockData(loop);
    const auto length = static_cast<std::int32_t>(data.size());
    const bool cutOff = length < state.blockLength;
    if (cutOff && interruptionSignal() != 0) return Turn::interrupted;
    if (cutOff) {
        state.damaged = true;
        state.console.print("Damaged block at offset %lld: the recording ends after %d of its %s; the messages "
                            "there are kept.\n",
                            static_cast<long long>(state.inputOffset - 4), length,
                            counted(state.blockLength, "byte", "bytes").c_str());
        if (length == 0) return Turn::recordingEnded;
    }
    followFreeze(state, data);
    // The repeats held for the block before go first; its output is assembled where the level
    // file would copy it to.
    if (state.heldRepeats.wanted > 0) writeHeldRepeatsBefore(state, data);
    state.beginBlockAt(data, state.levelFile.room(state.outputBlock.size()));
    std::int32_t oldProtocol = 0;
    if (!loop.walkedAny && opensWithOldNumberingServerData(state, oldProtocol)) {
        endRunAtUnsupportedProtocol(state, oldProtocol);
        return Turn::recordingEnded;
    }
    loop.walkedAny = true;
    walkMessages(state);
    noteBlockFrames(state);
    if (state.runEnded) return Turn::recordingEnded;
    if (!state.levelFile.isOpen()) return Turn::levelNotWritten;
    state.inputOffset += length;
    finishBlock(state, loop.clip);
    // A level file that could not be written whole ends the run: the disk is most likely full.
    return cutOff || state.levelFile.writeFailed() ? Turn::recordingEnded : Turn::nextBlock;
}

// One turn of the block loop: a block's length, then its data, if it has any.
Turn takeBlock(BlockLoop &loop) {
    RewriteState &state = loop.state;
    if (const Turn turn = readBlockLength(loop); turn != Turn::nextBlock) return turn;
    if (state.blockLength <= 0) {
        detectFreeze(state, {});
        return Turn::nextBlock;
    }
    if (state.blockLength <= inputBlockCapacity) return walkBlock(loop);
    detectFreeze(state, {}, false);
    // The input bytes not read yet, when the input's size can be told.
    const long long left = loop.size >= 0 ? loop.size - state.inputOffset : -1;
    if (!passLongBlock(state, loop.stream, left) || state.levelFile.writeFailed()) return Turn::recordingEnded;
    return Turn::nextBlock;
}

// The end of the recording: the last level is named, or the one under way not kept when the run
// was interrupted; and how the recording went.
SplitResult endRewrite(BlockLoop &loop, Turn last) {
    RewriteState &state = loop.state;
    if (last == Turn::levelNotWritten) {
        state.levelFile.settle();
        return {SplitOutcome::levelNotWritten, state.levelFile.levelsNamed(), state.levelsNumbered};
    }
    if (!loop.anyBlock) {
        state.levelFile.discard();
        state.console.print("No block found: the recording is empty.\n");
    } else if (last == Turn::interrupted) {
        state.levelFile.discard();
    } else if (!state.runEnded) {
        finishLevel(state);
    }
    state.levelFile.settle();
    if (state.settings.listOnly && state.listing == nullptr) printLevelListTotal(state);
    SplitOutcome outcome = SplitOutcome::allLevelsWritten;
    if (!loop.anyBlock || state.runEnded || state.levelsKept == 0) outcome = SplitOutcome::nothingToSplit;
    if (state.damaged) outcome = weightier(outcome, SplitOutcome::damaged);
    if (state.levelFile.levelLost()) outcome = weightier(outcome, SplitOutcome::levelNotWritten);
    if (state.levelFile.writeFailed()) outcome = SplitOutcome::writeFailed;
    return {outcome, state.levelFile.levelsNamed(), state.levelsNumbered};
}

} // namespace

SplitResult rewriteQuake2Demo(RecordingInput &input, const Settings &settings, Console &console,
                              const LevelNaming &naming) {
    auto state = std::make_unique<RewriteState>(settings, console, naming);
    // A clip that starts after a level's first frame follows the client's state up to its start.
    std::unique_ptr<LevelClip> clip;
    if (clipStartsLater(settings)) clip = std::make_unique<LevelClip>();
    if (!beginLevelFile(*state)) return {SplitOutcome::levelNotWritten, 0};
    if (settings.listOnly && state->listing == nullptr) printLevelListHeader(state->console);
    BlockLoop loop{*state, InputStream(input), clip.get(), input.knownSize()};
    Turn turn = Turn::nextBlock;
    while (turn == Turn::nextBlock) turn = takeBlock(loop);
    return endRewrite(loop, turn);
}
