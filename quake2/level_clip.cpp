// "-c": which blocks of a level a clip holds, and the first blocks of a clip that starts after
// the level's first frame: the level's svc_serverdata, the config strings as the client holds
// them at the start, the setup's baselines and stuff text, the inventory and layout shown, a
// whole first frame, and the frames after it that delta from before the start coded anew.
#include "quake2/level_clip.h"

#include "common/text.h"
#include "quake2/frame_coder.h"
#include "quake2/player_state.h"
#include "quake2/protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace {

// Level frames are ten a second; a time given as a fraction that stands for a whole frame counts
// as that frame.
constexpr double frameTolerance = 1e-6;

// svc_configstring: [short index] [string]
constexpr std::size_t configStringHeaderBytes = 3;

using Bytes = std::vector<std::uint8_t>;

void writeBlockBytes(RewriteState &state, const std::uint8_t *bytes, std::size_t count) {
    state.levelFile.write(bytes, count);
    state.levelFile.noteBlockEnd(state.levelFile.bytesWritten());
    ++state.tally.blocksWritten;
}

// Messages gathered into blocks within the client's limit, in their order, each block written
// once the next message does not fit beside it.
class ClipBlocks {
  public:
    explicit ClipBlocks(RewriteState &state) : state_(state) { block_.assign(4, 0); }

    void add(std::span<const std::uint8_t> message) {
        if (message.empty()) return;
        if (dataBytes() + message.size() > static_cast<std::size_t>(clientBlockLimit)) flush();
        block_.insert(block_.end(), message.begin(), message.end());
    }

    // The frame coded against reference, or whole with reference nullptr: beside the messages
    // before it when it fits, else in blocks of its own as the frame coder splits it.
    void addFrame(const ClientState &client, const ClientFrame &frame, const ClientFrame *reference,
                  std::span<const std::uint8_t> recorded) {
        std::vector<std::uint8_t> room(4 + static_cast<std::size_t>(clientBlockLimit));
        BlockWriter out;
        out.reset(room.data(), static_cast<std::int32_t>(room.size()));
        out.write(std::span<const std::uint8_t>(block_).subspan(4));
        if (writeFrame(out, clientBlockLimit, client, frame, reference)) {
            block_.assign(room.begin(), room.begin() + out.writeIndex());
            return;
        }
        flush();
        const auto blocks = codeFrameBlocks(client, frame, reference, clientBlockLimit);
        if (blocks.empty()) {
            add(recorded); // a frame the coder cannot split goes as the level file has it
            return;
        }
        for (const auto &coded : blocks) writeBlockBytes(state_, coded.data(), coded.size());
    }

    void flush() {
        if (dataBytes() == 0) return;
        storeLittleEndian32(block_.data(), static_cast<std::uint32_t>(dataBytes()));
        writeBlockBytes(state_, block_.data(), block_.size());
        block_.resize(4);
    }

  private:
    std::size_t dataBytes() const { return block_.size() - 4; }

    RewriteState &state_;
    Bytes block_;
};

// A message of the walked block, as the level file has it.
struct Piece {
    Bytes bytes;
    bool coded = false;    // the frame is coded anew from the client's state
    bool whole = false;    // coded without a reference
    ClientFrame frame;     // coded: the frame as the client of the level file holds it
    ClientFrame reference; // coded, not whole: the frame it deltas from
    bool hasReference = false;
};

Piece asRecorded(Bytes bytes) {
    Piece piece;
    piece.bytes = std::move(bytes);
    return piece;
}

// The config string messages of every slot that is not empty, as the array holds it.
void addConfigStrings(ClipBlocks &blocks, const std::vector<char> &strings) {
    for (std::int32_t index = 0; index < MAX_CONFIGSTRINGS; ++index) {
        const auto first = strings.begin() + static_cast<std::ptrdiff_t>(index) * MAX_QPATH;
        const auto end = std::find(first, strings.end(), '\0');
        if (end == first) continue;
        Bytes message(configStringHeaderBytes);
        message[0] = svc_configstring;
        message[1] = static_cast<std::uint8_t>(index & 0xff);
        message[2] = static_cast<std::uint8_t>(index >> 8);
        message.insert(message.end(), first, end);
        message.push_back(0);
        blocks.add(message);
    }
}

