// Exclusive creation, 64-bit positions and reads of what a pipe has at hand, with the calls each
// system offers.
#include "common/platform.h"

#include "common/interruption.h"

#include <cerrno>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

namespace {

// The errno whose text, printed as the reason of a failed creation, says what Windows said.
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return EINVAL;
    default:
        return EIO;
    }
}

} // namespace

std::FILE *createNewFile(const char *path) {
    // CREATE_NEW makes the file or fails; FILE_SHARE_DELETE lets the interruption handler
    // delete it while this handle is still open.
    const HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        DeleteFileA(path);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE *file = _fdopen(descriptor, "wb");
    if (file == nullptr) {
        const int error = errno;
        _close(descriptor); // closes the handle as well
        DeleteFileA(path);
        errno = error;
    }
    return file;
}

int renameWithoutReplacing(const char *from, const char *to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is taken.
    if (MoveFileExA(from, to, 0)) return 0;
    return errnoOf(GetLastError());
}

long long tellFile(std::FILE *file) { return _ftelli64(file); }

bool isTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

bool seekFile(std::FILE *file, long long offset, int origin) { return _fseeki64(file, offset, origin) == 0; }

namespace {
// Windows' C library seeks on a pipe without failing: only a file on a disk has a size.
bool mayHaveSize(std::FILE *file) {
    const int descriptor = _fileno(file);
    return descriptor >= 0 && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor))) == FILE_TYPE_DISK;
}
} // namespace

std::FILE *standardInputInBinary() {
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

// The read-only attribute of a folder does not keep files out of it, and the rights that do are
// not told by a look: the first file made says.
int folderWriteError(const char *) { return 0; }

#else

std::FILE *createNewFile(const char *path) {
    // "x": made new or not at all (C11, POSIX).
    return std::fopen(path, "wbx");
}

int folderWriteError(const char *path) { return access(path, W_OK | X_OK) == 0 ? 0 : errno; }

namespace {

// link() makes the new name only if it is free; the old one is removed once the new one stands.
// A file system without hard links (FAT, and the page's files in memory, which say EMLINK) leaves
// only a rename behind a look at the name, which still never replaces a file that stood there
// before.
int linkThenUnlink(const char *from, const char *to) {
    if (link(from, to) == 0) {
        unlink(from);
        return 0;
    }
    const int error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) return error;
    if (access(to, F_OK) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return std::rename(from, to) == 0 ? 0 : errno;
}

} // namespace

int renameWithoutReplacing(const char *from, const char *to) {
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS: the file system or the kernel does not know the flag.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
    return linkThenUnlink(from, to);
}

#if defined(__EMSCRIPTEN__)
// The page's standard output and error are lines handed to the page, never a terminal, though
// they say they are one.
bool isTerminal(std::FILE *) { return false; }
#else
bool isTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }
#endif

static_assert(sizeof(off_t) >= 8, "positions past 2 GiB need a 64-bit off_t");

long long tellFile(std::FILE *file) { return static_cast<long long>(ftello(file)); }

bool seekFile(std::FILE *file, long long offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

namespace {
bool mayHaveSize(std::FILE *) { return true; } // a pipe refuses to seek
} // namespace

std::FILE *standardInputInBinary() { return stdin; }

#endif

#if defined(_WIN32) || defined(__EMSCRIPTEN__)
std::FILE *temporaryFile() { return nullptr; }
#else
std::FILE *temporaryFile() { return std::tmpfile(); }
#endif

#if defined(_WIN32) || defined(__EMSCRIPTEN__)
std::size_t readAvailable(std::FILE *file, unsigned char *bytes, std::size_t count) {
    return std::fread(bytes, 1, count, file);
}
#else
std::size_t readAvailable(std::FILE *file, unsigned char *bytes, std::size_t count) {
    const int descriptor = fileno(file);
    if (descriptor < 0) return std::fread(bytes, 1, count, file); // a stream over memory
    for (;;) {
        const ssize_t got = read(descriptor, bytes, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal that interrupts the run ends the read, so that the run notices; any other
        // one that cut it short is no end of the file.
        if (errno != EINTR || interruptionSignal() != 0) return 0;
    }
}
#endif

long long bytesToEnd(std::FILE *file) {
    if (!mayHaveSize(file)) return -1;
    const long long start = tellFile(file);
    if (start < 0 || !seekFile(file, 0, SEEK_END)) return -1;
    const long long end = tellFile(file);
    seekFile(file, start, SEEK_SET);
    return end < 0 ? -1 : end - start;
}
