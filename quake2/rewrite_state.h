// The record of one Quake II rewriting run: the input and output block buffers with their
// cursors, the level file, the map name, and the flags and counters of the block loop and the
// effects, grouped by how long they live.
#pragma once

#include "common/level_file.h"
#include "common/settings.h"
#include "quake2/block_cursor.h"
#include "quake2/protocol.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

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

// The current block's frame part, which the slow-motion repeats copy; starts afresh every block.
struct BlockFrame {
    bool blockHasFrame = false;
    std::int32_t frameStart = 0;  // input block index of the svc_frame command byte
    std::int32_t entitiesEnd = 0; // input block index of the svc_packetentities' last byte; 0: none
    bool patchDeltaFrame = false; // this block ends a frozen stretch: its frames resume from before it

    void resetForBlock() {
        blockHasFrame = false;
        entitiesEnd = 0;
    }
};

// More than ten blocks in a row of one length: the game stood frozen. Lives for the whole run.
struct FreezeDetector {
    std::int32_t previousBlockLength = 0;
    std::int32_t sameLengthRun = 0; // blocks of previousBlockLength in a row, not counting the first
    bool frozen = false;
    std::int32_t frozenFromFrame = 0; // server frame of the last svc_frame before the stretch
};

// The game stood paused; a level change does not end a pause.
struct PauseState {
    bool paused = false;
    std::int32_t pauseFrames = 0; // svc_frame messages since the last short pause layout
};

// Level time and the level clock of "-t"; starts afresh with every svc_serverdata.
struct LevelClock {
    std::int32_t levelFrames = 0;      // svc_frame messages of the level walked while not paused
    std::int32_t clockDelayFrames = 0; // svc_frame messages since the level began or a long pause layout
    bool clockVisible = false;
    bool clockDone = false;
    bool layoutStatPending = true; // the layouts stat still has to be switched on in this level

    void resetForLevel() { *this = LevelClock{}; }
};

struct RewriteState {
    explicit RewriteState(const Settings &runSettings);

    Settings settings; // "-t" and "-s<n>" are read by the effects and the player state

    // The input block holds the current block's data; the output block its rewritten copy
    // behind a 4-byte length field. Neither is cleared: only the bytes a block brings are read.
    std::array<std::uint8_t, inputBlockCapacity> inputBlock;
    std::array<std::uint8_t, 4 + outputBlockDataCapacity> outputBlock;
    BlockReader in;  // walks inputBlock; its readIndex is the walk position
    BlockWriter out; // fills outputBlock; its writeIndex counts the length field

    Console console; // the lines of the run that the level file reports
    LevelFile levelFile;       // the current level's scratch file and the naming of finished levels
    std::string mapName;       // from the last "maps/" config string, at most 51 characters
    std::string levelFileName; // the name a finished level's file is given

    std::int32_t blockLength = 0;
    std::int64_t inputOffset = 0; // input offset of the current block's first data byte
    // -1, "no delta frame", makes a client read a frame after a frozen stretch that began
    // before any svc_frame as a whole frame.
    std::int32_t lastServerFrame = -1;
    bool firstLevel = true;
    std::int32_t protocolVersion = PROTOCOL_VERSION_OLD;
    bool captureMapName = false; // set by the first svc_serverdata: "maps/" strings name levels

    BlockFrame block;
    FreezeDetector freeze;
    PauseState pause;
    LevelClock clock;

    // Starts the walk of a block of blockLength bytes already in inputBlock.
    void beginBlock(std::int32_t length);

    // Restarts the output block, empty, for the bytes from the walk position on.
    void restartOutputBlock() { out.reset(outputBlock.data(), static_cast<std::int32_t>(outputBlock.size())); }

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
    state.out.write(run);
    return run;
}

// Copies a string field, its zero byte included, and returns it (zero byte included).
inline std::span<const std::uint8_t> copyStringField(RewriteState &state) {
    const auto text = state.in.stringField();
    state.out.write(text);
    return text;
}
