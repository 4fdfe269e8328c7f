// A library the fault tests preload into the executable: it makes the Nth call of one file
// function on one name fail, as a full or read-only disk would, and passes every other call on.
// MAPCARVE_FAIL_CALL is "fopen" (opens for writing only) or "rename" (by the old name, whichever
// call gives a file its new name: rename, renameat2 or link), MAPCARVE_FAIL_NAME the file name,
// MAPCARVE_FAIL_AT the number of the call that fails (from 1). "fwrite" fills the disk instead:
// MAPCARVE_FAIL_AT is the number of bytes that all writes together may write before the rest
// fails with ENOSPC, whatever the file. "renameat2-flag" makes every renameat2 that is asked not to
// replace fail with EINVAL, as a network file system that does not know the flag refuses it, and
// appends one byte to the file MAPCARVE_FAIL_NAME for each refusal, so that a test can tell how
// often the link and unlink behind it were used.
// "tmpfile-fwrite" makes the MAPCARVE_FAIL_AT-th fwrite into a file made by tmpfile write half of
// its bytes and fail with ENOSPC, as a temporary folder that fills up and frees again would; every
// other call succeeds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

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

// The file tmpfile made last, and the fwrite calls into it so far.
FILE *temporaryFile = nullptr;
int temporaryWrites = 0;
using MakeTemporary = FILE *(*)();
FILE *remember(FILE *file) {
    temporaryFile = file;
    temporaryWrites = 0;
    return file;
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

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags) {
    using Rename = int (*)(int, const char *, int, const char *, unsigned int);
    static Rename realRename = next<Rename>("renameat2");
    if (failsNow("rename", from)) {
        errno = EACCES;
        return -1;
    }
    const char *wanted = std::getenv("MAPCARVE_FAIL_CALL");
    const char *tally = std::getenv("MAPCARVE_FAIL_NAME");
    if ((flags & RENAME_NOREPLACE) != 0 && wanted != nullptr && std::strcmp(wanted, "renameat2-flag") == 0 &&
        tally != nullptr) {
        const int out = open(tally, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            const char mark = '.';
            (void)!write(out, &mark, 1);
            close(out);
        }
        errno = EINVAL;
        return -1;
    }
    return realRename(fromFolder, from, toFolder, to, flags);
}

int link(const char *from, const char *to) {
    using Link = int (*)(const char *, const char *);
    static Link realLink = next<Link>("link");
    if (failsNow("rename", from)) {
        errno = EACCES;
        return -1;
    }
    return realLink(from, to);
}

FILE *tmpfile() { return remember(next<MakeTemporary>("tmpfile")()); }
FILE *tmpfile64() { return remember(next<MakeTemporary>("tmpfile64")()); }

size_t fwrite(const void *bytes, size_t size, size_t count, FILE *file) {
    using Write = size_t (*)(const void *, size_t, size_t, FILE *);
    static Write realWrite = next<Write>("fwrite");
    static long long written = 0;
    const char *wanted = std::getenv("MAPCARVE_FAIL_CALL");
    if (wanted != nullptr && std::strcmp(wanted, "tmpfile-fwrite") == 0) {
        const char *at = std::getenv("MAPCARVE_FAIL_AT");
        if (file != temporaryFile || ++temporaryWrites != (at != nullptr ? std::atoi(at) : 1))
            return realWrite(bytes, size, count, file);
        const size_t done = realWrite(bytes, size, count / 2, file);
        errno = ENOSPC;
        return done;
    }
    if (wanted == nullptr || std::strcmp(wanted, "fwrite") != 0 || size != 1 || file == stdout)
        return realWrite(bytes, size, count, file);
    const char *at = std::getenv("MAPCARVE_FAIL_AT");
    const long long room = (at != nullptr ? std::atoll(at) : 0) - written;
    const size_t allowed = room <= 0 ? 0 : static_cast<size_t>(room) < count ? static_cast<size_t>(room) : count;
    const size_t done = allowed > 0 ? realWrite(bytes, 1, allowed, file) : 0;
    written += static_cast<long long>(done);
    if (done < count) errno = ENOSPC;
    return done;
}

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
