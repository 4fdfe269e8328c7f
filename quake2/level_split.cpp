// svc_serverdata and svc_frame, and the level files named after their maps.
#include "quake2/level_split.h"

#include "quake2/effects.h"
#include "quake2/level_clip.h"
#include "quake2/level_list.h"
#include "quake2/protocol.h"

#include "common/list_text.h"
#include "common/text.h"

#include <cstdio>

namespace {

// svc_serverdata: [long protocol] [long count] [byte flag]; the flag byte always goes out as 1.
constexpr std::int32_t serverDataHeaderBytes = 9;
constexpr std::int32_t playerNumberBytes = 2;
// The block length that ends a demo, as the game's own recordings end: a client stops playback
// there as at the end of the file, where a file without it is taken for one cut short.
constexpr std::int32_t demoEndMarker = -1;

void writeEndMarker(RewriteState &state) {
    std::uint8_t lengthField[4];
    storeLittleEndian32(lengthField, static_cast<std::uint32_t>(demoEndMarker));
    state.levelFile.write(lengthField, sizeof lengthField);
}

// The input offset that names a level in its lines: its svc_serverdata's, or the recording's
// start for blocks before any.
long long levelOffset(const RewriteState &state) {
    return static_cast<long long>(state.tally.serverDataOffset < 0 ? 0 : state.tally.serverDataOffset);
}

// A level walked and not written: its scratch file goes, its name is not taken, and a list
// still shows its row, with no file.
void leaveLevelOut(RewriteState &state) {
    state.levelFile.discard();
    if (state.settings.listOnly) state.console.print("%s", levelRow(state, false)("", "").c_str());
}

} // namespace

bool beginLevelFile(RewriteState &state) {
    // The level begun now takes the next number when it ends (finishLevel), so "-L" tells here
    // whether its file is kept; one left out is only counted and touches no disk.
    return state.levelFile.begin(state.settings.wantsLevel(state.levelsNumbered + 1));
}

void finishLevel(RewriteState &state) {
    if (!state.levelFile.isOpen()) return;
    writeHeldRepeats(state, ParsedEntities::noNextFrame);
    // Numbered as the list numbers its rows, every level of the recording; "-L" writes the
    // levels of its numbers only.
    const bool wanted = state.settings.wantsLevel(++state.levelsNumbered);
    if (levelEndsBeforeClip(state)) {
        if (wanted)
            state.console.print(
                "Level at offset %lld ends at %s of level time, before the clip's start at %s: not written.\n",
                levelOffset(state), clipTimeText(static_cast<double>(blockLevelFrame(state)) / framesPerSecond).c_str(),
                clipTimeText(state.settings.clipFrom).c_str());
        leaveLevelOut(state);
        return;
    }
    if (state.tally.framesWritten == 0) {
        // Setup blocks alone (a recording that ends as the next map loads): no client can play
        // them, and a stub under the map's name would pass for the level. Frames walked and none
        // written: every block of the level was cut.
        if (state.tally.framesWalked == 0)
            state.console.print("Level at offset %lld holds no frame: not kept.\n", levelOffset(state));
        else
            state.console.print("Nothing left of the level at offset %lld after the cuts: no file written.\n",
                                levelOffset(state));
        leaveLevelOut(state);
        return;
    }
    if (!wanted) {
        leaveLevelOut(state);
        return;
    }
    // Before the row is made: the level list's bytes are the file's, the end marker's included
    // (its blocks are the level's blocks, without it).
    writeEndMarker(state);
    // The line names the file as it is on disk, so it is made once the file has its name.
    LevelLines lines = [quiet = state.console.quiet()](const std::string &name, const std::string &failure) {
        return name.empty() || quiet ? failure : failure + "Writing demo to: " + shownPath(name) + "\n";
    };
    if (state.settings.listOnly) lines = levelRow(state);
    state.levelFile.finish(levelFileStem(state.mapName), std::move(lines));
    ++state.levelsKept;
}

bool opensWithOldNumberingServerData(const RewriteState &state, std::int32_t &protocolVersion) {
    const auto protocol = state.in.slice(1, 4);
    if (protocol.empty() || state.blockLength < 5 || state.in.peek() != svc_serverdata_old_numbering) return false;
    protocolVersion = static_cast<std::int32_t>(littleEndian32(protocol.data()));
    return protocolVersion >= 1 && protocolVersion <= PROTOCOL_VERSION_LAST_OLD_NUMBERING;
}

void endRunAtUnsupportedProtocol(RewriteState &state, std::int32_t protocolVersion) {
    // The list tells the protocol read, also one refused.
    if (state.listing != nullptr && state.listing->protocol == 0) state.listing->protocol = protocolVersion;
    if (state.firstLevel) {
        state.levelFile.discard();
    } else {
        state.restartOutputBlock();
        finishLevel(state);
    }
    state.console.print(
        "Unsupported protocol %d: only Quake II recordings of protocols 26 to 34, the ones the original "
        "game's clients record, can be split.\n",
        protocolVersion);
    state.runEnded = true;
    state.in.restartAt(state.blockLength);
}