// The slow-motion repeats of the block's last frame, alone in their block: the frame as the clip
// codes it, or its frame part as the level file has it; or, when the client no longer holds the
// frame that one deltas from or the frame needs more than one block, the frame as a delta from
// itself with nothing changed. They wait, as a level file's repeats do, for the next block's
// walk to begin, and are as many as keep the next frame's delta frame within the client's reach
// (effects: writeHeldRepeats); the frame's entities as written are counted first, a frame coded
// anew holding the client's whole frame.
void holdClipRepeats(RewriteState &state, const ClientState &client, const Piece &lastFrame) {
    const std::int32_t repeats = state.settings.slowMotionRepeats;
    if (repeats < 1) return;
    if (lastFrame.coded) state.entities.frameHolds(lastFrame.frame.entities);
    state.entities.frameWritten();
    std::vector<std::uint8_t> room(4 + static_cast<std::size_t>(clientBlockLimit));
    BlockWriter out;
    out.reset(room.data(), static_cast<std::int32_t>(room.size()));
    const bool asCoded = lastFrame.coded ? writeFrame(out, clientBlockLimit, client, lastFrame.frame,
                                                      lastFrame.whole ? nullptr : &lastFrame.reference)
                                         : writeFramePart(out, state, state.framePart());
    const Bytes written(room.begin() + 4, room.begin() + out.writeIndex());
    // A frame that takes more than one block (one coded whole with many entities) is repeated as
    // the frame from itself, made from its part as recorded, as is one whose delta frame's slot
    // holds another.
    if (!asCoded || !repeatHolds(state.frames, written)) {
        out.rewind(4);
        if (!writeUnchangedFrame(out, asCoded ? written : lastFrame.bytes, state.protocolVersion)) return;
    }
    out.setLengthField(out.writeIndex() - 4);
    room.resize(static_cast<std::size_t>(out.writeIndex()));
    HeldRepeats &held = state.heldRepeats;
    held.block = std::move(room);
    held.deltaFrame = static_cast<std::int32_t>(littleEndian32(held.block.data() + 4 + svcFrameDeltaFrameAt));
    held.own = false;
    held.wanted = repeats;
}

} // namespace

std::int64_t clipFirstFrame(const Settings &settings) {
    return static_cast<std::int64_t>(std::ceil(settings.clipFrom * framesPerSecond - frameTolerance));
}

std::int64_t clipLastFrame(const Settings &settings) {
    if (settings.clipTo < 0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::floor(settings.clipTo * framesPerSecond + frameTolerance));
}

bool levelEndsBeforeClip(const RewriteState &state) {
    return clipStartsLater(state.settings) && state.clock.levelFrames > 0 &&
           blockLevelFrame(state) < clipFirstFrame(state.settings);
}

namespace {

// The walked block's output, message by message: where each message begins in the output block,
// the last entry the end of the walk's output; a clock layout behind it is one more message.
struct BlockMessages {
    Bytes bytes; // the output block, length field included
    std::vector<std::int32_t> starts;
    std::int32_t walkEnd = 0;

    explicit BlockMessages(const RewriteState &state)
        : bytes(state.out.data(), state.out.data() + state.out.writeIndex()), starts(state.block.messageStarts) {
        if (starts.empty()) starts.push_back(4);
        walkEnd = starts.back();
        if (walkEnd < state.out.writeIndex()) starts.push_back(state.out.writeIndex()); // the clock layout
    }

