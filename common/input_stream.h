// The input recording read through one buffer of 64 KiB, so that a block costs no call into
// the recording's input; the Quake II block loop reads through it, and walks a block where it
// stands in the buffer when the buffer holds all of it.
#pragma once

#include "common/recording_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class InputStream {
  public:
    explicit InputStream(RecordingInput &input) : input_(input), buffer_(bufferBytes) {}

    // The next up to `most` bytes as they stand in the buffer; empty at the end of the input.
    std::span<const std::uint8_t> piece(std::size_t most) {
        if (next_ == filled_ && !refill()) return {};
        const std::size_t count = std::min(most, filled_ - next_);
        const std::span<const std::uint8_t> run(buffer_.data() + next_, count);
        next_ += count;
        return run;
    }

    // The buffer holds the next count bytes: taking them (inPlace, read) reads nothing.
    bool holds(std::size_t count) const { return filled_ - next_ >= count; }

    // The next count bytes where they stand in the buffer, when it holds all of them; empty
    // otherwise, and nothing is taken (read() then gathers them). The caller may change them in
    // place; they stay valid until the next call. The recording is read exactly as by read().
    std::span<std::uint8_t> inPlace(std::size_t count) {
        if (filled_ - next_ < count) return {};
        const std::span<std::uint8_t> run(buffer_.data() + next_, count);
        next_ += count;
        return run;
    }

    // Reads up to count bytes into bytes; fewer only at the end of the input.
    std::size_t read(std::uint8_t *bytes, std::size_t count) {
        if (filled_ - next_ >= count) { // the common case: all of it in the buffer
            std::memcpy(bytes, buffer_.data() + next_, count);
            next_ += count;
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

  private:
    static constexpr std::size_t bufferBytes = 64 * 1024;

    bool refill() {
        filled_ = input_.read(buffer_.data(), buffer_.size());
        next_ = 0;
        return filled_ > 0;
    }

    RecordingInput &input_;
    std::vector<std::uint8_t> buffer_;
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
};
