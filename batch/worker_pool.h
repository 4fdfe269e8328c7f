// A pool of workers that each run one function until it returns, started as the run asks, up to
// a most; and the run's wait for every worker started to end. The function never sees a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
  public:
    WorkerPool(int most, std::function<void()> work) : most_(most), work_(std::move(work)) {}
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;
    ~WorkerPool() { join(); }

    // Starts one more worker, unless `most` have been started or `wanted` says none is needed.
    // Workers may call it too, to start another while they wait.
    void startOne(const std::function<bool()> &wanted) {
        const std::lock_guard<std::mutex> lock(pool_);
        if (started_.load() >= most_ || !wanted()) return;
        started_.fetch_add(1);
        workers_.emplace_back([this] {
            work_();
            {
                const std::lock_guard<std::mutex> ending(endings_);
                ended_.fetch_add(1);
            }
            workerEnded_.notify_one();
        });
    }

    // Waits until every worker started has ended. A worker ending wakes the wait; between, every
    // `look` it calls `meanwhile` (an interruption, which no worker can tell the wait of, is
    // noticed there).
    void waitForAll(std::chrono::milliseconds look, const std::function<void()> &meanwhile) {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(endings_);
                workerEnded_.wait_for(lock, look, [this] { return allEnded(); });
            }
            if (allEnded()) return;
            meanwhile();
        }
    }

    void join() {
        const std::lock_guard<std::mutex> lock(pool_);
        for (std::thread &worker : workers_)
            if (worker.joinable()) worker.join();
    }

  private:
    // Only a worker that has not ended starts another, so once every worker started has ended,
    // none is to come. The ended ones are counted first: the other way round, a worker could
    // start another and end between the two counts, and the one it started would be missed.
    bool allEnded() const {
        const int ended = ended_.load();
        return ended >= started_.load();
    }

    const int most_;
    std::function<void()> work_;
    std::mutex pool_; // the workers started, between the run and the workers that start more
    std::vector<std::thread> workers_;
    std::atomic<int> started_{0};
    std::atomic<int> ended_{0};
    std::mutex endings_; // the run's wait for its workers, woken as each one ends
    std::condition_variable workerEnded_;
};
