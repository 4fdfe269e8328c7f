#include "tests/quake_demo_writer.h"
