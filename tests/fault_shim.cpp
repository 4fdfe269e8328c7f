// A library the fault tests preload into the executable: it makes the Nth call of one file
// function on one name fail, as a full or read-only disk would, and passes every other call on.
// MAPCARVE_FAIL_CALL is "fopen" (opens for writing only) or "rename" (by the old name),
// MAPCARVE_FAIL_NAME the file name, MAPCARVE_FAIL_AT the number of the call that fails (from 1).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

int matchingCalls = 0;

// True when this call is the one that must fail.
bool failsNow(const char *call, const char *name) {
    const char *wanted = std::getenv("MAPCARVE_FAIL_CALL");
    const char *wantedName = std::getenv("MAPCARVE_FAIL_NAME");
    const char *at = std::getenv("MAPCARVE_FAIL_AT");
    if (wanted == nullptr || wantedName == nullptr || std::strcmp(wanted, call) != 0 || name == nullptr ||
        std::strcmp(wantedName, name) != 0)
        return false;
    ++matchingCalls;
    return matchingCalls == (at != nullptr ? std::atoi(at) : 1);
}

template <typename Function> Function next(const char *symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

FILE *openUnlessFailing(const char *symbol, const char *name, const char *mode) {
    using Open = FILE *(*)(const char *, const char *);
    static Open realOpen = next<Open>("fopen");
    static Open realOpen64 = next<Open>("fopen64");
    const bool writing = mode != nullptr && std::strchr(mode, 'w') != nullptr;
    if (writing && failsNow("fopen", name)) {
        errno = EACCES;
        return nullptr;
    }
    Open open = std::strcmp(symbol, "fopen64") == 0 && realOpen64 != nullptr ? realOpen64 : realOpen;
    return open(name, mode);
}

} // namespace

extern "C" {

FILE *fopen(const char *name, const char *mode) { return openUnlessFailing("fopen", name, mode); }
FILE *fopen64(const char *name, const char *mode) { return openUnlessFailing("fopen64", name, mode); }

int rename(const char *from, const char *to) {
    using Rename = int (*)(const char *, const char *);
    static Rename realRename = next<Rename>("rename");
    if (failsNow("rename", from)) {
        errno = EACCES;
        return -1;
    }
    return realRename(from, to);
}

} // extern "C"
