// Lines for standard output. A splitter that must tell things in another order than it learns
// them (the Quake splitter writes levels while it scans, but reports them after the scan) holds
// its lines back and releases them where they belong.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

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
                const std::size_t start = kept_.size();
                kept_.resize(start + static_cast<std::size_t>(length) + 1);
                std::vsnprintf(&kept_[start], static_cast<std::size_t>(length) + 1, format, arguments);
                kept_.resize(start + static_cast<std::size_t>(length));
            }
        } else {
            std::vprintf(format, arguments);
        }
        va_end(arguments);
    }

    void hold() { held_ = true; }
    // Prints what was kept, in order, and prints at once from now on.
    void release() {
        if (!kept_.empty()) std::fputs(kept_.c_str(), stdout);
        kept_.clear();
        held_ = false;
    }
    bool held() const { return held_; }
    // What was kept, emptied; the console stays held.
    std::string take() {
        std::string text = std::move(kept_);
        kept_.clear();
        return text;
    }

  private:
    bool held_ = false;
    std::string kept_;
};
