// Lines for standard output. A splitter that must tell things in another order than it learns
// them (the Quake splitter writes levels while it scans, but reports them after the scan) holds
// its lines back and releases them where they belong. Held lines beyond 64 KiB wait in a
// temporary file where the system has one (common/platform), so that a recording of thousands of
// levels holds them in bounded memory.
#pragma once

#include "common/platform.h"
#include "common/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class Console {
  public:
    Console() = default;
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;
    ~Console() {
        if (spill_ != nullptr) std::fclose(spill_);
    }

    // Prints at once, or keeps the line while the console is held.
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void
    print(const char *format, ...) {
        va_list arguments;
        va_start(arguments, format);
        printList(format, arguments);
        va_end(arguments);
    }

    // A line that tells how the work goes (a level found, a file written), left out by a quiet
    // console, which prints only what went wrong.
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void
    progress(const char *format, ...) {
        if (quiet_) return;
        va_list arguments;
        va_start(arguments, format);
        printList(format, arguments);
        va_end(arguments);
    }
    void beQuiet() { quiet_ = true; }
    bool quiet() const { return quiet_; }

    // Lines printed at once go through `outlet`, which writes them on standard output, rather
    // than straight there: the progress line must be taken away before each.
    void sendThrough(std::function<void(const char *)> outlet) { outlet_ = std::move(outlet); }

    void hold() { held_ = true; }
    // Prints what was kept, in order, and prints at once from now on.
    void release() {
        const std::string text = take();
        if (!text.empty()) std::fputs(text.c_str(), stdout);
        held_ = false;
    }
    bool held() const { return held_; }

    // A place among the kept lines for text that is known only later (the line naming a level
    // file that gets its name once the recordings before have ended); held consoles only.
    std::size_t reserve() {
        parts_.emplace_back();
        const std::size_t place = parts_.size() - 1;
        parts_.emplace_back();
        return place;
    }
    void fill(std::size_t place, std::string text) { parts_[place] = std::move(text); }

    // What was kept goes on to `to`, piece by piece, so that a long text is never held twice;
    // this console is emptied and stays held.
    void passOn(Console &to) {
        readSpill([&to](const std::string &piece) { to.print("%s", piece.c_str()); });
        for (std::string &part : parts_)
            if (!part.empty()) to.print("%s", part.c_str());
        parts_.assign(1, std::string());
    }

    // What was kept, emptied; the console stays held.
    std::string take() {
        std::string text;
        readSpill([&text](const std::string &piece) { text += piece; });
        for (std::string &part : parts_) text += part;
        parts_.assign(1, std::string());
        return text;
    }

  private:
    void printList(const char *format, va_list arguments) {
        if (!held_ && !outlet_) {
            std::vprintf(format, arguments);
            return;
        }
        if (held_) {
            appendFormatted(parts_.back(), format, arguments);
            spillIfLong();
            return;
        }
        std::string text;
        appendFormatted(text, format, arguments);
        if (!text.empty()) outlet_(text.c_str());
    }

    static constexpr std::size_t heldInMemoryMost = 64 * 1024;

    // Held text with no place in it still to be filled moves to the temporary file once it is
    // long, behind what went there before; where no temporary file can be made, it stays here.
    // A write that fails stays here too, and may have left part of its bytes in the file (a
    // temporary folder that fills up): the next write begins where the text moved there ends,
    // over them, and where the file cannot be set back there, the rest of the text stays here.
    void spillIfLong() {
        if (parts_.size() != 1 || parts_[0].size() < heldInMemoryMost || spillStopped_) return;
        if (spill_ == nullptr) spill_ = temporaryFile();
        if (spill_ == nullptr) return;
        if (std::fwrite(parts_[0].data(), 1, parts_[0].size(), spill_) != parts_[0].size()) {
            std::clearerr(spill_);
            spillStopped_ = std::fseek(spill_, static_cast<long>(spilled_), SEEK_SET) != 0;
            return;
        }
        spilled_ += parts_[0].size();
        parts_[0].clear();
    }

    // The text in the temporary file, in pieces of at most heldInMemoryMost bytes, handed to
    // `take`; the file is closed, which removes it.
    template <typename Take> void readSpill(Take take) {
        if (spill_ == nullptr) return;
        std::rewind(spill_);
        std::string piece(heldInMemoryMost, '\0');
        for (std::size_t left = spilled_; left > 0;) {
            const std::size_t got = std::fread(piece.data(), 1, std::min(left, piece.size()), spill_);
            if (got == 0) break;
            take(piece.substr(0, got));
            left -= got;
        }
        std::fclose(spill_);
        spill_ = nullptr;
        spilled_ = 0;
        spillStopped_ = false;
    }

    bool held_ = false;
    bool quiet_ = false;
    std::function<void(const char *)> outlet_;
    std::vector<std::string> parts_ = std::vector<std::string>(1);
    std::FILE *spill_ = nullptr; // held text moved out of memory, before parts_
    std::size_t spilled_ = 0;
    bool spillStopped_ = false; // a failed write could not be undone: no more text moves there
};
