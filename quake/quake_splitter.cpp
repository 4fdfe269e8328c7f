// Locates Quake levels by their greeting, "\x02\nVERSION ..." from original servers or
// "\x02\nFITZQUAKE ..." from servers of the FitzQuake family, and writes each level's bytes while
// the scan goes, so that the input is read once.
#include "quake/quake_splitter.h"

#include "common/interruption.h"
#include "common/list_text.h"
#include "common/text.h"
#include "quake/quake_clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace {

using namespace quake;

// The longest part of a greeting the scan reads before it decides: "\x08\x02\nFITZQUAKE".
constexpr std::int64_t greetingMatchBytes = 12;
// A level's first bytes, from which its names are read.
constexpr std::size_t copyBufferBytes = 100000;
// The input is read in pieces of this size; a piece longer than the level file's 64 KiB buffer
// reaches the file without being copied into it.
constexpr std::size_t readBytes = 100000;
// A map name is cut so that its numbered file name still fits a file system's name limit.
constexpr std::size_t quakeMapNameCapacity = 240;
// svc_serverinfo: the command byte and the protocol number, then maxclients and gametype.
constexpr std::size_t serverInfoProtocolEnd = 5;
constexpr std::size_t serverInfoTitleStart = 7;
constexpr std::size_t protocolFlagsBytes = 4;

constexpr const char *noLevelLine =
    "No level found: the recording holds no level greeting (\"VERSION ... SERVER\" or \"FITZQUAKE ... SERVER\"); "
    "recordings of engines that print none are not supported yet.\n";

// The greeting scan looks at every byte of the recording: where the system can pick a function's
// version when the program starts, it is also built for vectors twice as wide, and the processor
// that has them uses that one.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define MAPCARVE_WIDER_VECTORS_TOO __attribute__((target_clones("avx2", "default")))
#else
#define MAPCARVE_WIDER_VECTORS_TOO
#endif

// The index of the first "\x08\x02\n" from `from` that lies wholly in the first `filled` bytes;
// when there is none, the index from which such an opening could still run past them.
MAPCARVE_WIDER_VECTORS_TOO std::size_t findOpeningIn(const std::uint8_t *b, std::size_t from, std::size_t filled) {
    std::size_t k = from;
    // A stretch is first looked at in one pass that the compiler does in vectors, for the pair
    // "\x08\x02", which is rare; only a stretch that holds one is looked at byte by byte. A byte
    // and the one behind it are the pair where both differences from it are 0, so the least of
    // their ORs over the stretch says whether the stretch holds one.
    constexpr std::size_t stretch = 512;
    for (; k + stretch + 2 <= filled; k += stretch) {
        std::uint8_t least = 0xFF;
        for (std::size_t i = k; i < k + stretch; ++i)
            least = std::min(least, static_cast<std::uint8_t>((b[i] ^ svc_print) | (b[i + 1] ^ 0x02)));
        if (least != 0) continue;
        for (std::size_t i = k; i < k + stretch; ++i)
            if (b[i] == svc_print && b[i + 1] == 0x02 && b[i + 2] == 0x0A) return i;
    }
    for (; k + 2 < filled; ++k)
        if (b[k] == svc_print && b[k + 1] == 0x02 && b[k + 2] == 0x0A) return k;
    return std::max(from, k);
}

// The input read once, through one buffer, for the greeting scan, and handed on to the level
// files as the scan goes. A byte is handed on once the scan has passed it and no later greeting
// can claim it: a greeting's level begins at its block header, 16 bytes before its svc_print
// byte, so a refill keeps the bytes from 16 before the svc_print byte being matched (between
// matches, from 16 before the scan's position) and hands on those before them.
class GreetingStream {
  public:
    // Takes the bytes handed on; false when no more are wanted, which ends the input.
    using Take = std::function<bool(std::span<const std::uint8_t>)>;

    // An empty `take` lets the bytes go.
    GreetingStream(RecordingInput &input, Take take)
        : input_(input), take_(std::move(take)), buffer_(heldBytesMost + readBytes) {}

    // The next byte, or -1 at the end of the input.
    int next() {
        if (next_ == filled_ && !refill()) return -1;
        return buffer_[next_++];
    }

    // Passes over the bytes up to and including the next svc_print byte the scan must examine,
    // the first byte of a possible greeting; false at the end of the input. The scan stands where
    // it looks for an svc_print byte afresh.
    bool skipToPossibleGreeting() {
        matching_ = -1;
        for (;;) {
            if (next_ == filled_ && !refill()) return false;
            next_ = passOverPoint();
            const void *found = std::memchr(buffer_.data() + next_, svc_print, filled_ - next_);
            if (found == nullptr) {
                next_ = filled_;
                continue;
            }
            next_ = static_cast<std::size_t>(static_cast<const std::uint8_t *>(found) - buffer_.data()) + 1;
            matching_ = position() - 1;
            return true;
        }
    }

