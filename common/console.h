// Lines for standard output. A splitter that must tell things in another order than it learns
// them (the Quake splitter writes levels while it scans, but reports them after the scan) holds
// its lines back and releases them where they belong.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class Console {
  public:
    // Prints at once, or keeps the line while the console is held.
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void
    print(const char *format, ...) {
        va_list arguments;
        va_start(arguments, format);
        if (held_) {
            va_list copy;
            va_copy(copy, arguments);
            const int length = std::vsnprintf(nullptr, 0, format, copy);
            va_end(copy);
            if (length > 0) {
                std::string &kept = parts_.back();
                const std::size_t start = kept.size();
                kept.resize(start + static_cast<std::size_t>(length) + 1);
                std::vsnprintf(&kept[start], static_cast<std::size_t>(length) + 1, format, arguments);
                kept.resize(start + static_cast<std::size_t>(length));
            }
        } else {
            std::vprintf(format, arguments);
        }
        va_end(arguments);
    }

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

    // What was kept, emptied; the console stays held.
    std::string take() {
        std::string text;
        for (std::string &part : parts_) text += part;
        parts_.assign(1, std::string());
        return text;
    }

  private:
    bool held_ = false;
    std::vector<std::string> parts_ = std::vector<std::string>(1);
};
