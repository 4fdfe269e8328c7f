// An interrupted run (SIGINT, SIGTERM, SIGHUP) leaves no scratch file behind: the level being
// written is removed, the levels already named stay, one line says so, and the process ends
// with 128 plus the signal's number.
#pragma once

inline constexpr const char *interruptedLine = "Interrupted: the level being written was not kept.\n";

// Installs the handlers; once per process is enough, more is harmless.
void removeScratchFileOnInterruption();

// The scratch file to remove if the run is interrupted now, or nullptr for none.
void setScratchFileToRemove(const char *path);