    // Bytes read so far: the offset of the next byte.
    std::int64_t position() const { return base_ + static_cast<std::int64_t>(next_); }

    // Hands on every byte before offset, which is at most the position, not handed on yet.
    void handOnUpTo(std::int64_t offset) {
        if (offset <= handedOn_) return;
        if (take_ && !take_({buffer_.data() + static_cast<std::size_t>(handedOn_ - base_),
                             static_cast<std::size_t>(offset - handedOn_)}))
            stopped_ = true;
        handedOn_ = offset;
    }

  private:
    static constexpr std::size_t heldBytesMost = blockHeaderBytes + greetingMatchBytes;
    static constexpr std::size_t noOpening = static_cast<std::size_t>(-1);
    static constexpr std::size_t passOverTries = 16;

    // How far the scan, standing at next_ where it looks for an svc_print byte afresh, can be
    // passed over at once. Every greeting opens with "\x08\x02\n": before the next such opening
    // each match the scan tries fails by its third byte, so no greeting is found there, and a
    // place looks afresh again unless the byte before it is svc_print, or the two before it are
    // svc_print and 0x02. The furthest such place up to the opening spares the scan a stop at
    // every svc_print byte on the way.
    std::size_t passOverPoint() {
        if (opening_ == noOpening || opening_ < next_) opening_ = findOpening(next_);
        const std::uint8_t *b = buffer_.data();
        // Only a few places are tried: a long run of svc_print bytes is left to the scan.
        const std::size_t lowest = opening_ > next_ + passOverTries ? opening_ - passOverTries : next_;
        for (std::size_t x = opening_; x > lowest; --x) {
            const bool inAMatch =
                b[x - 1] == svc_print || (b[x - 1] == 0x02 && x >= next_ + 2 && b[x - 2] == svc_print);
            if (!inAMatch) return x;
        }
        return next_;
    }

    std::size_t findOpening(std::size_t from) const { return findOpeningIn(buffer_.data(), from, filled_); }

    bool refill() {
        handOnUpTo((matching_ >= 0 ? matching_ : position()) - blockHeaderBytes);
        // What is kept moves to the buffer's front: at most the block header and the bytes of
        // the greeting matched so far.
        const auto kept = static_cast<std::size_t>(position() - handedOn_);
        std::memmove(buffer_.data(), buffer_.data() + static_cast<std::size_t>(handedOn_ - base_), kept);
        base_ = handedOn_;
        next_ = kept;
        opening_ = noOpening;
        filled_ = kept;
        if (stopped_) return false;
        // The input gives what it has at hand, fewer bytes than asked from a pipe too; none only
        // where the recording ends.
        const std::size_t got = input_.read(buffer_.data() + kept, readBytes);
        filled_ += got;
        return got > 0;
    }

    RecordingInput &input_;
    Take take_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t base_ = 0; // the offset of the buffer's first byte
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    std::int64_t handedOn_ = 0;       // the offset of the first byte not handed on
    std::int64_t matching_ = -1;      // the offset of the svc_print byte being matched, or -1
    bool stopped_ = false;            // the bytes handed on were refused: no more is read
    std::size_t opening_ = noOpening; // findOpening's last answer in this buffer
};

// Reads count letters into text; false when the input ends before all of them are read.
bool readLetters(GreetingStream &stream, char *text, int count) {
    for (int i = 0; i < count; ++i) {
        const int c = stream.next();
        if (c < 0) return false;
        text[i] = static_cast<char>(c);
    }
    return true;
}

bool spells(const char *text, std::string_view keyword) {
    return startsWithKeyword(std::string_view(text, keyword.size()), keyword);
}

std::string stringAt(const std::uint8_t *bytes, std::size_t count, std::size_t start, bool &complete) {
    complete = false;
    if (start >= count) return {};
    const auto *zero = static_cast<const std::uint8_t *>(std::memchr(bytes + start, 0, count - start));
    complete = zero != nullptr;
    const std::size_t end = zero != nullptr ? static_cast<std::size_t>(zero - bytes) : count;
    return std::string(reinterpret_cast<const char *>(bytes + start), end - start);
}

// The greeting scan, a plain forward scan: a byte that ends a partial match is consumed and not
// examined again as the possible start of a greeting. Prints each level found (unless the
// progress lines are not wanted, as in a list of levels) and calls levelFound with its start;
// returns at the end of the input.
template <class LevelFound>
void scanGreetings(GreetingStream &stream, Console &out, LevelFound levelFound, bool showProgress = true) {
    if (showProgress) out.progress("Locating levels...\n");
    for (;;) {
        if (!stream.skipToPossibleGreeting()) break;
        const std::int64_t start = stream.position() - 1 - blockHeaderBytes;
        int c = stream.next();
        if (c < 0) break;
        if (c != 0x02) continue;
        c = stream.next();
        if (c < 0) break;
        if (c != 0x0A) continue;
        // Seven letters: "VERSION" from original servers; "FITZQUA" asks for two more, "KE".
        char letters[7];
        if (!readLetters(stream, letters, 7)) break;
        if (!spells(letters, "VERSION")) {
            if (!spells(letters, "FITZQUA")) continue;
            if (!readLetters(stream, letters, 2)) break;
            if (!spells(letters, "KE")) continue;
        }
        if (start < 0) {
            out.print("Greeting at offset %lld lies inside the recording's first bytes, where no "
                      "level can begin; it is passed over.\n",
                      static_cast<long long>(start + blockHeaderBytes));
            continue;
        }
        if (showProgress)
            out.progress("Found level at offset: %lld %llX (hex)\n", static_cast<long long>(start),
                         static_cast<unsigned long long>(start));
        levelFound(start);
    }
}

