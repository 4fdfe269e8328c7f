// Recordings split at once name their levels in input order: a recording's levels take their
// names only once every recording before it has ended, so that the names, the files and the
// lines of a run are the same however many recordings are split at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class NamingTurns {
  public:
    explicit NamingTurns(int recordings) : ended_(static_cast<std::size_t>(recordings), false) {}

    // True when every recording before this one has ended.
    bool isTurnOf(int recording) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return next_ >= recording;
    }

    void waitForTurn(int recording) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return next_ >= recording; });
    }

    // The names the run's recordings have given, which a list (that makes no file) must pass over
    // as a run would find them taken. Used in a recording's turn only, one recording at a time.
    std::set<std::string> &given() { return given_; }

    // The recording has named all its levels and printed its lines.
    void end(int recording) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_[static_cast<std::size_t>(recording)] = true;
            while (next_ < static_cast<int>(ended_.size()) && ended_[static_cast<std::size_t>(next_)]) ++next_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::vector<bool> ended_;
    int next_ = 0; // the first recording that has not ended
    std::set<std::string> given_;
};
