// The input recording read through one buffer of 64 KiB, so that a byte or a block costs no
// call into the C library; shared by the Quake splitter's greeting scan and the Quake II block
// loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

class InputStream {
  public:
    explicit InputStream(std::FILE *file) : file_(file), buffer_(bufferBytes) {}

    // The next byte, or -1 at the end of the input.
    int next() {
        if (next_ == filled_ && !refill()) return -1;
        ++position_;
        return buffer_[next_++];
    }

    // Passes over the bytes up to and including the next one of the given value; false at the
    // end of the input.
    bool skipPast(std::uint8_t value) {
        for (;;) {
            if (next_ == filled_ && !refill()) return false;
            const std::uint8_t *start = buffer_.data() + next_;
            const void *found = std::memchr(start, value, filled_ - next_);
            const std::size_t skipped =
                found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(found) - start) + 1
                                 : filled_ - next_;
            next_ += skipped;
            position_ += static_cast<std::int64_t>(skipped);
            if (found != nullptr) return true;
        }
    }

    // The next up to `most` bytes as they stand in the buffer; empty at the end of the input.
    std::span<const std::uint8_t> piece(std::size_t most) {
        if (next_ == filled_ && !refill()) return {};
        const std::size_t count = std::min(most, filled_ - next_);
        const std::span<const std::uint8_t> run(buffer_.data() + next_, count);
        next_ += count;
        position_ += static_cast<std::int64_t>(count);
        return run;
    }

    // Reads up to count bytes into bytes; fewer only at the end of the input.
    std::size_t read(std::uint8_t *bytes, std::size_t count) {
        if (filled_ - next_ >= count) { // the common case: all of it in the buffer
            std::memcpy(bytes, buffer_.data() + next_, count);
            next_ += count;
            position_ += static_cast<std::int64_t>(count);
            return count;
        }
        std::size_t done = 0;
        while (done < count) {
            const auto run = piece(count - done);
            if (run.empty()) break;
            std::memcpy(bytes + done, run.data(), run.size());
            done += run.size();
        }
        return done;
    }

    // Bytes read so far: the offset of the next byte.
    std::int64_t position() const { return position_; }

  private:
    static constexpr std::size_t bufferBytes = 64 * 1024;

    bool refill() {
        filled_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        next_ = 0;
        return filled_ > 0;
    }

    std::FILE *file_;
    std::vector<std::uint8_t> buffer_;
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    std::int64_t position_ = 0;
};
