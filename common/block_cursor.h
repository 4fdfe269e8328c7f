// Bounded cursors over the two block buffers. Every read and write of a block goes through them:
// a read that asks for more bytes than remain, or a write that does not fit, fails the cursor
// for good and yields a neutral value, so the message handlers stay as plain as their tables and
// the walk looks at the cursors once per message.
#pragma once

#include "common/text.h"

#include <cstdint>
#include <cstring>
#include <span>

// Reads the messages of one input block. readIndex is the index of the next byte to be read:
// a handler is entered with it on its command byte and leaves it just past its message's last
// byte, where the next message's command byte stands.
class BlockReader {
  public:
    void reset(std::uint8_t *data, std::int32_t length) {
        data_ = data;
        length_ = length;
        limit_ = length;
        index_ = 0;
        failed_ = false;
    }

    // Goes back (or on) to index and clears a failed read, to walk again from there.
    void restartAt(std::int32_t index) {
        index_ = index < 0 ? 0 : (index > length_ ? length_ : index);
        limit_ = length_;
        failed_ = false;
    }

    std::int32_t readIndex() const { return index_; }
    std::int32_t length() const { return length_; }
    std::int32_t remaining() const { return length_ - index_; }
    bool failed() const { return failed_; }

    // The next n bytes, or an empty span (and a failed cursor) when fewer remain. One unsigned
    // comparison refuses a negative n, a run past the end and any read of a failed cursor.
    std::span<const std::uint8_t> bytes(std::int32_t n) {
        if (!readable(n)) return fail();
        const std::span<const std::uint8_t> run(data_ + index_, static_cast<std::size_t>(n));
        index_ += n;
        return run;
    }

    // A string field: the non-zero bytes and the one zero byte that ends them.
    std::span<const std::uint8_t> stringField() {
        const void *zero = std::memchr(data_ + index_, 0, static_cast<std::size_t>(limit_ - index_));
        if (zero == nullptr) return fail();
        return bytes(static_cast<std::int32_t>(static_cast<const std::uint8_t *>(zero) - (data_ + index_)) + 1);
    }

    std::uint8_t byte() {
        const auto run = bytes(1);
        return run.empty() ? 0 : run[0];
    }
    std::int16_t shortValue() {
        const auto run = bytes(2);
        return run.empty() ? 0 : static_cast<std::int16_t>(littleEndian16(run.data()));
    }
    std::uint32_t longValue() {
        const auto run = bytes(4);
        return run.empty() ? 0 : littleEndian32(run.data());
    }

    // The next n bytes without moving, or an empty span when fewer remain; the cursor does not
    // fail. Lets a caller decode a run of known largest size in one go.
    std::span<const std::uint8_t> window(std::int32_t n) const {
        if (!readable(n)) return {};
        return {data_ + index_, static_cast<std::size_t>(n)};
    }

    // The byte at readIndex + offset without moving; 0 when it lies outside the block.
    std::uint8_t peek(std::int32_t offset = 0) const {
        return offset >= 0 && offset < remaining() ? data_[index_ + offset] : 0;
    }

    // Changes made in the input block itself, so that the slow-motion repeats, which are copied
    // from the input block, carry them too. Indices outside the block change nothing.
    void patchByte(std::int32_t index, std::uint8_t value) {
        if (index >= 0 && index < length_) data_[index] = value;
    }
    void patchLong(std::int32_t index, std::int32_t value) {
        if (index >= 0 && length_ - index >= 4) storeLittleEndian32(data_ + index, static_cast<std::uint32_t>(value));
    }

    // The input bytes from index first, count of them; empty when they are not all in the block.
    std::span<const std::uint8_t> slice(std::int32_t first, std::int32_t count) const {
        if (first < 0 || count < 0 || first > length_ || length_ - first < count) return {};
        return {data_ + first, static_cast<std::size_t>(count)};
    }

  private:
    // The next n bytes can be read: n is not negative and reaches no further than the limit.
    bool readable(std::int32_t n) const {
        return static_cast<std::uint32_t>(n) <= static_cast<std::uint32_t>(limit_ - index_);
    }
    std::span<const std::uint8_t> fail() {
        failed_ = true;
        limit_ = index_; // nothing more is read until restartAt
        return {};
    }

    std::uint8_t *data_ = nullptr;
    std::int32_t length_ = 0;
    std::int32_t limit_ = 0; // length_, or readIndex once the cursor failed
    std::int32_t index_ = 0;
    bool failed_ = false;
};