// Reads a level's messages block by block as the chain hands them on, keeping the client's state
// of the level. A run reads up to the level's first svc_time, which tells that the level holds a
// frame; a list reads on to the level's end for its figures. A block that cannot be read there is
// damage, with a line, up to and including the level's first svc_time, the part a run reads too;
// past it, in a list, it ends the figures without a line, so that a list prints the lines a run
// prints.
class LevelMessages {
  public:
    explicit LevelMessages(bool wholeLevel) : wholeLevel_(wholeLevel) {}

    void start() {
        state_ = QuakeClientState{};
        stopped_ = false;
        damaged_ = false;
        unknownProtocol_ = 0;
    }

    // True while the next block's messages are wanted.
    bool wanted() const { return !stopped_ && (wholeLevel_ || !state_.timeRead); }

    // Room for the messages of the block at blockOffset, `length` bytes; nullptr, with the line
    // saying so, for a block longer than any client reads.
    std::uint8_t *room(std::int32_t length, std::int64_t blockOffset, Console &console) {
        if (length > readBlockBytesMost) {
            console.print("Damaged block at offset %lld: it claims %d bytes, more than a Quake client reads; the "
                          "level keeps its bytes, and its messages are read no further.\n",
                          static_cast<long long>(blockOffset), length);
            stopped_ = true;
            damaged_ = true;
            return nullptr;
        }
        if (buffer_.size() < static_cast<std::size_t>(length) + 1) buffer_.resize(static_cast<std::size_t>(length) + 1);
        return buffer_.data();
    }

    // The block at blockOffset is whole: its `length` message bytes stand in the room.
    void read(std::int32_t length, std::int64_t blockOffset, Console &console) {
        BlockReader in;
        in.reset(buffer_.data(), length);
        const bool framed = state_.timeRead; // only a list reads past the first svc_time
        QuakeBlockWalk walk =
            readQuakeMessages(in, state_, framed ? QuakeReadExtent::wholeBlock : QuakeReadExtent::untilTime);
        bool reported = !framed;
        if (walk.end == QuakeWalkEnd::clean && walk.timeRead && !framed && wholeLevel_) {
            walk = readQuakeMessages(in, state_, QuakeReadExtent::wholeBlock);
            reported = false;
        }
        if (walk.end == QuakeWalkEnd::clean) return;
        stopped_ = true;
        // A protocol the reader does not know is no damage: its messages are not read at all.
        if (walk.end == QuakeWalkEnd::unknownProtocol) unknownProtocol_ = walk.value;
        if (walk.end == QuakeWalkEnd::unknownProtocol || !reported) return;
        damaged_ = true;
        const auto block = static_cast<long long>(blockOffset);
        const auto message = static_cast<long long>(blockOffset + blockHeaderBytes + walk.index);
        if (walk.end == QuakeWalkEnd::pastEnd)
            console.print("Damaged block at offset %lld: its %s at offset %lld runs past the block's end; the level "
                          "keeps its bytes, and its messages are read no further.\n",
                          block, quakeMessageName(walk.commandByte), message);
        else if (walk.end == QuakeWalkEnd::unknownTempEntity)
            console.print("Damaged block at offset %lld: its svc_temp_entity at offset %lld is of type %d, which no "
                          "Quake client reads; the level keeps its bytes, and its messages are read no further.\n",
                          block, message, static_cast<int>(walk.value));
        else
            console.print("Damaged block at offset %lld: byte %d at offset %lld begins no message a Quake client "
                          "reads; the level keeps its bytes, and its messages are read no further.\n",
                          block, static_cast<int>(walk.commandByte), message);
    }

    const QuakeClientState &state() const { return state_; }
    bool damaged() const { return damaged_; }
    // The protocol number the level's serverinfo gives, one the reader does not know too; 0
    // when none was read.
    std::int32_t protocolRead() const { return state_.protocol != 0 ? state_.protocol : unknownProtocol_; }
    // Every block handed on was read without an svc_time: the level holds no frame.
    bool holdsNoFrame() const { return !stopped_ && !state_.timeRead; }

