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
    // At most `walking` recordings are walked at once ("-j"); one whose walk is over and that
    // waits for its turn to name its levels leaves its place to the next.
    NamingTurns(int recordings, int walking)
        : ended_(static_cast<std::size_t>(recordings), false), walkOver_(static_cast<std::size_t>(recordings), false),
          walkingMost_(walking) {}

    // Waits for a place among the recordings walked at once.
    void beginWalk() {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return walking_ < walkingMost_; });
        ++walking_;
    }

    // The recording's walk is over (once; later calls change nothing): its place is free.
    void endWalk(int recording) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (walkOver_[static_cast<std::size_t>(recording)]) return;
            walkOver_[static_cast<std::size_t>(recording)] = true;
            --walking_;
        }
        turn_.notify_all();
    }

    // A place taken by beginWalk for no recording (none was left) is given back.
    void giveBackWalk() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --walking_;
        }
        turn_.notify_all();
    }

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
    std::vector<bool> walkOver_;
    int walkingMost_;
    int walking_ = 0;
    int next_ = 0; // the first recording that has not ended
    std::set<std::string> given_;
};
