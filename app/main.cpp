// Program entry: all work happens in runMapcarve.
#include "app/command_line.h"

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
    // Each progress line leaves at once, also through a pipe or into a file being followed, and
    // none is lost when a signal ends the run. The run prints few lines, so this costs nothing.
#if defined(_WIN32)
    // Windows' C library takes _IOLBF for full buffering, which would hold the lines back until
    // the end of the run and lose them to Ctrl+C: there standard output is unbuffered instead.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
#if defined(SIGPIPE)
    // A reader that leaves early (a pager, "head") must not end the run half-way, with a level
    // cut off in its scratch file: the lines are lost, the levels are all written.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return runMapcarve(argc, argv);
}
