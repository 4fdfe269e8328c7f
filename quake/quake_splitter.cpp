// Locates Quake levels by their greeting, "\x02\nVERSION ..." from original servers or
// "\x02\nFITZQUAKE ..." from servers of the FitzQuake family, and writes each level's bytes while
// the scan goes, so that the input is read once.
#include "quake/quake_splitter.h"

#include "common/interruption.h"
#include "common/text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace {

constexpr std::uint8_t svc_print = 0x08;
constexpr std::int64_t blockHeaderBytes = 16; // length and three view angles before the messages
constexpr std::int64_t blockLengthBytes = 4;
// The most message bytes a block can claim; recordings of modern engines exceed the original
// servers' 8000, but no client reads a block anywhere near this long.
constexpr std::int32_t quakeBlockLengthMost = 1 << 24;
// The longest part of a greeting the scan reads before it decides: "\x08\x02\nFITZQUAKE".
constexpr std::int64_t greetingMatchBytes = 12;
// A level's first bytes, from which its names are read.
constexpr std::size_t copyBufferBytes = 100000;
// The input is read in pieces of this size; a piece longer than the level file's 64 KiB buffer
// reaches the file without being copied into it.
constexpr std::size_t readBytes = 100000;
// Serverinfo protocols: 999 carries an int32 of protocol flags behind the protocol number.
constexpr std::int32_t PROTOCOL_FITZQUAKE_RMQ = 999;
// A map name is cut so that its numbered file name still fits a file system's name limit.
constexpr std::size_t quakeMapNameCapacity = 240;
// svc_serverinfo: the command byte and the protocol number, then maxclients and gametype.
constexpr std::size_t serverInfoProtocolEnd = 5;
constexpr std::size_t serverInfoTitleStart = 7;
constexpr std::size_t protocolFlagsBytes = 4;

constexpr const char *noLevelLine =
    "No level found: the recording holds no level greeting (\"VERSION ... SERVER\" or \"FITZQUAKE ... SERVER\"); "
    "recordings of engines that print none are not supported yet.\n";

// The index of the first "\x08\x02\n" from `from` that lies wholly in the first `filled` bytes;
// when there is none, the index from which such an opening could still run past them.
std::size_t findOpeningIn(const std::uint8_t *b, std::size_t from, std::size_t filled) {
    std::size_t k = from;
    // A stretch is first looked at in one pass that the compiler does in vectors, for the pair
    // "\x08\x02", which is rare; only a stretch that holds one is looked at byte by byte.
    constexpr std::size_t stretch = 256;
    for (; k + stretch + 2 <= filled; k += stretch) {
        std::uint8_t pair = 0;
        for (std::size_t i = k; i < k + stretch; ++i)
            pair |= static_cast<std::uint8_t>((b[i] == svc_print) & (b[i + 1] == 0x02));
        if (pair == 0) continue;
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
        // The input gives fewer bytes than asked only where the recording ends, and none after.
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

// Follows a level's blocks by their length fields as its bytes pass, a jump per block, so that
// the end of the input tells whether the level's last block is whole, and where the level's first
// whole block ends.
class BlockChain {
  public:
    explicit BlockChain(std::int64_t offset = 0) : next_(offset), current_(offset) {}

    void start(std::int64_t offset) { *this = BlockChain(offset); }

    // The bytes from offset `at` on pass.
    void pass(std::span<const std::uint8_t> bytes, std::int64_t at) {
        const std::int64_t end = at + static_cast<std::int64_t>(bytes.size());
        while (!broken_ && next_ < end) {
            // The length field may stand across two pieces.
            for (; lengthHeld_ < blockLengthBytes && next_ + lengthHeld_ < end; ++lengthHeld_)
                length_[lengthHeld_] = bytes[static_cast<std::size_t>(next_ + lengthHeld_ - at)];
            if (lengthHeld_ < blockLengthBytes) return;
            claimed_ = static_cast<std::int32_t>(littleEndian32(length_));
            if (claimed_ < 0 || claimed_ > quakeBlockLengthMost) {
                broken_ = true;
                return;
            }
            current_ = next_;
            next_ += blockHeaderBytes + claimed_;
            lengthHeld_ = 0;
            if (firstBlockEnd_ == 0) firstBlockEnd_ = next_;
        }
    }

    std::int64_t firstBlockEnd() const { return firstBlockEnd_; }

    // At the end of the input, at offset end: the line about a last block that is not whole, or
    // about a length no block can have; false when the blocks end with the input.
    bool reportDamage(std::int64_t end, Console &console) const {
        if (broken_) {
            console.print("Damaged block at offset %lld: it claims %d bytes, which no block can hold; the "
                          "level keeps the bytes from there.\n",
                          static_cast<long long>(next_), claimed_);
            return true;
        }
        if (lengthHeld_ > 0) {
            console.print("Damaged block at offset %lld: the recording ends inside its length; the level "
                          "keeps its last %d bytes.\n",
                          static_cast<long long>(next_), static_cast<int>(lengthHeld_));
            return true;
        }
        if (next_ <= end) return false;
        const std::int64_t held = std::max<std::int64_t>(0, end - current_ - blockHeaderBytes);
        console.print("Damaged block at offset %lld: the recording ends after %d of its %d bytes; the level "
                      "keeps them.\n",
                      static_cast<long long>(current_), static_cast<int>(held), claimed_);
        return true;
    }

  private:
    std::int64_t next_;    // offset of the next block's length field
    std::int64_t current_; // offset of the last block whose length was read
    std::uint8_t length_[blockLengthBytes] = {};
    std::int64_t lengthHeld_ = 0;
    std::int32_t claimed_ = 0;
    std::int64_t firstBlockEnd_ = 0;
    bool broken_ = false;
};

// Takes the levels' bytes as the scan hands them on: each level's go into its file, behind the
// "-1" line, and its first copyBufferBytes also into a buffer of their own, from which the
// level's title and map name are read when the level ends.
class LevelWriter {
  public:
    LevelWriter(LevelFile &file, std::uint8_t *firstBytes, const QuakeLevelReport &report, Console &console)
        : file_(file), firstBytes_(firstBytes), report_(report), console_(console) {}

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
        chain_.pass(bytes, at);
        if (chain_.firstBlockEnd() > 0) file_.noteBlockEnd(chain_.firstBlockEnd() - level_.start + firstLineBytes);
        file_.write(bytes.data(), bytes.size());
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
        writing_ = file_.begin();
        static constexpr std::uint8_t firstLine[firstLineBytes] = {'-', '1', '\n'};
        if (writing_) file_.write(firstLine, firstLineBytes);
    }

    // The level under way ends before offset, at the end of the input or not: it gets its names
    // and its file. A level whose file could not be written whole ends the run.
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
        if (atEndOfInput && chain_.reportDamage(offset, console_)) damaged_ = true;
        level_.fileBytes = offset - level_.start + firstLineBytes;
        level_.title = std::move(names_.title);
        level_.mapName = std::move(names_.mapName);
        file_.finish(levelFileStem(level_.mapName),
                     [level = level_, &report = report_](const std::string &name, const std::string &failure) {
                         QuakeLevel named = level;
                         named.fileName = name;
                         return report(named, failure);
                     });
        if (file_.writeFailed()) stopped_ = true;
    }

    int levels() const { return levels_; }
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
    QuakeLevel level_;
    int levels_ = 0;
    bool writing_ = false;
    bool stopped_ = false;
    bool damaged_ = false;
    std::int64_t takenUpTo_ = 0; // the offset of the next byte handed on
    BlockChain chain_;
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
        if (protocol == PROTOCOL_FITZQUAKE_RMQ) titleStart += protocolFlagsBytes;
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
    LevelWriter writer(levelFile, firstBytes.get(), report, levelLines);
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
    return {writer.damaged() ? SplitOutcome::damaged : SplitOutcome::allLevelsWritten, writer.levels(),
            levelFile.levelsNamed()};
}

