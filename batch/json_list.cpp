// Building a recording's JSON object from its listing.
#include "batch/json_list.h"

#include "common/list_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

// The length of the UTF-8 sequence that begins at text[at], or 0 when none does.
std::size_t utf8SequenceAt(const std::string &text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    // A byte below 0x80 is a character by itself; this also spares plain text the decoding below.
    if (first < 0x80) return 1;
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    // The lead byte's high bits give the length, its low bits the first part of the value; minimum
    // is the smallest value that needs this length. For 0xC3 0xA9 the value starts as 3 and ends
    // as 3 << 6 | 0x29 = 0xE9, which is at least 0x80, so the length is 2.
    if ((first & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = first & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up begins no sequence.
        return 0;
    }
    // A sequence cut off by the end of the text; tested first because the loop reads up to text[at
    // + length - 1].
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode's end are no characters.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return length;
}

// A name or title with the list's escapes, so that a backslash is doubled and the text "\xC4"
// and the byte 0xC4 differ; null for none.
nlohmann::json textOrNull(const std::string &text, HighBit highBit) {
    if (text.empty()) return nullptr;
    return shownText(text, highBit);
}

nlohmann::json namesOf(const std::vector<std::string> &players, HighBit highBit) {
    nlohmann::json names = nlohmann::json::array();
    for (const std::string &player : players) names.push_back(shownText(player, highBit));
    return names;
}

// Seconds to the millisecond: Quake's svc_time is a 32-bit float, whose digits beyond say nothing.
nlohmann::json seconds(double value) { return std::round(value * 1000) / 1000; }

// A line that continues the problem before it: a row of a hex dump (pairs of hex digits, each
// followed by a blank; the dump of no bytes is an empty row), or an indented line ("  Reason:").
bool continuesProblem(std::string_view line) {
    if (line.starts_with("  ")) return true;
    if (line.size() % 3 != 0) return false;
    for (std::size_t i = 0; i < line.size(); i += 3) {
        const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
        if (!hex(line[i]) || !hex(line[i + 1]) || line[i + 2] != ' ') return false;
    }
    return true;
}

// The lines a run reported about the input, one string a problem: a line and the lines that
// continue it, joined by line feeds.
nlohmann::json problemsOf(const std::string &lines) {
    nlohmann::json problems = nlohmann::json::array();
    std::string problem;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        const std::string_view line(lines.data() + at, end - at);
        if (!problem.empty() && continuesProblem(line)) {
            problem += '\n';
        } else if (!problem.empty()) {
            problems.push_back(validUtf8(problem));
            problem.clear();
        }
        problem += line;
        at = end + 1;
    }
    if (!problem.empty()) problems.push_back(validUtf8(problem));
    return problems;
}

} // namespace

// Copies whole sequences and escapes a byte that begins none, then goes on at the very next byte,
// so a broken sequence never swallows the good character behind it: 'a', 0xC3, 'b' becomes the six
// characters a\xC3b.
std::string validUtf8(const std::string &text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceAt(text, at);
        if (length > 0) {
            valid.append(text, at, length);
            at += length;
            continue;
        }
        // Four characters and the closing null. The cast below keeps a byte above 0x7F from being
        // sign-extended into more digits.
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[at]));
        valid += escape;
        ++at;
    }
    return valid;
}

std::string recordingJson(const std::string &path, const RecordingResult &result, const LevelListing &listing,
                          const std::string &problems) {
    const bool quake2 = result.game == "quake2";
    nlohmann::json recording;
    recording["format"] = jsonListFormat;
    recording["recording"] = validUtf8(path);
    recording["game"] = result.game.empty() ? nlohmann::json(nullptr) : nlohmann::json(result.game);
    recording["protocol"] = listing.protocol == 0 ? nlohmann::json(nullptr) : nlohmann::json(listing.protocol);
    recording["bytes"] = result.stoppedAt;
    recording["exit_code"] = result.exitCode;
    recording["problems"] = problemsOf(problems);
    // Quake's titles and names show their bytes above 127 with the high bit cleared, as the
    // engines draw them; file names are escaped in both games.
    const HighBit highBit = quake2 ? HighBit::escaped : HighBit::shownCleared;

    nlohmann::json levels = nlohmann::json::array();
    nlohmann::json total = {{"bytes", 0}, {"blocks", 0}, {"time", 0.0}};
    if (quake2)
        for (const char *name : {"walked", "paused", "frozen", "scoreboards", "commands", "downloads"}) total[name] = 0;
    for (const ListedLevel &level : listing.levels) {
        nlohmann::json entry;
        entry["level"] = level.level;
        // The folder as given (valid UTF-8), the name made from the map escaped.
        entry["file"] = level.file.empty() ? nlohmann::json(nullptr) : nlohmann::json(validUtf8(shownPath(level.file)));
        entry["map"] = textOrNull(level.map, highBit);
        entry["title"] = textOrNull(level.title, highBit);
        entry["offset"] = level.offset < 0 ? nlohmann::json(nullptr) : nlohmann::json(level.offset);
        entry["bytes"] = level.bytes;
        entry["blocks"] = level.blocks;
        entry["time"] = level.timed ? seconds(level.seconds) : nlohmann::json(nullptr);
        total["bytes"] = total["bytes"].get<std::int64_t>() + level.bytes;
        total["blocks"] = total["blocks"].get<std::int64_t>() + level.blocks;
        if (level.timed) total["time"] = total["time"].get<double>() + level.seconds;
        if (quake2) {
            const std::pair<const char *, std::int64_t> counts[] = {
                {"walked", level.walked},           {"paused", level.paused},     {"frozen", level.frozen},
                {"scoreboards", level.scoreboards}, {"commands", level.commands}, {"downloads", level.downloads}};
            for (const auto &[name, count] : counts) {
                entry[name] = count;
                total[name] = total[name].get<std::int64_t>() + count;
            }
        } else {
            const auto figure = [&](auto value) {
                return level.figuresRead ? nlohmann::json(value) : nlohmann::json(nullptr);
            };
            entry["start"] = level.timed ? seconds(level.start) : nlohmann::json(nullptr);
            entry["monsters"] = figure(level.monsters);
            entry["monsters_total"] = figure(level.monstersTotal);
            entry["secrets"] = figure(level.secrets);
            entry["secrets_total"] = figure(level.secretsTotal);
        }
        entry["players"] = namesOf(level.players, highBit);
        levels.push_back(std::move(entry));
    }
    recording["levels"] = std::move(levels);
    total["time"] = seconds(total["time"].get<double>());
    recording["total"] = std::move(total);
    return recording.dump();
}