  private:
    bool wholeLevel_;
    QuakeClientState state_;
    bool stopped_ = false;
    bool damaged_ = false;
    std::int32_t unknownProtocol_ = 0;
    std::vector<std::uint8_t> buffer_; // the messages of the block being read, as they pass
};

// Follows a level's blocks by their length fields as its bytes pass, a jump per block, so that
// the end of the input tells whether the level's last block is whole, where the level's first
// whole block ends, and hands the messages of each whole block to the reader while it wants them.
class BlockChain {
  public:
    explicit BlockChain(std::int64_t offset = 0) : next_(offset), current_(offset) {}

    void start(std::int64_t offset) { *this = BlockChain(offset); }

    // The bytes from offset `at` on pass.
    void pass(std::span<const std::uint8_t> bytes, std::int64_t at, LevelMessages &messages, Console &console) {
        const std::int64_t end = at + static_cast<std::int64_t>(bytes.size());
        for (;;) {
            if (collecting_ != nullptr && !collect(bytes, at, messages, console)) return;
            if (broken_ || next_ >= end) return;
            if (lengthHeld_ == 0 && !messages.wanted() && jumpOver(bytes, at, end)) continue;
            if (lengthHeld_ == 0 && next_ + blockLengthBytes <= end) {
                // Most length fields stand whole in the piece: read where they stand.
                claimed_ = static_cast<std::int32_t>(littleEndian32(bytes.data() + (next_ - at)));
            } else {
                // The length field may stand across two pieces.
                for (; lengthHeld_ < blockLengthBytes && next_ + lengthHeld_ < end; ++lengthHeld_)
                    length_[lengthHeld_] = bytes[static_cast<std::size_t>(next_ + lengthHeld_ - at)];
                if (lengthHeld_ < blockLengthBytes) return;
                claimed_ = static_cast<std::int32_t>(littleEndian32(length_));
            }
            if (!isQuakeBlockLength(claimed_)) {
                broken_ = true;
                return;
            }
            current_ = next_;
            next_ += blockHeaderBytes + claimed_;
            lengthHeld_ = 0;
            ++blocks_;
            if (firstBlockEnd_ == 0) firstBlockEnd_ = next_;
            messagesHeld_ = 0;
            if (messages.wanted()) collecting_ = messages.room(claimed_, current_, console);
        }
    }

    // The level's blocks are all whole and end at offset: each length read was followed by all
    // its bytes, and no block runs on past the level's end.
    bool endsAt(std::int64_t offset) const { return !broken_ && lengthHeld_ == 0 && next_ == offset; }
    // The level's last block, or its length, is cut off by the end of the input at offset end;
    // the blocks before it are whole.
    bool cutOffAt(std::int64_t end) const { return !broken_ && (lengthHeld_ > 0 || next_ > end); }

    std::int64_t firstBlockEnd() const { return firstBlockEnd_; }
    // Blocks whose length was read, the last one cut off or not.
    std::int64_t blocks() const { return blocks_; }

    // At the end of the input, at offset end: the line about a last block that is not whole, or
    // about a length no block can have; false when the blocks end with the input. A level that
    // is not kept (it holds no frame) keeps no bytes, and its line says none.
    bool reportDamage(std::int64_t end, Console &console, bool levelKept) const {
        if (broken_) {
            console.print("Damaged block at offset %lld: it claims %d bytes, which no block can hold; the "
                          "level keeps the bytes from there.\n",
                          static_cast<long long>(next_), claimed_);
            return true;
        }
        if (lengthHeld_ > 0) {
            if (levelKept)
                console.print("Damaged block at offset %lld: the recording ends inside its length; the level "
                              "keeps its last %s.\n",
                              static_cast<long long>(next_),
                              lengthHeld_ == 1 ? "byte"
                                               : formattedText("%d bytes", static_cast<int>(lengthHeld_)).c_str());
            else
                console.print("Damaged block at offset %lld: the recording ends inside its length.\n",
                              static_cast<long long>(next_));
            return true;
        }
        if (next_ <= end) return false;
        const std::int64_t held = std::max<std::int64_t>(0, end - current_ - blockHeaderBytes);
        console.print(levelKept ? "Damaged block at offset %lld: the recording ends after %d of its %s; the "
                                  "level keeps them.\n"
                                : "Damaged block at offset %lld: the recording ends after %d of its %s.\n",
                      static_cast<long long>(current_), static_cast<int>(held),
                      counted(claimed_, "byte", "bytes").c_str());
        return true;
    }

  private:
    // Once no block's messages are wanted, the blocks whose length fields stand whole in the
    // piece are jumped over in one tight loop, the chain held in locals; it stops at the first
    // length field that does not (the loop above reads it across pieces) or that no block can
    // have, which it leaves to the loop above. True when it jumped over any block.
    bool jumpOver(std::span<const std::uint8_t> bytes, std::int64_t at, std::int64_t end) {
        std::int64_t next = next_;
        std::int64_t current = current_;
        std::int32_t claimed = claimed_;
        std::int64_t jumped = 0;
        while (next + blockLengthBytes <= end) {
            const auto length = static_cast<std::int32_t>(littleEndian32(bytes.data() + (next - at)));
            if (!isQuakeBlockLength(length)) break;
            claimed = length;
            current = next;
            next += blockHeaderBytes + length;
            ++jumped;
            if (firstBlockEnd_ == 0) firstBlockEnd_ = next;
        }
        if (jumped == 0) return false;
        next_ = next;
        current_ = current;
        claimed_ = claimed;
        blocks_ += jumped;
        messagesHeld_ = 0;
        return true;
    }