    Bytes span(std::int32_t from, std::int32_t to) const { return Bytes(bytes.begin() + from, bytes.begin() + to); }
};

// What the clip keeps of a message the level file holds: the client's state follows it, and the
// setup, the inventory and the layout a clip that starts later begins with are taken from it.
void keepForClip(LevelClip &clip, BlockReader &reader, const BlockMessages &messages, std::int32_t from,
                 std::int32_t to, bool setupBlock) {
    reader.restartAt(from - 4);
    noteMessage(*clip.client, reader);
    const std::uint8_t command = messages.bytes[static_cast<std::size_t>(from)];
    if (command == svc_serverdata) {
        clip.serverData = messages.span(from, to);
        clip.setupMessages.clear();
        clip.inventory.clear();
        clip.layout.clear();
    } else if (setupBlock && (command == svc_spawnbaseline || command == svc_stufftext)) {
        clip.setupMessages.push_back(messages.span(from, to));
    } else if (command == svc_inventory) {
        clip.inventory = messages.span(from, to);
    } else if (command == svc_layout && from < messages.walkEnd) {
        clip.layout = messages.span(from, to);
    }
}

// The block's messages cut into the pieces the clip writes: a frame (svc_frame through its
// svc_packetentities) is one piece, coded anew where the clip needs it; every other message is
// one piece as the level file has it.
struct ClipPieces {
    std::vector<Piece> pieces;
    bool anyCoded = false;
    bool startsHere = false; // the clip's first frame is in this block
    bool layoutsOn = false;  // at the clip's first frame
};

// The frame piece that ends at a walked svc_packetentities: at the clip's start, its first frame
// the client of the level file could build, coded whole; later, a frame whose delta frame lies
// before the start, coded anew against the frame before it in the clip; else as recorded. False
// when the clip has not started and the client could not build this frame.
bool addFramePiece(RewriteState &state, LevelClip &clip, ClipPieces &cut, Bytes recorded) {
    const ClientFrame &frame = clip.client->frame;
    Piece piece = asRecorded(std::move(recorded));
    if (!state.clock.clipStarted) {
        if (!frame.valid) return false;
        state.clock.clipStarted = true;
        cut.startsHere = true;
        clip.firstServerFrame = frame.serverFrame;
        cut.layoutsOn = frame.playerState.stats[STAT_LAYOUTS] != 0;
        piece.coded = piece.whole = true;
        piece.frame = frame;
    } else if (frame.valid && frame.deltaFrame > 0 && frame.deltaFrame < clip.firstServerFrame) {
        piece.coded = true;
        piece.frame = frame;
        if (const ClientFrame *reference = heldFrame(*clip.client, clip.lastServerFrame)) {
            piece.reference = *reference;
            piece.hasReference = true;
        } else {
            piece.whole = true;
        }
    }
    cut.anyCoded = cut.anyCoded || piece.coded;
    clip.lastServerFrame = frame.serverFrame;
    cut.pieces.push_back(std::move(piece));
    return true;
}

ClipPieces cutIntoPieces(RewriteState &state, LevelClip &clip, const BlockMessages &messages, bool written, bool inClip,
                         bool setupBlock) {
    ClipPieces cut;
    BlockReader reader;
    Bytes data(messages.bytes.begin() + 4, messages.bytes.end());
    reader.reset(data.data(), static_cast<std::int32_t>(data.size()));
    std::int32_t frameFrom = -1; // of the svc_frame whose svc_playerinfo and svc_packetentities follow
    const std::vector<std::int32_t> &starts = messages.starts;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const std::int32_t from = starts[i];
        const std::int32_t to = starts[i + 1];
        if (from >= to) continue; // a message left out
        const std::uint8_t command = messages.bytes[static_cast<std::size_t>(from)];
        const bool walked = from < messages.walkEnd;
        if (written) keepForClip(clip, reader, messages, from, to, setupBlock);
        if (!inClip) continue;
        if (command == svc_frame && walked) {
            if (frameFrom >= 0) cut.pieces.push_back(asRecorded(messages.span(frameFrom, from)));
            frameFrom = from;
        } else if (frameFrom >= 0 && command == svc_playerinfo) {
            // it goes with its frame's piece
        } else if (frameFrom >= 0 && command == svc_packetentities) {
            addFramePiece(state, clip, cut, messages.span(frameFrom, to));
            frameFrom = -1;
        } else {
            if (frameFrom >= 0) cut.pieces.push_back(asRecorded(messages.span(frameFrom, from)));
            frameFrom = -1;
            cut.pieces.push_back(asRecorded(messages.span(from, to)));
        }
    }
    if (frameFrom >= 0) cut.pieces.push_back(asRecorded(messages.span(frameFrom, state.out.writeIndex())));
    return cut;
}

// Writes the pieces in blocks within the client's limit, behind the state a clip that starts
// here begins with (strings: the config strings as they stood before the block), and the
// slow-motion repeats of the block's last frame.
void writePieces(RewriteState &state, LevelClip &clip, const ClipPieces &cut, const std::vector<char> &strings) {
    ClipBlocks blocks(state);
    if (cut.startsHere) {
        blocks.add(clip.serverData);
        addConfigStrings(blocks, strings);
        for (const Bytes &message : clip.setupMessages) blocks.add(message);
        blocks.add(clip.inventory);
        if (cut.layoutsOn) blocks.add(clip.layout);
    }
    const Piece *lastFrame = nullptr;
    for (const Piece &piece : cut.pieces) {
        if (!piece.coded) {
            blocks.add(piece.bytes);
            if (!piece.bytes.empty() && piece.bytes[0] == svc_frame) lastFrame = &piece;
            continue;
        }
        blocks.addFrame(*clip.client, piece.frame, piece.whole ? nullptr : &piece.reference, piece.bytes);
        lastFrame = &piece;
    }
    blocks.flush();
    if (lastFrame == nullptr) return;
    ++state.tally.framesWritten;
    holdClipRepeats(state, *clip.client, *lastFrame);
}

} // namespace

bool writeClipBlock(RewriteState &state, LevelClip &clip, bool written, bool inClip, bool setupBlock) {
    const bool startedBefore = state.clock.clipStarted;
    const BlockMessages messages(state);
    // The config strings as they stand before this block, for a clip that starts in it.
    std::vector<char> strings;
    if (inClip && !startedBefore) strings.assign(clip.client->configStrings.begin(), clip.client->configStrings.end());
    const ClipPieces cut = cutIntoPieces(state, clip, messages, written, inClip, setupBlock);
    if (!inClip) return true;
    if (!state.clock.clipStarted) return true; // no frame here the clip could start with
    if (startedBefore && !cut.anyCoded) return false;
    writePieces(state, clip, cut, strings);
    return true;
}
