// A recording's bytes from a plain file, standard input or gzip data, with its first bytes read
// ahead and handed out first.
#include "common/recording_input.h"

#include "common/platform.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>
#if MAPCARVE_UNPACKS_GZIP
#include <zlib.h>
#endif

namespace {

// gzip's magic bytes, which open every member.
constexpr std::uint8_t gzipMagic0 = 0x1F;
constexpr std::uint8_t gzipMagic1 = 0x8B;
// Compressed bytes are read in pieces of this size.
constexpr std::size_t compressedPieceBytes = 64 * 1024;
#if MAPCARVE_UNPACKS_GZIP
// zlib's window bits for gzip data alone: the largest window, plus 16 for the gzip wrapper.
constexpr int gzipWindowBits = 15 + 16;
// What zlib's own gzip reader says of data that ends before its member's trailer.
constexpr const char *endBeforeTrailerText = "unexpected end of file";
#endif

} // namespace

std::FILE *openRecordingFile(const std::string &path) {
    if (path == "-") return standardInputInBinary();
    return std::fopen(path.c_str(), "rb");
}

struct RecordingInput::Gzip {
#if MAPCARVE_UNPACKS_GZIP
    z_stream stream{};
#endif
    bool started = false;     // inflateInit2 succeeded
    bool memberEnded = false; // the member's trailer was read; another may follow
    bool fileEnded = false;   // the file holds no more compressed bytes
    bool damageMet = false;   // the data ends at damage; the line is printed when it is reached
    std::string damageText;   // what zlib said of it
    std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(compressedPieceBytes);
};

RecordingInput::RecordingInput(std::FILE *file) : file_(file) {
    // Read in large pieces of the splitters' own: through the C library's buffer as well, each
    // piece would be read as two.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    size_ = bytesToEnd(file_);
    std::uint8_t raw[firstBytesAtOpen];
    const std::size_t got = readFileFully(raw, firstBytesAtOpen);
    if (!MAPCARVE_UNPACKS_GZIP || got < 2 || raw[0] != gzipMagic0 || raw[1] != gzipMagic1) {
        first_.assign(raw, raw + got);
        ended_ = got < firstBytesAtOpen;
        return;
    }
#if MAPCARVE_UNPACKS_GZIP
    // Gzip data: the bytes read so far are the first compressed ones, and the first bytes handed
    // out are the first uncompressed ones.
    size_ = -1;
    gzip_ = std::make_unique<Gzip>();
    Gzip &gzip = *gzip_;
    std::memcpy(gzip.piece.data(), raw, got);
    gzip.stream.next_in = gzip.piece.data();
    gzip.stream.avail_in = static_cast<uInt>(got);
    gzip.fileEnded = got < firstBytesAtOpen;
    if (inflateInit2(&gzip.stream, gzipWindowBits) != Z_OK) {
        gzip.damageMet = true;
        gzip.damageText = gzip.stream.msg != nullptr ? gzip.stream.msg : zError(Z_MEM_ERROR);
        ended_ = true;
        return;
    }
    gzip.started = true;
    lookAhead(firstBytesAtOpen);
#endif
}

std::span<const std::uint8_t> RecordingInput::lookAhead(std::size_t count) {
    const std::size_t have = first_.size();
    if (count <= have || ended_ || handedOut_ > 0) return first_;
    first_.resize(count);
    std::uint8_t *more = first_.data() + have;
    const std::size_t got = gzip_ != nullptr ? inflateInto(more, count - have) : readFileFully(more, count - have);
    first_.resize(have + got);
    ended_ = have + got < count;
    return first_;
}

RecordingInput::~RecordingInput() {
#if MAPCARVE_UNPACKS_GZIP
    if (gzip_ != nullptr && gzip_->started) inflateEnd(&gzip_->stream);
#endif
    close();
}

void RecordingInput::close() {
    if (file_ != nullptr && file_ != stdin) std::fclose(file_);
    file_ = nullptr;
}

