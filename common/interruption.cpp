// The handlers of the interrupting signals. They do only what is safe in a handler: remove the
// files by names kept ready beforehand, note the signal, and, on a second signal, write one line
// and end the process.
#include "common/interruption.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#if defined(_WIN32)
#include <io.h>
#include <stdio.h>
#define MAPCARVE_UNLINK _unlink
#define MAPCARVE_WRITE _write
#else
#include <unistd.h>
#define MAPCARVE_UNLINK unlink
#define MAPCARVE_WRITE write
#endif

namespace {

// Scratch files in flight at once: one being written and the ones waiting for their names, of
// every recording split at once. Most names are short and take a short slot; a name in a deeply
// nested output folder takes a long one. The flags a run looks through lie apart from the names,
// and a name's page is touched only once a slot that far up has been used.
constexpr int shortSlots = 4096;
constexpr std::size_t shortPath = 256;
constexpr int longSlots = 64;
constexpr std::size_t longestPath = 4096;
constexpr int scratchSlots = shortSlots + longSlots;

struct ScratchSlots {
    std::atomic<bool> armed[scratchSlots];
    char shortPaths[shortSlots][shortPath];
    char longPaths[longSlots][longestPath];

    char *path(int slot) { return slot < shortSlots ? shortPaths[slot] : longPaths[slot - shortSlots]; }
};
constinit ScratchSlots scratchFiles{};
std::mutex slotsMutex; // taken by arming and disarming, never by the handler
std::atomic<int> interruptedBy{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handler reads these without a lock");

extern "C" void endInterruptedRun(int signalNumber) {
#if defined(_WIN32)
    // Windows puts the default handler back before it calls this one: a second signal must find
    // this one again.
    std::signal(signalNumber, endInterruptedRun);
#endif
    for (int i = 0; i < scratchSlots; ++i)
        if (scratchFiles.armed[i].load()) MAPCARVE_UNLINK(scratchFiles.path(i));
    if (interruptedBy.exchange(signalNumber) == 0) return; // the splitters stop and say what was kept
    const auto written = MAPCARVE_WRITE(1, interruptedLine, static_cast<unsigned>(std::strlen(interruptedLine)));
    (void)written;
    std::_Exit(128 + signalNumber);
}

} // namespace

void removeScratchFileOnInterruption() {
#if defined(_WIN32)
    std::signal(SIGINT, endInterruptedRun);
    std::signal(SIGTERM, endInterruptedRun);
    std::signal(SIGBREAK, endInterruptedRun);
#else
    // Without SA_RESTART, a read that waits for a pipe returns, so that the run notices.
    struct sigaction action {};
    action.sa_handler = endInterruptedRun;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
#endif
}

int armScratchFile(const char *path) {
    const std::size_t length = std::strlen(path);
    if (length >= longestPath) return -1;
    const std::lock_guard<std::mutex> lock(slotsMutex);
    for (int i = length < shortPath ? 0 : shortSlots; i < scratchSlots; ++i) {
        if (scratchFiles.armed[i].load()) continue;
        std::memcpy(scratchFiles.path(i), path, length + 1);
        scratchFiles.armed[i].store(true); // only once the whole name stands there
        return i;
    }
    return -1;
}

void disarmScratchFile(int slot) {
    if (slot < 0) return;
    const std::lock_guard<std::mutex> lock(slotsMutex);
    scratchFiles.armed[slot].store(false);
}

int interruptionSignal() { return interruptedBy.load(std::memory_order_relaxed); }
