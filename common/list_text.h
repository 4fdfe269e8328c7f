// Names and titles from a recording as the rows of "-l" and the lines of a run show them: every
// level one line, whatever bytes its names hold, and no byte of theirs reaches a terminal raw (no
// escape sequence moves the cursor or retitles the window); "-" for a name a level's row lacks.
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

// Text from a recording (a title, a map name) as a line of a run shows it: escaped as the list's
// title, but an empty text stays empty.
std::string shownText(std::string_view text, HighBit highBit);

// A level file's path as a line shows it: its file name, made from a map name, escaped as the
// list escapes file names (bytes above 127 too, in both games); the folder as the user gave it.
std::string shownPath(std::string_view path);
