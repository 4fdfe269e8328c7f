// The block loop over a Quake II recording: read a block, walk its messages into the output
// block, write it unless the game stood paused or frozen, and split levels at svc_serverdata.
#include "quake2/block_stream.h"

#include "common/input_stream.h"
#include "common/platform.h"
#include "common/text.h"
#include "quake2/effects.h"
#include "quake2/level_list.h"
#include "quake2/level_split.h"
#include "quake2/message_walker.h"
#include "quake2/rewrite_state.h"

#include <cstdio>
#include <memory>

namespace {

// Bytes from the current position to the end of the input, or -1 when that cannot be told.
long long bytesLeft(std::FILE *input) {
    // In 64 bits: a recording may be larger than 2 GiB, and Windows' long has 32 bits.
    const long long start = tellFile(input);
    if (start < 0 || !seekFile(input, 0, SEEK_END)) return -1;
    const long long end = tellFile(input);
    seekFile(input, start, SEEK_SET);
    return end < 0 ? -1 : end - start;
}

// More than ten blocks in a row of one length mean the game stood frozen: from the twelfth on
// they are walked but not written, and the next block of another length resumes from the frame
// before the stretch.
constexpr std::int32_t frozenAfterSameLengths = 10;

void detectFreeze(RewriteState &state) {
    FreezeDetector &freeze = state.freeze;
    if (state.blockLength == freeze.previousBlockLength) {
        freeze.sameLengthRun += 1;
    } else {
        freeze.sameLengthRun = 0;
        freeze.previousBlockLength = state.blockLength;
        if (freeze.frozen) state.block.patchDeltaFrame = true;
        freeze.frozen = false;
    }
    if (freeze.sameLengthRun > frozenAfterSameLengths) {
        if (!freeze.frozen) freeze.frozenFromFrame = state.lastServerFrame;
        freeze.frozen = true;
    }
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

// The block tail: a block of a paused or frozen stretch is not written; any other gets the
// level clock, is written, and is followed by its slow-motion repeats. A block whose messages
// were all left out is not written at all: a player reading a block of length 0 ends playback.
void finishBlock(RewriteState &state) {
    const bool written = isWritten(state);
    if (state.block.blockHasFrame) state.inLevelSetup = false; // the level's first frame is in
    tallyBlock(state, written);
    if (written) {
        LevelTally &tally = state.tally;
        tally.scoreboardsLeftOut += state.block.scoreboardsLeftOut;
        tally.commandsLeftOut += state.block.commandsLeftOut;
        tally.downloadsLeftOut += state.block.downloadsLeftOut;
        appendLevelClock(state);
    }
    const bool hasData = state.out.writeIndex() > 4;
    state.frames.settleBlock(written && hasData);
    if (!written || !hasData) return;
    if (state.block.blockHasFrame) ++state.tally.framesWritten;
    writeOutputBlock(state);
    const std::int32_t repeats = makeSlowMotionRepeat(state);
    for (std::int32_t i = 0; i < repeats; ++i) writeOutputBlock(state);
}

// A recording of protocols 1 to 25 begins with their svc_serverdata, byte 7 and the protocol.
bool isOldNumberingServerData(const RewriteState &state, std::int32_t &protocolVersion) {
    if (state.blockLength < 5 || state.inputBlock[0] != svc_serverdata_old_numbering) return false;
    protocolVersion = static_cast<std::int32_t>(littleEndian32(state.inputBlock.data() + 1));
    return protocolVersion >= 1 && protocolVersion <= PROTOCOL_VERSION_LAST_OLD_NUMBERING;
}

// A block too long to be walked is copied unchanged when the recording holds all of it.
// False when the recording ends inside it, which ends the run. When the input's size cannot be
// told (a pipe), such a block is not copied: its length field could not be kept true.
bool passLongBlock(RewriteState &state, InputStream &stream, long long left) {
    const long long blockOffset = state.inputOffset - 4;
    if (left < 0) {
        state.damaged = true;
        state.console.print("Damaged block at offset %lld: it claims %d bytes, more than a block of an input "
                            "of unknown size may hold; the recording ends there.\n",
                            blockOffset, state.blockLength);
        return false;
    }
    if (state.blockLength > left) {
        state.damaged = true;
        state.console.print("Damaged block at offset %lld: it claims %d bytes, but only %lld are left; the "
                            "recording ends there.\n",
                            blockOffset, state.blockLength, left);
        return false;
    }
    const bool written = isWritten(state) && state.levelFile.isOpen();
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
    auto count = static_cast<std::size_t>(state.blockLength);
    while (count > 0) {
        const auto run = stream.piece(count);
        if (run.empty()) break;
        if (written) state.levelFile.write(run.data(), run.size());
        count -= run.size();
    }
    const bool whole = count == 0;
    state.inputOffset += state.blockLength;
    if (written) state.levelFile.noteBlockEnd(state.levelFile.bytesWritten());
    if (!whole) {
        state.damaged = true;
        state.console.print("Damaged block at offset %lld: the recording ends inside it.\n", blockOffset);
    }
    return whole;
}

} // namespace

SplitResult rewriteQuake2Demo(std::FILE *input, const Settings &settings, Console &console, const LevelNaming &naming) {
    auto state = std::make_unique<RewriteState>(settings, console, naming);
    if (!beginLevelFile(*state)) return {SplitOutcome::levelNotWritten, 0};

    // The stream reads in large pieces of its own: through the C library's buffer as well, each
    // piece would be read as two.
    std::setvbuf(input, nullptr, _IONBF, 0);
    std::fseek(input, 0, SEEK_SET);
    long long left = bytesLeft(input);
    InputStream stream(input);
    if (settings.listOnly) printLevelListHeader(state->console);
    bool anyBlock = false;
    bool walkedAny = false;

    for (;;) {
        std::uint8_t lengthField[4];
        const std::size_t got = stream.read(lengthField, 4);
        if (got == 0) break;
        if (got < 4) {
            state->damaged = true;
            state->console.print("Damaged recording: it ends inside the length of a block at offset %lld; the "
                                 "last %zu bytes are left out.\n",
                                 static_cast<long long>(state->inputOffset), got);
            break;
        }
        anyBlock = true;
        state->blockLength = static_cast<std::int32_t>(littleEndian32(lengthField));
        state->inputOffset += 4;
        if (left >= 0) left -= 4;
        state->block.patchDeltaFrame = false;
        detectFreeze(*state);
        if (state->blockLength <= 0) continue;

        if (state->blockLength > inputBlockCapacity) {
            if (!passLongBlock(*state, stream, left) || state->levelFile.writeFailed()) break;
            if (left >= 0) left -= state->blockLength;
            continue;
        }

        const auto length = static_cast<std::int32_t>(
            stream.read(state->inputBlock.data(), static_cast<std::size_t>(state->blockLength)));
        const bool cutOff = length < state->blockLength;
        if (cutOff) {
            state->damaged = true;
            state->console.print("Damaged block at offset %lld: the recording ends after %d of its %d bytes; "
                                 "the messages there are kept.\n",
                                 static_cast<long long>(state->inputOffset - 4), length, state->blockLength);
            if (length == 0) break;
        }
        if (left >= 0) left -= length;
        state->beginBlock(length);
        std::int32_t oldProtocol = 0;
        if (!walkedAny && isOldNumberingServerData(*state, oldProtocol)) {
            endRunAtUnsupportedProtocol(*state, oldProtocol);
            break;
        }
        walkedAny = true;
        walkMessages(*state);
        if (state->runEnded) break;
        if (!state->levelFile.isOpen()) {
            state->levelFile.settle();
            return {SplitOutcome::levelNotWritten, state->levelFile.levelsNamed()};
        }
        state->inputOffset += length;
        finishBlock(*state);
        // A level file that could not be written whole ends the run: the disk is most likely full.
        if (cutOff || state->levelFile.writeFailed()) break;
    }

    if (!anyBlock) {
        state->levelFile.discard();
        state->console.print("No block found: the recording is empty.\n");
    } else if (!state->runEnded) {
        finishLevel(*state);
    }
    state->levelFile.settle();
    if (settings.listOnly) printLevelListTotal(*state);
    SplitOutcome outcome = SplitOutcome::allLevelsWritten;
    if (!anyBlock || state->runEnded || state->levelsKept == 0) outcome = SplitOutcome::nothingToSplit;
    if (state->damaged) outcome = weightier(outcome, SplitOutcome::damaged);
    if (state->levelFile.levelLost()) outcome = weightier(outcome, SplitOutcome::levelNotWritten);
    if (state->levelFile.writeFailed()) outcome = SplitOutcome::writeFailed;
    return {outcome, state->levelFile.levelsNamed()};
}
