// An interrupted run (SIGINT, SIGTERM, SIGHUP; Ctrl+C and Ctrl+Break on Windows) leaves no
// scratch file behind. The handler removes every scratch file in flight at once, by names kept
// ready beforehand, and marks the run interrupted; the splitters look at the mark as they go,
// stop, and keep no level that was not named yet, so that the run can say what it kept before
// it ends with 128 plus the signal's number. A second signal ends the process at once.
#pragma once

inline constexpr const char *interruptedLine = "Interrupted: the level being written was not kept.\n";

// Installs the handlers; once per process is enough, more is harmless.
void removeScratchFileOnInterruption();

// Keeps path to be removed if the run is interrupted; returns the slot to give back, or -1 when
// none is free (a name that long, or that many files in flight, is left behind rather than cut).
int armScratchFile(const char *path);
void disarmScratchFile(int slot);

// The number of the signal that interrupted the run, or 0.
int interruptionSignal();