    // Copies the block's message bytes among those passing (the view angles before them are
    // passed over) and hands the block to the reader once it is whole; false while it is not.
    bool collect(std::span<const std::uint8_t> bytes, std::int64_t at, LevelMessages &messages, Console &console) {
        const std::int64_t end = at + static_cast<std::int64_t>(bytes.size());
        const std::int64_t first = current_ + blockHeaderBytes + messagesHeld_;
        if (first >= at && first < end) {
            const std::int64_t count = std::min(end, next_) - first;
            std::memcpy(collecting_ + messagesHeld_, bytes.data() + (first - at), static_cast<std::size_t>(count));
            messagesHeld_ += count;
        }
        if (current_ + blockHeaderBytes + messagesHeld_ < next_) return false;
        collecting_ = nullptr;
        messages.read(claimed_, current_, console);
        return true;
    }

    std::int64_t next_;    // offset of the next block's length field
    std::int64_t current_; // offset of the last block whose length was read
    std::uint8_t length_[blockLengthBytes] = {};
    std::int64_t lengthHeld_ = 0;
    std::int32_t claimed_ = 0;
    std::int64_t blocks_ = 0;
    std::int64_t firstBlockEnd_ = 0;
    bool broken_ = false;
    std::uint8_t *collecting_ = nullptr; // where the current block's messages go; nullptr: not read
    std::int64_t messagesHeld_ = 0;      // of the current block's messages, those copied so far
};

// Takes the levels' bytes as the scan hands them on: each level's go into its file, behind the
// "-1" line, and its first copyBufferBytes also into a buffer of their own, from which the
// level's title and map name are read when the level ends; its blocks' messages go to the
// message reader, in a list all of them, in a run those up to the level's first svc_time.
class LevelWriter {
  public:
    LevelWriter(LevelFile &file, std::uint8_t *firstBytes, const QuakeLevelReport &report, Console &console,
                const Settings &settings)
        : file_(file), firstBytes_(firstBytes), report_(report), console_(console), settings_(settings),
          messages_(settings.listOnly), clip_(settings.clipFrom, settings.clipTo),
          clipWrite_([&file](std::span<const std::uint8_t> bytes) { file.write(bytes.data(), bytes.size()); }) {}

    // False once a level's file could not be written whole: the run ends, and no more is read.
    bool take(std::span<const std::uint8_t> bytes) {
        if (interruptionSignal() != 0) {
            // An interrupted run reads no more; the level under way is not kept.
            if (writing_) file_.discard();
            writing_ = false;
            stopped_ = true;
            return false;
        }
        const std::int64_t at = takenUpTo_;
        takenUpTo_ += static_cast<std::int64_t>(bytes.size());
        if (!writing_) return !stopped_; // before the first level, or a level without a scratch file
        if (!names_.settled && firstBytesHeld_ < copyBufferBytes) readNames(bytes);
        chain_.pass(bytes, at, messages_, console_);
        if (settings_.clipping) {
            // A clip decides per whole block what its file holds.
            clip_.pass(bytes, clipWrite_);
            if (clip_.firstBlockEnd() > 0) file_.noteBlockEnd(clip_.firstBlockEnd() + firstLineBytes);
        } else {
            if (chain_.firstBlockEnd() > 0) file_.noteBlockEnd(chain_.firstBlockEnd() - level_.start + firstLineBytes);
            file_.write(bytes.data(), bytes.size());
        }
        if (file_.writeFailed()) end(takenUpTo_, false);
        return !stopped_;
    }

    // A level begins at offset: its scratch file is made. A level whose scratch file cannot be
    // made gets no file, and the run goes on with the next level.
    void start(std::int64_t offset) {
        if (stopped_) return;
        level_ = QuakeLevel();
        level_.number = ++levels_;
        level_.start = offset;
        names_ = LevelNames();
        firstBytesHeld_ = 0;
        chain_.start(offset);
        messages_.start();
        clip_.start();
        // A level that "-L" leaves out is only counted: it touches no disk.
        writing_ = file_.begin(settings_.wantsLevel(level_.number));
        static constexpr std::uint8_t firstLine[firstLineBytes] = {'-', '1', '\n'};
        if (writing_) file_.write(firstLine, firstLineBytes);
    }

