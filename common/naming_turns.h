// Recordings split at once name their levels in input order: a recording's levels take their
// names only once every recording before it has ended, so that the names, the files and the
// lines of a run are the same however many recordings are split at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The names a run (or a recording split alone) has given, and for each stem in each folder the
// first number not yet found taken, so that the thousandth level on one map asks for one name,
// not a thousand.
struct GivenNames {
    std::set<std::string> names;
    std::map<std::string, int> nextNumber; // by the stem's path and extension
};

class NamingTurns {
  public:
    // At most `walking` recordings are walked at once ("-j"); one whose walk is over and that
    // waits for its turn to name its levels leaves its place to the next.
    NamingTurns(int recordings, int walking)
        : ended_(static_cast<std::size_t>(recordings), false), walkOver_(static_cast<std::size_t>(recordings), false),
          turnOf_(static_cast<std::size_t>(recordings)), walkingMost_(walking) {}

    // Called when a walk is over before the recording's turn and fewer workers wait for a place
    // than there are places: the run may start another worker, so that the place does not stay
    // empty while this recording waits.
    void whenNoWorkerIsFree(std::function<void()> call) { noWorkerFree_ = std::move(call); }

    // Waits for a place among the recordings walked at once.
    void beginWalk() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++free_;
        placeFree_.wait(lock, [&] { return walking_ < walkingMost_; });
        --free_;
        ++walking_;
    }

    // The recording's walk is over (once; later calls change nothing): its place is free.
    void endWalk(int recording) {
        bool noWorkerFree = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (walkOver_[static_cast<std::size_t>(recording)]) return;
            walkOver_[static_cast<std::size_t>(recording)] = true;
            --walking_;
            // Every place free, this one among them, wants a worker that waits for one.
            noWorkerFree = next_ < recording && free_ < walkingMost_ - walking_;
        }
        placeFree_.notify_one();
        if (noWorkerFree && noWorkerFree_) noWorkerFree_();
    }

    // A place taken by beginWalk for no recording (none was left) is given back.
    void giveBackWalk() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --walking_;
        }
        placeFree_.notify_one();
    }

    // True when every recording before this one has ended.
    bool isTurnOf(int recording) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return next_ >= recording;
    }

    void waitForTurn(int recording) {
        std::unique_lock<std::mutex> lock(mutex_);
        turnOf_[static_cast<std::size_t>(recording)].wait(lock, [&] { return next_ >= recording; });
    }

    // The names the run's recordings have given, which a later recording (and a list, which makes
    // no file) must pass over as it would find them taken. Used in a recording's turn only, one
    // recording at a time.
    GivenNames &given() { return given_; }

    // A number for a scratch file no other recording of the run has used, so that a recording
    // whose levels wait in their scratch files finds the next name free at the first look.
    int takeScratchNumber() { return nextScratch_.fetch_add(1); }

    // The recording has named all its levels and printed its lines. Only the recording whose
    // turn comes now is woken: every one between has ended already.
    void end(int recording) {
        std::size_t woken = ended_.size();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_[static_cast<std::size_t>(recording)] = true;
            while (next_ < static_cast<int>(ended_.size()) && ended_[static_cast<std::size_t>(next_)]) ++next_;
            woken = static_cast<std::size_t>(next_);
        }
        if (woken < turnOf_.size()) turnOf_[woken].notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable placeFree_;
    std::vector<bool> ended_;
    std::vector<bool> walkOver_;
    std::vector<std::condition_variable> turnOf_; // one for each recording, woken when its turn comes
    int walkingMost_;
    int walking_ = 0;
    int free_ = 0; // workers that wait for a place, or are given one and have not taken it yet
    std::function<void()> noWorkerFree_;
    int next_ = 0; // the first recording that has not ended
    GivenNames given_;
    std::atomic<int> nextScratch_{0};
};
