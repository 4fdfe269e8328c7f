// The block loop over a Quake II recording: read a block, walk its messages into the output
// block, write it unless the game stood paused or frozen, and split levels at svc_serverdata.
#include "quake2/block_stream.h"

#include "app/input_stream.h"

#include "quake2/effects.h"
#include "quake2/message_walker.h"
#include "quake2/protocol.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Bytes from the current position to the end of the input, or -1 when that cannot be told.
long long bytesLeft(std::FILE *input) {
    const long start = std::ftell(input);
    if (start < 0 || std::fseek(input, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(input);
    std::fseek(input, start, SEEK_SET);
    return end < 0 ? -1 : end - start;
}

// Deletes and creates the scratch file for the next level. False, with the message, when it
// cannot be created.
bool beginLevelFile(RewriteState &state) {
    removeFile(state.scratch.name());
    state.outputFile = LevelFileWriter::create(state.scratch.name());
    if (state.outputFile != nullptr) return true;
    std::printf("Error opening file: %s for writing.\n", state.scratch.name().c_str());
    state.levelLost = true;
    return false;
}

// Closes the level's scratch file and gives it the level's name. A level that cannot be named
// stays in its scratch file, and the next level is written into another one.
void finishLevel(RewriteState &state) {
    const bool complete = state.outputFile->close();
    state.outputFile.reset();
    if (!complete) {
        std::printf("Error writing file: %s; the level in it is incomplete.\n", state.scratch.name().c_str());
        state.levelLost = true;
    }
    makeLevelFileName(state.mapName, state.levelFileName);
    if (std::rename(state.scratch.name().c_str(), state.levelFileName.c_str()) != 0) {
        std::printf("Unable to rename %s to %s; the level is kept in %s.\n", state.scratch.name().c_str(),
                    state.levelFileName.c_str(), state.scratch.name().c_str());
        state.levelLost = true;
        state.scratch.keepForLostLevel();
    }
}

// More than ten blocks in a row of one length mean the game stood frozen: from the twelfth on
// they are walked but not written, and the next block of another length resumes from the frame
// before the stretch.
void detectFreeze(RewriteState &state) {
    if (state.blockLength == state.previousBlockLength) {
        state.sameLengthRun += 1;
    } else {
        state.sameLengthRun = 0;
        state.previousBlockLength = state.blockLength;
        if (state.frozen) state.patchDeltaFrame = true;
        state.frozen = false;
    }
    if (state.sameLengthRun > 10) {
        if (!state.frozen) state.frozenFromFrame = state.lastServerFrame;
        state.frozen = true;
    }
}

// The block tail: a block of a paused or frozen stretch is not written; any other gets the
// level clock, is written, and is followed by its slow-motion repeats.
void finishBlock(RewriteState &state) {
    if (state.paused || state.frozen) return;
    appendLevelClock(state);
    writeOutputBlock(state);
    writeSlowMotionRepeats(state);
}

// A block too long to be walked is copied unchanged when the recording holds all of it.
// False when the recording ends inside it, which ends the run. When the input's size cannot be
// told (a pipe), such a block is not copied: its length field could not be kept true.
bool passLongBlock(RewriteState &state, InputStream &stream, long long left) {
    const long long blockOffset = state.inputOffset - 4;
    if (left < 0) {
        std::printf("Damaged block at offset %lld: it claims %d bytes, more than a block of an input "
                    "of unknown size may hold; the recording ends there.\n",
                    blockOffset, state.blockLength);
        return false;
    }
    if (state.blockLength > left) {
        std::printf("Damaged block at offset %lld: it claims %d bytes, but only %lld are left; the "
                    "recording ends there.\n",
                    blockOffset, state.blockLength, left);
        return false;
    }
    const bool written = !state.paused && !state.frozen && state.outputFile != nullptr;
    std::printf("Block at offset %lld holds %d bytes, too many to rewrite; it is %s unchanged.\n", blockOffset,
                state.blockLength, written ? "copied" : "cut");
    if (written) {
        std::uint8_t lengthField[4];
        BlockReader::storeLittleEndian32(lengthField, static_cast<std::uint32_t>(state.blockLength));
        state.outputFile->write(lengthField, 4);
    }
    auto count = static_cast<std::size_t>(state.blockLength);
    while (count > 0) {
        const auto run = stream.piece(count);
        if (run.empty()) break;
        if (written) state.outputFile->write(run.data(), run.size());
        count -= run.size();
    }
    const bool whole = count == 0;
    state.inputOffset += state.blockLength;
    if (!whole) std::printf("Damaged block at offset %lld: the recording ends inside it.\n", blockOffset);
    return whole;
}

} // namespace

void writeOutputBlock(RewriteState &state) {
    if (state.outputFile == nullptr) return;
    state.outputFile->write(state.out.data(), static_cast<std::size_t>(state.out.writeIndex()));
}

void makeLevelFileName(const std::string &mapName, std::string &levelFileName) {
    const std::string stem = levelFileStem(mapName);
    for (int number = 0;; ++number) {
        levelFileName = numberedFileName(stem, number, ".dm2");
        if (!fileExists(levelFileName)) return;
    }
}

void copyServerData(RewriteState &state) {
    // The whole message is read ahead before anything changes, so a message cut off by the end
    // of its block splits no level.
    BlockReader ahead = state.in;
    const std::int32_t messageStart = ahead.readIndex();
    ahead.bytes(1);
    const auto protocolVersion = static_cast<std::int32_t>(ahead.longValue());
    ahead.bytes(5);
    ahead.stringField();
    ahead.bytes(2);
    const auto title = ahead.stringField();
    if (ahead.failed()) {
        state.in = ahead;
        return;
    }

    state.layoutStatPending = 1;
    state.captureMapName = true;
    state.frameStart = 0;
    state.clockDone = false;
    state.clockVisible = false;
    state.clockDelayFrames = 0;
    state.levelFrames = 0;
    state.entitiesEnd = 0;

    if (state.firstLevel) {
        state.firstLevel = false;
    } else {
        // What this block held before the message belongs to neither level.
        state.out.reset(state.outputBlock.data(), static_cast<std::int32_t>(state.outputBlock.size()),
                        state.blockLength - messageStart);
        if (state.outputFile != nullptr) finishLevel(state);
        if (state.outputFile == nullptr && !beginLevelFile(state)) {
            state.in.restartAt(state.blockLength);
            return;
        }
    }

    state.protocolVersion = protocolVersion;
    copyRun(state, 9);
    copyRun(state, 1);
    state.out.patchByte(state.out.writeIndex() - 1, 1); // the flag byte always goes out as 1
    copyStringField(state);
    copyRun(state, 2);
    std::printf("New map found: %s\n", reinterpret_cast<const char *>(title.data()));
    std::printf("  offset: %lld  block: %lld\n", static_cast<long long>(state.inputOffset + messageStart),
                static_cast<long long>(state.inputOffset - 4));
    copyStringField(state);
}

void copyFrame(RewriteState &state) {
    // The whole message is read ahead, so a frame cut off by the end of its block changes
    // nothing: no counter, no delta frame number.
    BlockReader ahead = state.in;
    const std::int32_t messageStart = ahead.readIndex();
    ahead.bytes(1);
    const auto serverFrame = static_cast<std::int32_t>(ahead.longValue());
    ahead.bytes(state.protocolVersion != PROTOCOL_VERSION_OLD ? 5 : 4); // delta frame, [byte]
    ahead.bytes(ahead.byte());                                          // area bits
    if (ahead.failed()) {
        state.in = ahead;
        return;
    }

    state.frameStart = messageStart;
    state.blockHasFrame = true;
    advanceFrameCounters(state);
    state.lastServerFrame = serverFrame;
    if (state.patchDeltaFrame) state.in.patchLong(messageStart + 5, state.frozenFromFrame);
    copyRun(state, ahead.readIndex() - messageStart);
}

SplitOutcome rewriteQuake2Demo(std::FILE *input) {
    auto state = std::make_unique<RewriteState>();
    if (!beginLevelFile(*state)) return SplitOutcome::levelNotWritten;

    // The stream reads in large pieces of its own: through the C library's buffer as well, each
    // piece would be read as two.
    std::setvbuf(input, nullptr, _IONBF, 0);
    std::fseek(input, 0, SEEK_SET);
    long long left = bytesLeft(input);
    InputStream stream(input);

    for (;;) {
        std::uint8_t lengthField[4];
        const std::size_t got = stream.read(lengthField, 4);
        if (got == 0) break;
        if (got < 4) {
            std::printf("Damaged recording: it ends inside the length of a block at offset %lld; the "
                        "last %zu bytes are left out.\n",
                        static_cast<long long>(state->inputOffset), got);
            break;
        }
        state->blockLength = static_cast<std::int32_t>(BlockReader::littleEndian32(lengthField));
        state->inputOffset += 4;
        if (left >= 0) left -= 4;
        state->patchDeltaFrame = false;
        detectFreeze(*state);
        if (state->blockLength <= 0) continue;

        if (state->blockLength > inputBlockCapacity) {
            if (!passLongBlock(*state, stream, left)) break;
            if (left >= 0) left -= state->blockLength;
            continue;
        }

        const auto length = static_cast<std::int32_t>(
            stream.read(state->inputBlock.data(), static_cast<std::size_t>(state->blockLength)));
        const bool cutOff = length < state->blockLength;
        if (cutOff) {
            std::printf("Damaged block at offset %lld: the recording ends after %d of its %d bytes; "
                        "the messages there are kept.\n",
                        static_cast<long long>(state->inputOffset - 4), length, state->blockLength);
            if (length == 0) break;
        }
        if (left >= 0) left -= length;
        state->beginBlock(length);
        walkMessages(*state);
        if (state->outputFile == nullptr) return SplitOutcome::levelNotWritten;
        state->inputOffset += length;
        finishBlock(*state);
        if (cutOff) break;
    }

    finishLevel(*state);
    return state->levelLost ? SplitOutcome::levelNotWritten : SplitOutcome::allLevelsWritten;
}
