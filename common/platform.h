// The few file calls that differ between Windows and POSIX systems: a file made new or not at
// all, standard input in binary mode, positions in a file past 2 GiB, where Windows' `long` has
// 32 bits, and a read of what a pipe has at hand; and what the page, built with Emscripten for a
// browser, lacks.
#pragma once

#include <cstddef>
#include <cstdio>

// Gzip data is unpacked by the tool itself, through zlib. The page has no zlib: the browser
// unpacks a gzipped recording before the splitter reads it, so there every recording's bytes are
// read as they are. (The page has no threads and no signals either: it splits one recording per
// run, which starts no thread, and nothing interrupts it.)
#if defined(__EMSCRIPTEN__)
#define MAPCARVE_UNPACKS_GZIP 0
#else
#define MAPCARVE_UNPACKS_GZIP 1
#endif

// Creates `path` for writing in binary mode, failing with errno EEXIST when any entry of that
// name is there already: an existing file is never opened, let alone emptied. On Windows the
// file may be deleted while it is open, so that an interrupted run can remove it. nullptr, with
// errno set, when it cannot be made.
std::FILE *createNewFile(const char *path);

// Gives the file `from` the name `to` only if no entry bears that name at that instant, in one
// step, so that runs writing into one folder at once never replace each other's files. Returns
// 0 on success, EEXIST when the name is taken, or the system's error number. Where the system
// refuses the no-replace rename (some network and older file systems), a hard link to the new
// name and the removal of the old one do the same, atomically on NFS as well.
int renameWithoutReplacing(const char *from, const char *to);

// 0 when new files can be made in the folder `path`, or the system's error number why not (a
// folder that is read-only or that the user may not write); where the system cannot tell
// beforehand (Windows' access rights), 0, and the first file made says.
int folderWriteError(const char *path);

// True when the stream is a terminal (a console window on Windows).
bool isTerminal(std::FILE *stream);

// The position in the file, in 64 bits; -1 when it cannot be told (a pipe).
long long tellFile(std::FILE *file);

// Moves to a position given in 64 bits, as std::fseek does; true when it succeeded.
bool seekFile(std::FILE *file, long long offset, int origin);

// Bytes from the current position to the end of the file, or -1 when that cannot be told (a
// pipe, a terminal).
long long bytesToEnd(std::FILE *file);

// Standard input, set to binary mode where the system tells text from binary (Windows).
std::FILE *standardInputInBinary();

// A temporary file for bytes a run sets aside, removed when it is closed or the process ends;
// nullptr where there is none to be had, and on Windows, whose C library makes such files in the
// drive's root under names that runs side by side share, and in the page, whose files are in
// memory anyway.
std::FILE *temporaryFile();

// Reads up to count bytes of an unbuffered file into bytes, as many as the file has at hand: from
// a pipe, what one read gives, without waiting for the rest. 0 only at the end of the file, on a
// read error, or when a signal that interrupts the run cut the read short. (Where the system has
// no such read, Windows and the page, and from a stream over memory, as many as fread gives.)
std::size_t readAvailable(std::FILE *file, unsigned char *bytes, std::size_t count);