// Copies n bytes between two blocks. Most runs of a block are short: up to 16 bytes they are
// moved by two overlapping fixed-size moves, each within the run, rather than by a call.
inline void copyBlockBytes(std::uint8_t *to, const std::uint8_t *from, std::size_t n) {
    const auto pair = [&]<std::size_t width>() {
        std::uint8_t head[width];
        std::uint8_t tail[width];
        std::memcpy(head, from, width);
        std::memcpy(tail, from + n - width, width);
        std::memcpy(to, head, width);
        std::memcpy(to + n - width, tail, width);
    };
    if (n > 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
        pair.template operator()<8>();
    else if (n >= 4)
        pair.template operator()<4>();
    else if (n >= 2)
        pair.template operator()<2>();
    else if (n == 1)
        *to = *from;
}

// Assembles one output block: a 4-byte little-endian length field, then the data. writeIndex
// counts the length field, so it is 4 when a block begins and, when the block is written, the
// number of bytes to write. A write that does not fit is refused whole and fails the cursor.
class BlockWriter {
  public:
    void reset(std::uint8_t *data, std::int32_t capacity) {
        data_ = data;
        capacity_ = capacity;
        index_ = 4;
        failed_ = false;
        mirrored_ = nullptr;
    }

    // Copies the input block `input` behind the length field at once, as the block would be if
    // it went out unchanged, so that its runs need no copy of their own while the output stays
    // what the input is (passOn). The block must fit.
    void mirror(std::span<const std::uint8_t> input) {
        if (static_cast<std::int64_t>(input.size()) > room()) return;
        if (!input.empty()) std::memcpy(data_ + index_, input.data(), input.size());
        mirrored_ = input.data();
    }
    // The input bytes behind the mirrored ones are about to change: from here on, runs are copied.
    void endMirror() { mirrored_ = nullptr; }

    std::int32_t writeIndex() const { return index_; }
    std::int32_t room() const { return capacity_ - index_; }
    bool failed() const { return failed_; }
    const std::uint8_t *data() const { return data_; }
    // Every byte written so far is the mirrored input block's at its own place.
    bool mirrorsInput() const { return mirrored_ != nullptr; }

    bool write(std::span<const std::uint8_t> run) {
        mirrored_ = nullptr;
        if (failed_ || room() < static_cast<std::int64_t>(run.size())) {
            failed_ = true;
            return false;
        }
        copyBlockBytes(data_ + index_, run.data(), run.size());
        index_ += static_cast<std::int32_t>(run.size());
        return true;
    }
    bool writeByte(std::uint8_t value) { return write(std::span<const std::uint8_t>(&value, 1)); }

    // Writes a run of the mirrored input block: where it stands at the same place in the output
    // as in the input, it is there already (and fits, as the whole input block does); anywhere
    // else it is copied as write() copies it.
    bool passOn(std::span<const std::uint8_t> run) {
        if (mirrored_ != nullptr && run.data() == mirrored_ + (index_ - 4)) {
            index_ += static_cast<std::int32_t>(run.size());
            return true;
        }
        return write(run);
    }

    // Takes back what was written from index on (a message left out after all), together with
    // a refused write. The mirrored bytes behind it are still those of the input.
    void rewind(std::int32_t index) {
        if (index >= 4 && index <= index_) index_ = index;
        failed_ = false;
    }
    // Lets a handler change a byte it has already written (blanked text, a mask bit); a run
    // passed on after a rewind behind it must then be copied.
    void patchByte(std::int32_t index, std::uint8_t value) {
        mirrored_ = nullptr;
        if (index >= 4 && index < index_) data_[index] = value;
    }

    std::int32_t lengthField() const { return static_cast<std::int32_t>(littleEndian32(data_)); }
    void setLengthField(std::int32_t value) { storeLittleEndian32(data_, static_cast<std::uint32_t>(value)); }

  private:
    std::uint8_t *data_ = nullptr;
    std::int32_t capacity_ = 0;
    std::int32_t index_ = 4;
    bool failed_ = false;
    // The input block whose bytes stand from index 4 on, in so far as the output still is the
    // input: from index_ on they are mirrored_'s from index_ - 4 on. nullptr once it differs, and
    // with a failed writer.
    const std::uint8_t *mirrored_ = nullptr;
};