    // The level under way ends before offset, at the end of the input or not: it gets its names
    // and its file. A level whose file could not be written whole ends the run. A level whose
    // whole blocks end at offset, or at a last block that the end of the input cuts off, and
    // were all read without an svc_time holds no frame (a recording that ends as the next map
    // loads, or its first bytes alone): no client would show anything of it, and its scratch
    // file is removed.
    void end(std::int64_t offset, bool atEndOfInput) {
        if (!writing_) return;
        if (interruptionSignal() != 0) {
            // A read that a signal cut short is no end of the recording: the level is not kept.
            file_.discard();
            writing_ = false;
            stopped_ = true;
            return;
        }
        writing_ = false;
        const bool blocksEnd = chain_.endsAt(offset) || (atEndOfInput && chain_.cutOffAt(offset));
        const bool holdsNoFrame = blocksEnd && !file_.writeFailed() && messages_.holdsNoFrame();
        const bool cutOff = atEndOfInput && chain_.reportDamage(offset, console_, !holdsNoFrame);
        if (cutOff || messages_.damaged()) damaged_ = true;
        level_.fileBytes = offset - level_.start + firstLineBytes;
        level_.blocks = chain_.blocks();
        if (settings_.clipping) {
            clip_.end(clipWrite_);
            level_.fileBytes = clip_.bytesWritten() + firstLineBytes;
            level_.blocks = clip_.blocksWritten();
        }
        level_.title = std::move(names_.title);
        level_.mapName = std::move(names_.mapName);
        level_.figuresRead = messages_.state().serverInfoRead;
        level_.figures = quakeLevelFigures(messages_.state());
        level_.protocol = messages_.protocolRead();
        if (holdsNoFrame) {
            level_.kept = false;
            level_.fileBytes = 0;
            file_.discard();
            console_.print("Level at offset %lld holds no frame: not kept.\n", static_cast<long long>(level_.start));
            console_.print("%s", report_(level_, "").c_str());
            return;
        }
        if (!settings_.wantsLevel(level_.number)) {
            // "-L" leaves it out: walked, not written, its name not taken; a list shows its row.
            level_.kept = false;
            level_.fileBytes = 0;
            file_.discard();
            console_.print("%s", report_(level_, "").c_str());
            return;
        }
        if (settings_.clipping && clip_.endsBeforeStart()) {
            // Its clip would hold no block of play: walked, not written, its name not taken.
            level_.kept = false;
            level_.fileBytes = 0;
            file_.discard();
            console_.print("Level at offset %lld ends at %s of level time, before the clip's start at %s: not "
                           "written.\n",
                           static_cast<long long>(level_.start), clipTimeText(clip_.levelEnd()).c_str(),
                           clipTimeText(settings_.clipFrom).c_str());
            console_.print("%s", report_(level_, "").c_str());
            return;
        }
        ++levelsKept_;
        file_.finish(levelFileStem(level_.mapName),
                     [level = level_, &report = report_](const std::string &name, const std::string &failure) {
                         QuakeLevel named = level;
                         named.fileName = name;
                         return report(named, failure);
                     });
        if (file_.writeFailed()) stopped_ = true;
    }

    int levels() const { return levels_; }
    int levelsKept() const { return levelsKept_; }
    bool damaged() const { return damaged_; }

  private:
    static constexpr std::size_t firstLineBytes = 3;

    // The names as the level's first bytes (up to copyBufferBytes) give them, read as the bytes
    // come: once the first model name is whole, more bytes cannot change them.
    void readNames(std::span<const std::uint8_t> bytes) {
        const std::size_t count = std::min(bytes.size(), copyBufferBytes - firstBytesHeld_);
        if (firstBytesHeld_ == 0) {
            // Most levels have their names in the first bytes handed on: read where they stand.
            names_ = readLevelNames(bytes.data(), count);
            if (names_.settled) return;
        }
        std::memcpy(firstBytes_ + firstBytesHeld_, bytes.data(), count);
        firstBytesHeld_ += count;
        names_ = readLevelNames(firstBytes_, firstBytesHeld_);
    }

    LevelFile &file_;
    std::uint8_t *firstBytes_;
    const QuakeLevelReport &report_;
    Console &console_;
    const Settings &settings_;
    QuakeLevel level_;
    int levels_ = 0;
    int levelsKept_ = 0; // levels that hold a frame, handed to their files
    bool writing_ = false;
    bool stopped_ = false;
    bool damaged_ = false;
    std::int64_t takenUpTo_ = 0; // the offset of the next byte handed on
    BlockChain chain_;
    LevelMessages messages_;
    QuakeClip clip_; // with "-c": the blocks of the level its file holds
    QuakeClip::Write clipWrite_;
    LevelNames names_;
    std::size_t firstBytesHeld_ = 0; // the level's first bytes kept while its names are not settled
};

} // namespace

std::vector<std::int64_t> locateLevels(RecordingInput &input, Console &out) {
    std::vector<std::int64_t> offsets;
    GreetingStream stream(input, {});
    scanGreetings(stream, out, [&offsets](std::int64_t start) { offsets.push_back(start); });
    offsets.push_back(stream.position());
    return offsets;
}

