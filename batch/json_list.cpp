// Building a recording's JSON object from its listing.
#include "batch/json_list.h"

#include <nlohmann/json.hpp>

#include <cstdio>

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

// An empty text is listed as null, not as "".
nlohmann::json textOrNull(const std::string &text) {
    if (text.empty()) return nullptr;
    return validUtf8(text);
}

// Begun as an array, so that a level without players gives [] and not null.
nlohmann::json namesOf(const std::vector<std::string> &players) {
    nlohmann::json names = nlohmann::json::array();
    for (const std::string &player : players) names.push_back(validUtf8(player));
    return names;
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
    nlohmann::json lines = nlohmann::json::array();
    // A last line counts with or without its line feed, and a closing line feed adds no empty
    // entry: "a\nb\n" gives "a" and "b", as at then equals the size.
    for (std::size_t at = 0; at < problems.size();) {
        const std::size_t end = problems.find('\n', at);
        lines.push_back(validUtf8(problems.substr(at, end == std::string::npos ? std::string::npos : end - at)));
        at = end == std::string::npos ? problems.size() : end + 1;
    }
    recording["problems"] = lines;

    nlohmann::json levels = nlohmann::json::array();
    // The sums start as numbers because get on a null value throws; time starts as 0.0 to stay a
    // floating-point number.
    nlohmann::json total = {{"bytes", 0}, {"blocks", 0}, {"time", 0.0}};
    if (quake2)
        for (const char *name : {"walked", "paused", "frozen", "scoreboards", "commands", "downloads"}) total[name] = 0;
    for (const ListedLevel &level : listing.levels) {
        nlohmann::json entry;
        entry["level"] = level.level;
        entry["file"] = textOrNull(level.file);
        entry["map"] = textOrNull(level.map);
        entry["title"] = textOrNull(level.title);
        entry["offset"] = level.offset < 0 ? nlohmann::json(nullptr) : nlohmann::json(level.offset);
        entry["bytes"] = level.bytes;
        entry["blocks"] = level.blocks;
        // A level without a time gets null and adds nothing to the total, which therefore covers
        // the timed levels alone.
        entry["time"] = level.timed ? nlohmann::json(level.seconds) : nlohmann::json(nullptr);
        total["bytes"] = total["bytes"].get<std::int64_t>() + level.bytes;
        total["blocks"] = total["blocks"].get<std::int64_t>() + level.blocks;
        if (level.timed) total["time"] = total["time"].get<double>() + level.seconds;
        if (quake2) {
            const std::pair<const char *, std::int64_t> counts[] = {
                {"walked", level.walked},           {"paused", level.paused},     {"frozen", level.frozen},
                {"scoreboards", level.scoreboards}, {"commands", level.commands}, {"downloads", level.downloads}};
            // Each name here must also be among those set to 0 in total above, or the get would
            // meet a null and throw.
            for (const auto &[name, count] : counts) {
                entry[name] = count;
                total[name] = total[name].get<std::int64_t>() + count;
            }
        } else {
            // One flag decides for all four figures, so that unread ones show as null and cannot
            // be taken for a count of 0.
            const auto figure = [&](auto value) {
                return level.figuresRead ? nlohmann::json(value) : nlohmann::json(nullptr);
            };
            // The start depends on the level being timed, not on its figures being read.
            entry["start"] = level.timed ? nlohmann::json(level.start) : nlohmann::json(nullptr);
            entry["monsters"] = figure(level.monsters);
            entry["monsters_total"] = figure(level.monstersTotal);
            entry["secrets"] = figure(level.secrets);
            entry["secrets_total"] = figure(level.secretsTotal);
        }
        entry["players"] = namesOf(level.players);
        levels.push_back(std::move(entry));
    }
    recording["levels"] = std::move(levels);
    recording["total"] = std::move(total);
    // Without an indent, dump writes no line breaks and escapes those inside strings, which keeps
    // the object on one line. It throws on invalid UTF-8, hence validUtf8 on the texts above. Keys
    // come out sorted by name, not in the order set here.
    return recording.dump();
}
