// The page's way into the tool: its worker hands a command line, as a user would type it, to
// runMapcarve, and reads the lines the run prints and the files it writes into the file system
// the worker holds in memory. The options are read, and refused, by the command line's own code,
// and the list is the one of --json.
#include "app/command_line.h"

#include <emscripten/emscripten.h>

#include <cstdio>

extern "C" EMSCRIPTEN_KEEPALIVE int runCommandLine(int argc, const char *const *argv) {
    const int exitCode = runMapcarve(argc, argv);
    // Every line is with the page before it looks at what the run wrote.
    std::fflush(stdout);
    std::fflush(stderr);
    return exitCode;
}
