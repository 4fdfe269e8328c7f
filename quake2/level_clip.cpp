// "-c": which blocks of a level a clip holds, and the first blocks of a clip that starts after
// the level's first frame: the level's svc_serverdata, the config strings as the client holds
// them at the start, the setup's baselines and stuff text, the inventory and layout shown, a
// whole first frame, and the frames after it that delta from before the start coded anew.
#include "quake2/level_clip.h"

#include "common/text.h"
#include "quake2/frame_coder.h"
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
// frame that one deltas from, the frame as a delta from itself with nothing changed.
void writeClipRepeats(RewriteState &state, const ClientState &client, const Piece &lastFrame) {
    const std::int32_t repeats = state.settings.slowMotionRepeats;
    if (repeats < 1) return;
    std::vector<std::uint8_t> room(4 + static_cast<std::size_t>(clientBlockLimit));
    BlockWriter out;
    out.reset(room.data(), static_cast<std::int32_t>(room.size()));
    if (lastFrame.coded) {
        if (!writeFrame(out, clientBlockLimit, client, lastFrame.frame,
                        lastFrame.whole ? nullptr : &lastFrame.reference))
            return;
    } else {
        const BlockFrame &block = state.block;
        const auto frame = state.in.slice(block.frameStart, block.entitiesEnd - block.frameStart + 1);
        if (block.entitiesEnd <= block.frameStart || frame.empty()) return;
        out.write(frame);
    }
    const Bytes written(room.begin() + 4, room.begin() + out.writeIndex());
    if (!repeatHolds(state.frames, written)) {
        out.rewind(4);
        if (!writeUnchangedFrame(out, written, state.protocolVersion)) return;
    }
    out.setLengthField(out.writeIndex() - 4);
    for (std::int32_t i = 0; i < repeats; ++i)
        writeBlockBytes(state, room.data(), static_cast<std::size_t>(out.writeIndex()));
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

bool writeClipBlock(RewriteState &state, LevelClip &clip, bool written, bool inClip, bool setupBlock) {
    ClientState &client = *clip.client;
    const bool startedBefore = state.clock.clipStarted;
    const Bytes bytes(state.out.data(), state.out.data() + state.out.writeIndex());
    std::vector<std::int32_t> starts = state.block.messageStarts;
    if (starts.empty()) starts.push_back(4);
    const std::int32_t walkEnd = starts.back();
    if (walkEnd < state.out.writeIndex()) starts.push_back(state.out.writeIndex()); // the clock layout

    // The config strings as they stand before this block, for a clip that starts in it.
    std::vector<char> strings;
    if (inClip && !startedBefore) strings.assign(client.configStrings.begin(), client.configStrings.end());

    BlockReader reader;
    Bytes data(bytes.begin() + 4, bytes.end());
    reader.reset(data.data(), static_cast<std::int32_t>(data.size()));
    std::vector<Piece> pieces;
    bool anyCoded = false;
    bool startsHere = false;
    bool layoutsOn = false;
    std::int32_t frameFrom = -1; // of the svc_frame whose svc_playerinfo and svc_packetentities follow
    const auto span = [&bytes](std::int32_t from, std::int32_t to) {
        return Bytes(bytes.begin() + from, bytes.begin() + to);
    };
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const std::int32_t from = starts[i];
        const std::int32_t to = starts[i + 1];
        if (from >= to) continue; // a message left out
        const std::uint8_t command = bytes[static_cast<std::size_t>(from)];
        const bool walked = from < walkEnd;
        if (written) {
            reader.restartAt(from - 4);
            noteMessage(client, reader);
            if (command == svc_serverdata) {
                clip.serverData = span(from, to);
                clip.setupMessages.clear();
                clip.inventory.clear();
                clip.layout.clear();
            } else if (setupBlock && (command == svc_spawnbaseline || command == svc_stufftext)) {
                clip.setupMessages.push_back(span(from, to));
            } else if (command == svc_inventory) {
                clip.inventory = span(from, to);
            } else if (command == svc_layout && walked) {
                clip.layout = span(from, to);
            }
        }
        if (!inClip) continue;
        if (command == svc_frame && walked) {
            if (frameFrom >= 0) pieces.push_back(asRecorded(span(frameFrom, from)));
            frameFrom = from;
            continue;
        }
        if (frameFrom >= 0 && command == svc_playerinfo) continue;
        if (frameFrom >= 0 && command == svc_packetentities) {
            const ClientFrame &frame = client.frame;
            Piece piece = asRecorded(span(frameFrom, to));
            frameFrom = -1;
            if (!state.clock.clipStarted) {
                // The clip starts at its first frame the client of the level file could build.
                if (!frame.valid) continue;
                state.clock.clipStarted = true;
                startsHere = true;
                clip.firstServerFrame = frame.serverFrame;
                layoutsOn = frame.playerState.stats[STAT_LAYOUTS] != 0;
                piece.coded = piece.whole = true;
                piece.frame = frame;
            } else if (frame.valid && frame.deltaFrame > 0 && frame.deltaFrame < clip.firstServerFrame) {
                piece.coded = true;
                piece.frame = frame;
                if (const ClientFrame *reference = heldFrame(client, clip.lastServerFrame)) {
                    piece.reference = *reference;
                    piece.hasReference = true;
                } else {
                    piece.whole = true;
                }
            }
            anyCoded = anyCoded || piece.coded;
            clip.lastServerFrame = frame.serverFrame;
            pieces.push_back(std::move(piece));
            continue;
        }
        if (frameFrom >= 0) {
            pieces.push_back(asRecorded(span(frameFrom, from)));
            frameFrom = -1;
        }
        pieces.push_back(asRecorded(span(from, to)));
    }
    if (frameFrom >= 0) pieces.push_back(asRecorded(span(frameFrom, state.out.writeIndex())));

    if (!inClip) return true;
    if (!state.clock.clipStarted) return true; // no frame here the clip could start with
    if (startedBefore && !anyCoded) return false;

    ClipBlocks blocks(state);
    if (startsHere) {
        blocks.add(clip.serverData);
        addConfigStrings(blocks, strings);
        for (const Bytes &message : clip.setupMessages) blocks.add(message);
        blocks.add(clip.inventory);
        if (layoutsOn) blocks.add(clip.layout);
    }
    const Piece *lastFrame = nullptr;
    for (const Piece &piece : pieces) {
        if (!piece.coded) {
            blocks.add(piece.bytes);
            if (!piece.bytes.empty() && piece.bytes[0] == svc_frame) lastFrame = &piece;
            continue;
        }
        blocks.addFrame(client, piece.frame, piece.whole ? nullptr : &piece.reference, piece.bytes);
        lastFrame = &piece;
    }
    blocks.flush();
    if (lastFrame == nullptr) return true;
    ++state.tally.framesWritten;
    writeClipRepeats(state, client, *lastFrame);
    return true;
}
