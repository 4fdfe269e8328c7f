// Helpers for the message handler tests: a rewrite state holding one block, the walk or a single
// handler run over it with standard output captured, and the bytes of the assembled output block.
#pragma once

#include "common/settings.h"
#include "quake2/message_walker.h"
#include "quake2/rewrite_state.h"
#include "tests/quake2_demo_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace walk_support {

// Input file offset given to every test block's length field; the damaged-block line names it.
inline constexpr std::int64_t blockOffset = 1000;

// Puts data into the input block and starts the walk of that block, as the block loop does.
inline void loadBlock(RewriteState &state, const q2::Bytes &data) {
    std::copy(data.begin(), data.end(), state.inputBlock.begin());
    state.inputOffset = blockOffset + 4;
    state.beginBlock(static_cast<std::int32_t>(data.size()));
}

// The lines of a walk in a test go straight to standard output, where the test captures them.
inline Console &printingConsole() {
    static Console console;
    return console;
}

// The record is far too large for the stack.
inline std::unique_ptr<RewriteState> stateFor(const q2::Bytes &data, const Settings &settings = {}) {
    auto state = std::make_unique<RewriteState>(settings, printingConsole());
    loadBlock(*state, data);
    return state;
}

// Runs f with standard output captured and returns what it printed.
template <typename F> std::string printedBy(F &&f) {
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline std::string walk(RewriteState &state) {
    return printedBy([&] { walkMessages(state); });
}

// Runs the handler that the command byte at readIndex chooses, once, and sets the length field
// as the walk does, to what the block would hold with the rest copied as it stands.
inline std::string runHandler(RewriteState &state) {
    const std::string printed = printedBy(
        [&] { messageTable[state.inputBlock[static_cast<std::size_t>(state.in.readIndex())]].handler(state); });
    state.out.setLengthField(state.projectedLength());
    return printed;
}

// The output block as it would be written: length field and data, writeIndex bytes.
inline q2::Bytes writtenBlock(const RewriteState &state) {
    return q2::Bytes(state.outputBlock.begin(), state.outputBlock.begin() + state.out.writeIndex());
}

// The assembled data behind the length field.
inline q2::Bytes writtenData(const RewriteState &state) {
    return q2::Bytes(state.outputBlock.begin() + 4, state.outputBlock.begin() + state.out.writeIndex());
}

inline q2::Bytes inputData(const RewriteState &state) {
    return q2::Bytes(state.inputBlock.begin(), state.inputBlock.begin() + state.blockLength);
}

inline q2::Bytes concat(q2::Bytes first, const q2::Bytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The diagnostic dump of a block: rows of 16 upper-case two-digit numbers, each followed by a
// blank, one line per row.
inline std::string dumpText(const q2::Bytes &bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0 && i % 16 == 0) text += '\n';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
        text += ' ';
    }
    return text + '\n';
}

inline std::string damagedLine(const std::string &message) {
    return "Damaged block at offset " + std::to_string(blockOffset) + ": " + message +
           " runs past the end of the block; the rest of the block is kept unchanged.\n";
}

// Walks every cut of message (1 to all but one of its bytes) behind prefix, alone in its block:
// the walk must report the message once, keep what the prefix made of itself, copy the cut
// message's bytes as they stand and leave a length field that counts the bytes behind it.
inline void expectCleanCuts(const q2::Bytes &prefix, const q2::Bytes &prefixOutput, const q2::Bytes &message,
                            const std::string &name, const Settings &settings = {}) {
    for (std::size_t cut = 1; cut < message.size(); ++cut) {
        SCOPED_TRACE(name + " cut to " + std::to_string(cut) + " of " + std::to_string(message.size()) + " bytes");
        const q2::Bytes cutMessage(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto state = stateFor(concat(prefix, cutMessage), settings);
        const std::string printed = walk(*state);
        EXPECT_EQ(printed, damagedLine(name));
        EXPECT_EQ(writtenData(*state), concat(prefixOutput, cutMessage));
        EXPECT_EQ(state->out.lengthField(), state->out.writeIndex() - 4);
    }
}

// A test sets "-t" and "-s<n>" for the states it builds; both start off.
class HandlerTest : public testing::Test {
  protected:
    std::int32_t levelClockEnabled = 0;
    std::int32_t slowMotionRepeats = 0;

    Settings settings() const {
        Settings s;
        s.levelClockEnabled = levelClockEnabled;
        s.slowMotionRepeats = slowMotionRepeats;
        return s;
    }
    std::unique_ptr<RewriteState> stateFor(const q2::Bytes &data) const {
        return walk_support::stateFor(data, settings());
    }
    void expectCleanCuts(const q2::Bytes &prefix, const q2::Bytes &prefixOutput, const q2::Bytes &message,
                         const std::string &name) const {
        walk_support::expectCleanCuts(prefix, prefixOutput, message, name, settings());
    }
};

} // namespace walk_support
