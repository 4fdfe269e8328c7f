// A Quake II demo reader for the tests, written apart from the rewriter: it cuts a recording into
// its blocks and every block into its server messages, and tells where it first stops making sense.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q2read {

using Bytes = std::vector<std::uint8_t>;

struct Message {
    std::uint8_t command = 0;
    std::size_t offset = 0; // of the command byte, within the block's data
    std::size_t length = 0; // command byte included
    // svc_frame
    std::int32_t serverFrame = 0;
    std::int32_t deltaFrame = 0;
    // svc_serverdata: protocol version and flag byte; the level title goes to text
    std::int32_t protocol = 0;
    std::uint8_t flag = 0;
    // svc_layout, svc_stufftext, svc_configstring, svc_print, svc_centerprint, svc_serverdata
    std::string text;
    // svc_configstring
    std::int16_t index = 0;
    // svc_playerinfo: the stat mask and the value of the layouts stat, -1 when it is not sent
    std::uint32_t statMask = 0;
    std::int32_t layoutsStat = -1;
};

struct Block {
    std::int64_t fileOffset = 0; // of the block's length field
    std::int32_t length = 0;     // as the length field says; below zero for an end marker
    Bytes data;
    std::vector<Message> messages;

    // The first message with this command byte, or nullptr.
    const Message *find(std::uint8_t command) const;
    std::size_t count(std::uint8_t command) const;
};

struct Demo {
    std::vector<Block> blocks;   // the end marker that ends a level file is none of them
    bool endsWithMarker = false; // the file's last four bytes are the end marker
    std::string error;           // empty when the whole file was read cleanly

    bool ok() const { return error.empty(); }
    // Every message with this command byte, in file order.
    std::vector<Message> all(std::uint8_t command) const;
    std::size_t longestBlock() const;
};

struct ReadOptions {
    // A level file ends with the end marker (length -1) as its last four bytes, as the game's
    // own recordings do, and holds no other length below zero: its absence is an error. Off for
    // a recording, which may end without one.
    bool levelFile = true;
    // Lengths below zero (the end marker -1) pass as blocks without data wherever they stand; a
    // recording may hold them anywhere.
    bool acceptEndMarkers = false;
    // The svc_frame layout before any svc_serverdata: version 26 has no byte after the delta frame.
    std::int32_t protocol = 26;
    // Only the block framing is checked; no message is read.
    bool framingOnly = false;
};

// Reads a whole recording. On the first problem the error is set and reading stops; the blocks
// read before it are kept.
Demo readDemo(const Bytes &file, const ReadOptions &options = {});

// The first frame that a client playing the demo could not build, as "frame N deltas from M"
// with the reason, or an empty string. A client holds the frames it received since the last
// svc_serverdata, one for each frame number modulo 16 (a frame received again, as slow motion
// repeats do, takes its own place); a frame with a delta frame number above 0 needs that frame.
std::string firstUnusableDelta(const Demo &demo);

// The message's name, as the protocol calls it ("svc_frame"), or "command N".
std::string commandName(std::uint8_t command);

} // namespace q2read
