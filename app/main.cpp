// Program entry: all work happens in runMapcarve.
#include "app/command_line.h"

int main(int argc, char **argv) { return runMapcarve(argc, argv); }
