// The escapes of the list's names and titles.
#include "common/list_text.h"

namespace {

std::string escaped(std::string_view text, HighBit highBit, ListField field) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char character : text) {
        auto c = static_cast<unsigned char>(character);
        // Clearing comes before every test below, so a cleared byte is escaped by what it has
        // become: 0x8A turns into 0x0A and gives "\n", 0xDC gives a doubled backslash, and 0xA0 in
        // a column gives "\x20".
        if (c > 127 && highBit == HighBit::shownCleared) c &= 0x7F;
        const bool separator = field == ListField::column && (c == ' ' || c == ',');
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 32 || c >= 127 || separator) {
            shown += "\\x";
            // The shift needs the unsigned copy: a negative char would index before the digits.
            // 0x1B gives '1', then 'B'.
            shown += digits[c >> 4];
            shown += digits[c & 0x0F];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

} // namespace

std::string escapeListText(std::string_view text, HighBit highBit, ListField field) {
    if (text.empty()) return "-";
    return escaped(text, highBit, field);
}

std::string shownText(std::string_view text, HighBit highBit) { return escaped(text, highBit, ListField::last); }

std::string shownPath(std::string_view path) {
    // npos plus 1 wraps to 0, so a bare name is escaped whole.
    const std::size_t nameAt = path.find_last_of("/\\") + 1; // 0 when there is no folder
    return std::string(path.substr(0, nameAt)) + escaped(path.substr(nameAt), HighBit::escaped, ListField::last);
}

std::string listNames(const std::vector<std::string> &names, HighBit highBit) {
    if (names.empty()) return "-";
    std::string list;
    for (const std::string &name : names) {
        if (!list.empty()) list += ',';
        // An empty name adds "-", so the list is empty only before the first name and no comma
        // goes missing. A comma inside a name becomes "\x2C", which keeps the names separable.
        list += escapeListText(name, highBit, ListField::column);
    }
    return list;
}