namespace {

// The list of "-l": a row per level, as a run writes it, and a total; columns padded with
// blanks, no blank inside one but the title's, which comes last.
constexpr const char *quakeRowFormat = "%5s %-24s %12s %12s %-24s %s";

std::string quakeRow(const std::string &level, const std::string &file, const std::string &start, std::int64_t bytes,
                     const std::string &map, const std::string &title) {
    char line[1024]; // the columns before the title, each at most a file name long
    std::snprintf(line, sizeof line, quakeRowFormat, level.c_str(), file.c_str(), start.c_str(),
                  std::to_string(bytes).c_str(), map.empty() ? "-" : map.c_str(), "");
    std::string row = std::string(line) + title;              // a title of any length, whole
    while (!row.empty() && row.back() == ' ') row.pop_back(); // a row without a title
    return row + "\n";
}

SplitResult listQuakeLevels(RecordingInput &input, const Settings &settings, Console &out, const LevelNaming &naming) {
    out.print(quakeRowFormat, "level", "file", "offset", "bytes", "map", "title");
    out.print("\n");
    std::int64_t totalBytes = 0;
    const QuakeSplit split = writeQuakeLevels(
        input, settings, out, out,
        [&](const QuakeLevel &level, const std::string &) {
            totalBytes += level.fileBytes;
            return quakeRow(std::to_string(level.number), level.fileName, std::to_string(level.start), level.fileBytes,
                            level.mapName, level.title);
        },
        naming);
    input.close();
    out.print("%s", quakeRow("total", "-", "-", totalBytes, "-", "").c_str());
    return {split.outcome, split.levelsNamed};
}

} // namespace

SplitResult splitQuakeDemo(RecordingInput &input, const Settings &settings, Console &out, const LevelNaming &naming) {
    if (settings.listOnly) return listQuakeLevels(input, settings, out, naming);
    // The levels' lines wait for the end of the scan, behind every level found.
    Console console;
    console.hold();
    const auto lines = [quiet = out.quiet()](const QuakeLevel &level, const std::string &failure) {
        if (quiet) return failure;
        std::string text = "level demo size = " + std::to_string(level.fileBytes) + "\n" + level.title + "\n" + failure;
        if (!level.fileName.empty()) text += "Writing demo to: " + level.fileName + "\n";
        return text;
    };
    const QuakeSplit split = writeQuakeLevels(input, settings, out, console, lines, naming);
    input.close();
    if (split.levels > 0) out.progress("Writing files...\n");
    out.print("%s", console.take().c_str());
    return {split.outcome, split.levelsNamed};
}
