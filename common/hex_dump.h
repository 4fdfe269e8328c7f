// Diagnostic dump of a byte range: rows of 16 upper-case hexadecimal bytes, each followed by a blank.
#pragma once

#include <cstdint>

void hexDump(const std::uint8_t *bytes, std::int32_t count);
