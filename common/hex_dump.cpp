// Rows of two-digit hexadecimal numbers, printed after a diagnostic about a damaged block.
#include "common/hex_dump.h"

void hexDump(Console &console, const std::uint8_t *bytes, std::int32_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char row[80];
    int rowLength = 0;
    for (std::int32_t j = 0; j < count; ++j) {
        if (j != 0 && j % 16 == 0) {
            row[rowLength] = '\0';
            console.print("%s\n", row);
            rowLength = 0;
        }
        row[rowLength++] = digits[bytes[j] >> 4];
        row[rowLength++] = digits[bytes[j] & 0x0F];
        row[rowLength++] = ' ';
    }
    row[rowLength] = '\0';
    console.print("%s\n", row);
}
