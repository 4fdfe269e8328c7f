// The one way a splitter reads a recording's bytes: a plain file, standard input, or gzip data
// (told by its magic bytes, whatever the name) unpacked through zlib. The first bytes are read
// before the splitter starts, so that the game can be told by them also from a pipe; they are
// handed out first. Only as many are read ahead as telling the game asks for.
#pragma once

#include "common/console.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Opens the recording at path for binary reading; "-" is standard input (in binary mode on
// Windows). nullptr, with errno set, when it cannot be opened.
std::FILE *openRecordingFile(const std::string &path);

class RecordingInput {
  public:
    // How many of the first bytes are read when the input is opened; lookAhead() reads more.
    static constexpr std::size_t firstBytesAtOpen = 32;

    // Reads from file, which the input closes unless it is standard input. The first
    // firstBytesAtOpen bytes are read here.
    explicit RecordingInput(std::FILE *file);
    ~RecordingInput();
    RecordingInput(const RecordingInput &) = delete;
    RecordingInput &operator=(const RecordingInput &) = delete;

    // The recording's first bytes read ahead so far (uncompressed): firstBytesAtOpen of them,
    // or as many as lookAhead() was asked for; fewer when the recording is shorter or its
    // compressed data is damaged that early.
    std::span<const std::uint8_t> firstBytes() const { return first_; }

    // Reads ahead until count of the first bytes are there, or the recording ends, and gives
    // them all. Before the first read() only: after it, nothing more is read ahead.
    std::span<const std::uint8_t> lookAhead(std::size_t count);

    // Reads up to count bytes into bytes: from a plain file or a pipe, as many as it has at hand,
    // straight into bytes; no byte only where the recording ends, and none after that. Where
    // damaged compressed data ends the recording, the first read asked for bytes there prints
    // the line that says so.
    std::size_t read(std::uint8_t *bytes, std::size_t count);

    // The recording's size in bytes where it can be told (a plain file that can seek), or -1
    // (a pipe, compressed data).
    long long knownSize() const { return size_; }
    bool compressed() const { return gzip_ != nullptr; }
    // The recording ended at damaged compressed data, and the line saying so was printed.
    bool damaged() const { return damaged_; }

    // The bytes of the recording handed out so far: where a stopped run stands.
    long long position() const { return handedOut_; }

    // Closes the file early; reads after it give nothing.
    void close();

    // The line about damaged compressed data goes to console rather than straight out.
    void reportTo(Console &console) { console_ = &console; }
    // The bytes read from the file (compressed ones as they are) are added to counter as they
    // are read, for a run's progress line.
    void countReadInto(std::atomic<std::int64_t> &counter) { bytesRead_ = &counter; }
    // position() is kept in place as well, for a run that must tell where the recording stands
    // while it reads.
    void publishPosition(std::atomic<long long> &place) { position_ = &place; }

  private:
    struct Gzip; // zlib's state, kept out of this header

    std::size_t readFile(std::uint8_t *bytes, std::size_t count);
    // Reads until count bytes are there or the file ends.
    std::size_t readFileFully(std::uint8_t *bytes, std::size_t count);
    std::size_t readUncounted(std::uint8_t *bytes, std::size_t count);
    std::size_t inflateInto(std::uint8_t *bytes, std::size_t count);

    std::FILE *file_;
    long long size_ = -1;
    std::unique_ptr<Gzip> gzip_;
    std::vector<std::uint8_t> first_; // the first bytes read ahead
    std::size_t firstHandedOut_ = 0;
    long long produced_ = 0; // of compressed data: the bytes unpacked so far, the first bytes among them
    bool ended_ = false;     // no byte is left to read
    bool damaged_ = false;
    Console *console_ = nullptr;
    long long handedOut_ = 0;
    std::atomic<long long> *position_ = nullptr;
    std::atomic<std::int64_t> *bytesRead_ = nullptr;
};
