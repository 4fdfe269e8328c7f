// The handlers of the interrupting signals. They do only what is safe in a handler: remove one
// file by a name kept ready beforehand, write one line and end the process.
#include "common/interruption.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

constexpr std::size_t longestPath = 8192;
char scratchPath[longestPath];
volatile std::sig_atomic_t scratchArmed = 0;

extern "C" void endInterruptedRun(int signalNumber) {
    if (scratchArmed) MAPCARVE_UNLINK(scratchPath);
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
    struct sigaction action {};
    action.sa_handler = endInterruptedRun;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
#endif
}

void setScratchFileToRemove(const char *path) {
    scratchArmed = 0;
    if (path == nullptr) return;
    const std::size_t length = std::strlen(path);
    if (length >= longestPath) return; // a name this long is left behind rather than cut
    std::memcpy(scratchPath, path, length + 1);
    scratchArmed = 1;
}
