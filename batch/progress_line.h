// The one line a long run draws on standard error when that is a terminal: recordings done of
// all, megabytes read, the rate and the time left, redrawn in place and erased at the end. Never
// drawn when standard error is not a terminal, nor in a run's first second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ProgressLine {
  public:
    explicit ProgressLine(const std::vector<std::string> &paths);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Where a recording's input counts the bytes it reads.
    std::atomic<std::int64_t> &bytesRead() { return bytesRead_; }
    void recordingDone() { done_.fetch_add(1, std::memory_order_relaxed); }
    // True while the line may be drawn: standard error is a terminal and the run goes on.
    bool drawing() const { return drawer_.joinable(); }
    // Runs `print`, which writes on standard output, with the line taken away before and standard
    // output flushed before the line may be drawn again, so that the two never mix on a terminal.
    void printAbove(const std::function<void()> &print);
    // Stops drawing and takes the line away.
    void finish();

  private:
    void draw();
    void drawUntilDone();
    // Takes a drawn line away; with the mutex held.
    void wipe();

    const int recordings_;
    std::int64_t totalBytes_ = 0; // of the recordings whose size can be told
    std::atomic<std::int64_t> bytesRead_{0};
    std::atomic<int> done_{0};
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_; // standard error's line
    std::condition_variable wake_;
    bool drawn_ = false;
    int drawnLength_ = 0;
    bool finished_ = false;
    std::thread drawer_;
};