LevelNames readLevelNames(const std::uint8_t *bytes, std::size_t count) {
    LevelNames names;
    // The greeting's svc_print byte and text start behind the 16-byte block header.
    bool complete = false;
    const std::string greeting = stringAt(bytes, count, blockHeaderBytes, complete);
    if (!complete) return names;
    // svc_serverinfo: [byte] [long protocol] ([long flags] for 999) [byte maxclients] [byte gametype]
    const std::size_t serverInfo = blockHeaderBytes + greeting.size() + 1;
    std::size_t titleStart = serverInfo + serverInfoTitleStart;
    if (serverInfo + serverInfoProtocolEnd <= count) {
        const auto protocol = static_cast<std::int32_t>(littleEndian32(bytes + serverInfo + 1));
        if (protocol == PROTOCOL_RMQ) titleStart += protocolFlagsBytes;
    }
    names.title = stringAt(bytes, count, titleStart, complete);
    if (!complete) {
        names.title.clear(); // a title cut off by the end of the bytes read is no title
        return names;
    }
    // The first model name is the map's file, "maps/name.bsp": its first five characters are
    // passed over and the rest, up to the first '.', is the map name.
    const std::string model = stringAt(bytes, count, titleStart + names.title.size() + 1, complete);
    names.settled = complete;
    if (!complete || model.size() < 5) return names;
    names.mapName =
        model.substr(5, model.find('.', 5) == std::string::npos ? std::string::npos : model.find('.', 5) - 5);
    if (names.mapName.size() > quakeMapNameCapacity) names.mapName.resize(quakeMapNameCapacity);
    return names;
}

QuakeSplit writeQuakeLevels(RecordingInput &input, const Settings &settings, Console &out, Console &levelLines,
                            const QuakeLevelReport &report, const LevelNaming &naming) {
    const std::unique_ptr<std::uint8_t[]> firstBytes(new (std::nothrow) std::uint8_t[copyBufferBytes]);
    if (firstBytes == nullptr) {
        // The levels are still told, though none can be written.
        if (locateLevels(input, out).size() < 2) {
            out.print("%s", noLevelLine);
            return {SplitOutcome::nothingToSplit, 0};
        }
        out.print("Unable to allocate buffer.\n");
        return {SplitOutcome::levelNotWritten, 0};
    }

    LevelFile levelFile(".dem", settings, levelLines, naming);
    LevelWriter writer(levelFile, firstBytes.get(), report, levelLines, settings);
    GreetingStream stream(input, [&writer](std::span<const std::uint8_t> bytes) { return writer.take(bytes); });
    // Each greeting ends the level under way and begins the next one.
    scanGreetings(
        stream, out,
        [&](std::int64_t start) {
            stream.handOnUpTo(start);
            writer.end(start, false);
            writer.start(start);
        },
        !settings.listOnly);
    stream.handOnUpTo(stream.position());
    writer.end(stream.position(), true);
    levelFile.settle();

    if (levelFile.writeFailed()) return {SplitOutcome::writeFailed, writer.levels(), levelFile.levelsNamed()};
    if (levelFile.levelLost()) return {SplitOutcome::levelNotWritten, writer.levels(), levelFile.levelsNamed()};
    if (writer.levels() == 0) {
        out.print("%s", noLevelLine);
        return {SplitOutcome::nothingToSplit, 0, 0};
    }
    if (writer.damaged()) return {SplitOutcome::damaged, writer.levels(), levelFile.levelsNamed()};
    // Levels were found, but none held a frame.
    if (writer.levelsKept() == 0) return {SplitOutcome::nothingToSplit, writer.levels(), levelFile.levelsNamed()};
    return {SplitOutcome::allLevelsWritten, writer.levels(), levelFile.levelsNamed()};
}

