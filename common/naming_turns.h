// Recordings split at once name their levels in input order: a recording's levels take their
// names only once every recording before it has ended, so that the names, the files and the
// lines of a run are the same however many recordings are split at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A set of names held in little memory, since a run keeps every name it gives: the names' bytes
// one behind the other, each ended by a zero byte (no path holds one), and a table of where each
// begins, looked up by the name's hash. A name costs its length and some 13 bytes, where a node
// of a std::set of strings costs some 80; a recording of thousands of levels keeps its memory.
class NameSet {
  public:
    std::size_t count(std::string_view name) const { return slots_.empty() || slots_[slotOf(name)] == 0 ? 0 : 1; }

    void insert(std::string_view name) {
        if (count(name) != 0) return;
        if (2 * (starts_.size() + 1) > slots_.size()) grow();
        slots_[slotOf(name)] = static_cast<std::uint32_t>(starts_.size() + 1);
        starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        bytes_.append(name);
        bytes_.push_back('\0');
    }

  private:
    static std::uint32_t hashOf(std::string_view name) {
        std::uint32_t hash = 2166136261u; // FNV-1a
        for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        return hash;
    }
    std::string_view nameAt(std::uint32_t slotValue) const {
        return std::string_view(bytes_.c_str() + starts_[slotValue - 1]);
    }
    // The slot that holds the name, or the empty one where it would go.
    std::size_t slotOf(std::string_view name) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hashOf(name) & mask;; slot = (slot + 1) & mask)
            if (slots_[slot] == 0 || nameAt(slots_[slot]) == name) return slot;
    }
    void grow() {
        std::vector<std::uint32_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
        old.swap(slots_);
        for (const std::uint32_t value : old)
            if (value != 0) slots_[slotOf(nameAt(value))] = value;
    }

    std::string bytes_;
    std::vector<std::uint32_t> starts_; // where each name begins in bytes_
    std::vector<std::uint32_t> slots_;  // 1 + the name's index in starts_, or 0; a power of 2, at most half full
};

// The names a run (or a recording split alone) has given, and for each stem in each folder the
// first number not yet found taken, so that the thousandth level on one map asks for one name,
// not a thousand.
struct GivenNames {
    NameSet names;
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
