// The record of one Quake II rewriting run: the input and output block buffers with their
// cursors, the map and file names, and the flags and counters of the block loop and the effects.
#pragma once

#include "app/level_files.h"
#include "quake2/block_cursor.h"
#include "quake2/protocol.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The largest block whose messages are walked. Quake II servers send at most 1400 bytes a
// block; longer blocks are still walked, up to this size, and copied unchanged beyond it.
inline constexpr std::int32_t inputBlockCapacity = 65536;
// Room for the input block's data, the two layouts stat bytes and the 34-byte clock layout.
inline constexpr std::int32_t outputBlockDataCapacity = inputBlockCapacity + 64;
// A Quake II client refuses a demo block with more data than this and stops playback there.
inline constexpr std::int32_t clientBlockLimit = 1400;
// The longest map name kept; longer names are cut.
inline constexpr std::size_t mapNameCapacity = 51;

// A level's scratch file, written through one buffer so that a block costs no system call.
// A write that fails ends the writing of this file; close() tells whether all of it arrived.
class LevelFileWriter {
  public:
    explicit LevelFileWriter(std::FILE *file);
    ~LevelFileWriter();
    LevelFileWriter(const LevelFileWriter &) = delete;
    LevelFileWriter &operator=(const LevelFileWriter &) = delete;

    static std::unique_ptr<LevelFileWriter> create(const std::string &name);
    void write(const std::uint8_t *bytes, std::size_t count);
    bool close();

  private:
    void flush();

    std::FILE *file_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

struct RewriteState {
    // The input block holds the current block's data; the output block its rewritten copy
    // behind a 4-byte length field. Neither is cleared: only the bytes a block brings are read.
    std::array<std::uint8_t, inputBlockCapacity> inputBlock;
    std::array<std::uint8_t, 4 + outputBlockDataCapacity> outputBlock;
    BlockReader in;  // walks inputBlock; its readIndex is the walk position
    BlockWriter out; // fills outputBlock; its writeIndex counts the length field

    std::string mapName;       // from the last "maps/" config string, at most 51 characters
    std::string levelFileName; // the name a finished level's file is given

    std::unique_ptr<LevelFileWriter> outputFile; // the current level's scratch file
    ScratchFile scratch;
    bool levelLost = false; // a level's file could not be created, written or named

    std::int32_t blockLength = 0;
    std::int64_t inputOffset = 0; // input offset of the current block's first data byte
    std::int32_t previousBlockLength = 0;
    std::int32_t sameLengthRun = 0;
    bool frozen = false;
    std::int32_t frozenFromFrame = 0;
    bool patchDeltaFrame = false;
    // -1, "no delta frame", makes a client read a frame after a frozen stretch that began
    // before any svc_frame as a whole frame.
    std::int32_t lastServerFrame = -1;
    bool firstLevel = true;
    std::int32_t protocolVersion = PROTOCOL_VERSION_OLD;
    bool captureMapName = false;
    bool blockHasFrame = false;
    std::int32_t frameStart = 0;
    std::int32_t entitiesEnd = 0;
    bool paused = false;
    std::int32_t pauseFrames = 0;
    std::int32_t levelFrames = 0;
    std::int32_t clockDelayFrames = 0;
    bool clockVisible = false;
    bool clockDone = false;
    std::int32_t layoutStatPending = 1;

    // Starts the walk of a block of blockLength bytes already in inputBlock.
    void beginBlock(std::int32_t length);

    // The most data bytes this block's output may hold: a block that a client accepts stays
    // acceptable, so additions never take it past the client's limit.
    std::int32_t outputLimit() const {
        return blockLength <= clientBlockLimit ? clientBlockLimit : outputBlockDataCapacity;
    }
};