void copyServerData(RewriteState &state) {
    // The whole message is read ahead before anything changes, so a message cut off by the end
    // of its block splits no level.
    BlockReader ahead = state.in;
    const std::int32_t messageStart = ahead.readIndex();
    ahead.bytes(1);
    const auto protocolVersion = static_cast<std::int32_t>(ahead.longValue());
    ahead.bytes(serverDataHeaderBytes - 4);
    ahead.stringField();
    ahead.bytes(playerNumberBytes);
    const auto title = ahead.stringField();
    if (ahead.failed()) {
        state.in = ahead;
        return;
    }
    if (!isWalkedProtocol(protocolVersion)) {
        endRunAtUnsupportedProtocol(state, protocolVersion);
        return;
    }

    if (state.firstLevel) {
        state.firstLevel = false;
    } else {
        // What this block held before the message belongs to neither level.
        state.restartOutputBlock();
        finishLevel(state);
        state.tally = LevelTally{};
        if (state.levelFile.writeFailed()) {
            // The level before could not be written whole: the run ends here.
            state.runEnded = true;
            state.in.restartAt(state.blockLength);
            return;
        }
        if (!beginLevelFile(state)) {
            state.in.restartAt(state.blockLength);
            return;
        }
    }
    // A level begins: its clock, the layouts stat and the block's frame part start afresh.
    state.clock.resetForLevel();
    state.captureMapName = true;
    state.block.frameStart = 0;
    state.block.entitiesEnd = 0;
    state.tally.serverDataOffset = state.inputOffset + messageStart;
    state.tally.title.assign(reinterpret_cast<const char *>(title.data()), title.size() - 1);
    // The map name is this level's own: a level whose "maps/" string never comes is unnamed.
    state.mapName.clear();
    state.inLevelSetup = true;
    state.frames.beginLevel();
    state.entities.beginLevel();

    state.protocolVersion = protocolVersion;
    copyRun(state, 1 + serverDataHeaderBytes);
    state.out.patchByte(state.out.writeIndex() - 1, 1); // the flag byte always goes out as 1
    copyStringField(state);
    copyRun(state, playerNumberBytes);
    if (!state.settings.listOnly) {
        const std::string_view titleText(reinterpret_cast<const char *>(title.data()), title.size() - 1);
        state.console.progress("New map found: %s\n", shownText(titleText, HighBit::escaped).c_str());
        state.console.progress("  offset: %lld  block: %lld\n",
                               static_cast<long long>(state.inputOffset + messageStart),
                               static_cast<long long>(state.inputOffset - 4));
    }
    copyStringField(state);
}

void copyFrame(RewriteState &state) {
    // The whole message is looked at before anything changes, so a frame cut off by the end of
    // its block changes nothing: no counter, no delta frame number.
    const std::int32_t headerBytes = svcFrameHeaderBytes(state.protocolVersion);
    const auto header = state.in.window(headerBytes);
    const std::int32_t length =
        header.empty() ? headerBytes : headerBytes + header[static_cast<std::size_t>(headerBytes) - 1];
    if (header.empty() || state.in.remaining() < length) {
        state.in.bytes(length); // fails the cursor: the walk keeps the rest of the block as it stands
        return;
    }
    const std::int32_t messageStart = state.in.readIndex();
    const auto serverFrame = static_cast<std::int32_t>(littleEndian32(header.data() + 1));
    const auto deltaFrame = static_cast<std::int32_t>(littleEndian32(header.data() + svcFrameDeltaFrameAt));

    state.block.frameStart = messageStart;
    state.block.blockHasFrame = true;
    ++state.tally.framesWalked;
    if (state.block.frameCount < framesComparedMost) state.block.frameStarts[state.block.frameCount] = messageStart;
    ++state.block.frameCount;
    advanceFrameCounters(state);
    state.lastServerFrame = serverFrame;
    // The first frame after a frozen stretch resumes from the frame before it; and no frame
    // deltas from one that its level's file does not hold. An uncompressed frame (0 or less)
    // needs none and keeps its number. The change is made in the input block, so that the
    // slow-motion repeats carry it.
    std::int32_t delta = deltaFrame;
    if (state.block.patchDeltaFrame && deltaFrame > 0) delta = state.freeze.frozenFromFrame;
    delta = state.frames.usableDelta(delta);
    if (delta != deltaFrame) state.patchInputLong(messageStart + svcFrameDeltaFrameAt, delta);
    state.frames.noteWalked(serverFrame);
    if (state.settings.slowMotionRepeats > 0) state.entities.beginFrame(serverFrame, delta, deltaFrame);
    copyRun(state, length);
}