std::size_t RecordingInput::readFile(std::uint8_t *bytes, std::size_t count) {
    // From a pipe, what it has at hand; no byte only at the end of the input or on a read error,
    // either of which ends the recording.
    const std::size_t got = file_ == nullptr ? 0 : readAvailable(file_, bytes, count);
    if (bytesRead_ != nullptr) bytesRead_->fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
    return got;
}

std::size_t RecordingInput::readFileFully(std::uint8_t *bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = readFile(bytes + done, count - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::size_t RecordingInput::read(std::uint8_t *bytes, std::size_t count) {
    const std::size_t done = readUncounted(bytes, count);
    handedOut_ += static_cast<long long>(done);
    if (position_ != nullptr) position_->store(handedOut_, std::memory_order_relaxed);
    return done;
}

std::size_t RecordingInput::readUncounted(std::uint8_t *bytes, std::size_t count) {
    std::size_t done = 0;
    if (firstHandedOut_ < first_.size()) {
        done = std::min(count, first_.size() - firstHandedOut_);
        std::memcpy(bytes, first_.data() + firstHandedOut_, done);
        firstHandedOut_ += done;
    }
    if (done < count && !ended_) {
        // Compressed data is unpacked up to count bytes; a file, a pipe above all, gives what it
        // has at hand, and no byte only at its end.
        const std::size_t got =
            gzip_ != nullptr ? inflateInto(bytes + done, count - done) : readFile(bytes + done, count - done);
        if (got == 0 || (gzip_ != nullptr && done + got < count)) ended_ = true;
        done += got;
    }
    // Every good byte has been handed out: the reader stands where the damage ends the data.
    if (done == 0 && count > 0 && gzip_ != nullptr && gzip_->damageMet && !damaged_) {
        damaged_ = true;
        const char *line = "Damaged compressed data at offset %lld: %s; the recording ends there.\n";
        if (console_ != nullptr)
            console_->print(line, produced_, gzip_->damageText.c_str());
        else
            std::printf(line, produced_, gzip_->damageText.c_str());
    }
    return done;
}

#if MAPCARVE_UNPACKS_GZIP
std::size_t RecordingInput::inflateInto(std::uint8_t *bytes, std::size_t count) {
    Gzip &gzip = *gzip_;
    z_stream &stream = gzip.stream;
    const auto fill = [&gzip, &stream, this] {
        if (gzip.fileEnded) return false;
        const std::size_t got = readFile(gzip.piece.data(), gzip.piece.size());
        gzip.fileEnded = got == 0;
        stream.next_in = gzip.piece.data();
        stream.avail_in = static_cast<uInt>(got);
        return got > 0;
    };
    const auto damage = [&gzip](const char *text) {
        gzip.damageMet = true;
        gzip.damageText = text;
    };
    std::size_t done = 0;
    while (done < count) {
        if (gzip.memberEnded) {
            // Members joined one behind the other read on as one stream, as gunzip reads them.
            if (stream.avail_in == 0 && !fill()) break; // the last member ended: a clean end
            inflateReset(&stream);
            gzip.memberEnded = false;
        }
        if (stream.avail_in == 0 && !fill()) {
            damage(endBeforeTrailerText);
            break;
        }
        stream.next_out = bytes + done;
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(count - done, UINT_MAX));
        const int status = inflate(&stream, Z_NO_FLUSH);
        const auto made = static_cast<std::size_t>(stream.next_out - (bytes + done));
        done += made;
        produced_ += static_cast<long long>(made);
        if (status == Z_STREAM_END) {
            gzip.memberEnded = true;
        } else if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            continue; // it wants more compressed bytes
        } else if (status != Z_OK) {
            damage(stream.msg != nullptr ? stream.msg : zError(status));
            break;
        }
    }
    return done;
}
#else
// Without zlib no recording is read as gzip data: this is never called.
std::size_t RecordingInput::inflateInto(std::uint8_t *, std::size_t) { return 0; }
#endif