namespace {

// The list of "-l": a row per level, as a run writes it, and a total; columns padded with
// blanks, no blank inside one but the title's, which comes last. Names and titles are shown
// with the list's escapes, Quake's bytes with the high bit set as the engines show them.
constexpr const char *quakeRowFormat = "%5s %-13s %-8s %6s %7s %8s %8s %7s %s";

std::string listName(const std::string &text, HighBit highBit = HighBit::shownCleared) {
    return escapeListText(text, highBit, ListField::column);
}

// h:mm:ss, as the Quake II rows show a level's time; whole seconds, the fraction left out.
std::string levelTime(double seconds) {
    return hoursMinutesSeconds(static_cast<long long>(std::floor(boundedSeconds(seconds))));
}

std::string ofTotal(std::int32_t count, std::int32_t total) {
    return std::to_string(count) + "/" + std::to_string(total);
}

struct QuakeRowText {
    std::string level, file, map, start, time, bytes, monsters, secrets, players, title;
};

std::string quakeRow(const QuakeRowText &row) {
    std::string text = formattedText(quakeRowFormat, row.level.c_str(), row.file.c_str(), row.map.c_str(),
                                     row.start.c_str(), row.time.c_str(), row.bytes.c_str(), row.monsters.c_str(),
                                     row.secrets.c_str(), row.players.c_str());
    if (!row.title.empty()) text += " " + row.title; // the total has no title
    return text + "\n";
}

std::string quakeLevelRow(const QuakeLevel &level) {
    const QuakeLevelFigures &figures = level.figures;
    QuakeRowText row;
    row.level = std::to_string(level.number);
    row.file = listName(level.fileName, HighBit::escaped); // a name on disk: every byte as it stands
    row.map = listName(level.mapName);
    row.start = std::to_string(level.start);
    row.time = level.figuresRead && figures.timed ? levelTime(figures.seconds) : "-";
    row.bytes = std::to_string(level.fileBytes);
    row.monsters = level.figuresRead ? ofTotal(figures.monsters, figures.monstersTotal) : "-";
    row.secrets = level.figuresRead ? ofTotal(figures.secrets, figures.secretsTotal) : "-";
    row.players = level.figuresRead ? listNames(figures.players, HighBit::shownCleared) : "-";
    row.title = escapeListText(level.title, HighBit::shownCleared, ListField::last);
    return quakeRow(row);
}

// The levels as data, for the JSON list.
SplitResult listQuakeLevelsAsData(RecordingInput &input, const Settings &settings, Console &out,
                                  const LevelNaming &naming) {
    LevelListing &listing = *naming.listing;
    const QuakeSplit split = writeQuakeLevels(
        input, settings, out, out,
        [&](const QuakeLevel &level, const std::string &) {
            if (listing.protocol == 0) listing.protocol = level.protocol;
            ListedLevel listed;
            listed.level = level.number;
            listed.file = level.fileName;
            listed.map = level.mapName;
            listed.title = level.title;
            listed.offset = level.start;
            listed.bytes = level.kept ? level.fileBytes : 0;
            listed.blocks = level.kept ? level.blocks : 0;
            listed.start = level.figures.start;
            listed.figuresRead = level.figuresRead;
            listed.timed = level.figuresRead && level.figures.timed;
            listed.seconds = settings.clippedSeconds(level.figures.seconds);
            listed.players = level.figures.players;
            listed.monsters = level.figures.monsters;
            listed.monstersTotal = level.figures.monstersTotal;
            listed.secrets = level.figures.secrets;
            listed.secretsTotal = level.figures.secretsTotal;
            listing.levels.push_back(std::move(listed));
            return std::string();
        },
        naming);
    input.close();
    return {split.outcome, split.levelsNamed, split.levels};
}

SplitResult listQuakeLevels(RecordingInput &input, const Settings &settings, Console &out, const LevelNaming &naming) {
    if (naming.listing != nullptr) return listQuakeLevelsAsData(input, settings, out, naming);
    out.print(quakeRowFormat, "level", "file", "map", "offset", "time", "bytes", "monsters", "secrets", "players");
    out.print(" title\n");
    std::int64_t totalBytes = 0;
    double totalSeconds = 0;
    const QuakeSplit split = writeQuakeLevels(
        input, settings, out, out,
        [&](const QuakeLevel &level, const std::string &) {
            totalBytes += level.fileBytes;
            // With "-c", the time the clip holds, as the bytes are the clip's.
            QuakeLevel shown = level;
            shown.figures.seconds = settings.clippedSeconds(level.figures.seconds);
            if (shown.figuresRead && shown.figures.timed) totalSeconds += shown.figures.seconds;
            return quakeLevelRow(shown);
        },
        naming);
    input.close();
    out.print("%s",
              quakeRow({"total", "-", "-", "-", levelTime(totalSeconds), std::to_string(totalBytes), "-", "-", "-", ""})
                  .c_str());
    return {split.outcome, split.levelsNamed, split.levels};
}

} // namespace

SplitResult splitQuakeDemo(RecordingInput &input, const Settings &settings, Console &out, const LevelNaming &naming) {
    if (settings.listOnly) return listQuakeLevels(input, settings, out, naming);
    // The levels' lines wait for the end of the scan, behind every level found.
    Console console;
    console.hold();
    const auto lines = [quiet = out.quiet()](const QuakeLevel &level, const std::string &failure) {
        if (!level.kept) return std::string(); // its line is printed already
        if (quiet) return failure;
        std::string text = "level demo size = " + std::to_string(level.fileBytes) + "\n" +
                           shownText(level.title, HighBit::shownCleared) + "\n" + failure;
        if (!level.fileName.empty()) text += "Writing demo to: " + shownPath(level.fileName) + "\n";
        return text;
    };
    const QuakeSplit split = writeQuakeLevels(input, settings, out, console, lines, naming);
    input.close();
    if (split.levels > 0) out.progress("Writing files...\n");
    console.passOn(out);
    return {split.outcome, split.levelsNamed, split.levels};
}
