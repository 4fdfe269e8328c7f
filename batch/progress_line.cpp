// Drawing the progress line: a thread that wakes a few times a second.
#include "batch/progress_line.h"

#include "common/platform.h"
#include "common/text.h"

#include <cstdio>
#include <filesystem>

// Unless standard error is a terminal, no thread starts; drawer_ then stays unjoinable, which
// makes drawing() false and finish() return at once.
ProgressLine::ProgressLine(const std::vector<std::string> &paths) : recordings_(static_cast<int>(paths.size())) {
    if (!isTerminal(stderr)) return;
    for (const std::string &path : paths) {
        std::error_code error;
        const auto size = path == "-" ? 0 : std::filesystem::file_size(path, error);
        if (!error) totalBytes_ += static_cast<std::int64_t>(size);
    }
    // Started last, since the thread reads totalBytes_ without a lock and it must not change any
    // more.
    drawer_ = std::thread([this] { drawUntilDone(); });
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::drawUntilDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
        // The wait gives up the mutex, so printAbove() and finish() get their turn between two
        // draws.
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (!finished_ && std::chrono::steady_clock::now() - start_ >= std::chrono::seconds(1)) draw();
    }
}

void ProgressLine::draw() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double megabytes = static_cast<double>(bytesRead_.load(std::memory_order_relaxed)) / 1e6;
    const double rate = seconds > 0 ? megabytes / seconds : 0;
    std::string left = "-";
    const double total = static_cast<double>(totalBytes_) / 1e6;
    // With 300 MB in all and 100 MB read in 20 s, the rate is 5 MB/s and 40 s are left. Input of
    // unknown size can push the bytes read past the total; the dash then stays.
    if (rate > 0 && total > megabytes) left = hoursMinutesSeconds(static_cast<long long>((total - megabytes) / rate));
    char line[160];
    const int length = std::snprintf(
        line, sizeof line, "%d of %s, %.0f MB read, %.1f MB/s, %s left", done_.load(std::memory_order_relaxed),
        counted(recordings_, "recording", "recordings").c_str(), megabytes, rate, left.c_str());
    // Blanks over what a longer line before left, rather than a terminal's escape, which not
    // every console knows.
    const int blanks = drawnLength_ > length ? drawnLength_ - length : 0;
    std::fprintf(stderr, "\r%s%*s", line, blanks, "");
    std::fflush(stderr);
    drawnLength_ = length;
    drawn_ = true;
}

void ProgressLine::wipe() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r%*s\r", drawnLength_, "");
    std::fflush(stderr);
    drawn_ = false;
    drawnLength_ = 0;
}

// The mutex is held while `print` runs, so callers on several threads take turns. `print` must not
// call printAbove() or finish() itself: the mutex is not recursive.
void ProgressLine::printAbove(const std::function<void()> &print) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wipe();
    print();
    std::fflush(stdout);
}

void ProgressLine::finish() {
    // After a first call has joined the thread, a later one, such as the destructor's, ends here.
    if (!drawer_.joinable()) return;
    {
        // Released before the join, because the drawer needs the mutex to wake and see finished_;
        // holding it would deadlock.
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    wake_.notify_all();
    drawer_.join();
    // Workers may still print above it while an interrupted run ends.
    const std::lock_guard<std::mutex> lock(mutex_);
    wipe();
}
