// Names and titles as the rows of "-l" show them: every level one line, whatever bytes its names
// hold, and "-" for a name a level lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// How a byte with the high bit set is shown: Quake's text shows it as its low seven bits (the
// engines draw it in another colour); elsewhere it is escaped.
enum class HighBit { shownCleared, escaped };

// Where the text stands: in a column, where a blank would split the row and a comma the list of
// names, both are escaped too; or last, as the title, which may hold blanks.
enum class ListField { column, last };

// The text with every byte below 32, at 127, and above 127 unless shown cleared written as an
// escape: "\n", "\t", "\xNN" (two upper-case hex digits); a backslash is "\\". An empty text
// is "-".
std::string escapeListText(std::string_view text, HighBit highBit, ListField field);

// Names in a column, each escaped, a comma between two; "-" for none.
std::string listNames(const std::vector<std::string> &names, HighBit highBit);
