// Diagnostic dump of a byte range: rows of 16 upper-case hexadecimal bytes, each followed by a blank.
#pragma once

#include "common/console.h"

#include <cstdint>

void hexDump(Console &console, const std::uint8_t *bytes, std::int32_t count);
