// Level file checks shared by the tests and the fuzz targets: block structure and the client's
// block limit for Quake II level files, the first line and the level's bytes for Quake ones.
#include "tests/output_invariants.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <zlib.h>

namespace output_invariants {

namespace {

// Compares Quake and Quake II level files with the recording they were cut from and answers in
// text: an empty string for agreement, otherwise words that place the breach. The Quake II side
// steps through length-prefixed blocks. The Quake side scans the recording for level starts, cuts
// the expected files at those offsets and looks for them among the written ones. The directory
// check reads files from disk and hands each to one side by its ending. No state is kept between
// calls, so the checks can run in any order.
constexpr std::int64_t clientBlockLimit = 1400;
// The block length that ends a Quake II demo.
constexpr std::int32_t endMarker = -1;

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never shifts
// into a sign bit. FF FF FF FF comes out as -1. The caller must have made sure of four readable
// bytes.
std::int32_t littleEndian32(const std::uint8_t *p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads as many bytes of text as the keyword has characters, unless one differs earlier. The text
// has no terminator of its own, so callers check the remaining length first.
bool spells(const std::uint8_t *text, const char *keyword) {
    const auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    for (std::size_t i = 0; keyword[i] != '\0'; ++i)
        if (fold(text[i]) != fold(static_cast<unsigned char>(keyword[i]))) return false;
    return true;
}

// Only the name is folded, so the ending must be given in lower case. The size test comes first
// because the index below would wrap for a name shorter than the ending.
bool endsWithIgnoringCase(const std::string &name, const char *ending) {
    const std::size_t n = std::strlen(ending);
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = name[name.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != ending[i]) return false;
    }
    return true;
}

// A file that cannot be opened gives an empty vector, which both level file checks report as a
// breach.
Bytes readWhole(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

Bytes bytesSplitFrom(const Bytes &input) {
    if (input.size() < 2 || input[0] != 0x1F || input[1] != 0x8B) return input;
    Bytes unpacked;
    z_stream stream{};
    // Window bits 15 are zlib's largest window, and the added 16 makes it accept a gzip wrapper
    // only.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return unpacked;
    stream.next_in = const_cast<Bytes::value_type *>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    std::uint8_t piece[4096];
    // Each round unpacks at most 4096 bytes and appends what was produced before the status is
    // looked at, so bytes ahead of damage are kept. 10000 unpacked bytes arrive as 4096, 4096 and
    // 1808.
    for (;;) {
        stream.next_out = piece;
        stream.avail_out = sizeof piece;
        const int status = inflate(&stream, Z_NO_FLUSH);
        unpacked.insert(unpacked.end(), piece, stream.next_out);
        if (status == Z_STREAM_END) {
            // Another member may follow; anything else behind the trailer is damage.
            if (stream.avail_in == 0) break;
            // The reset leaves the input pointer and count alone, so the next round starts at the
            // following member's header. If no gzip header stands there, inflate returns an error
            // and the loop ends with the bytes gathered so far.
            inflateReset(&stream);
        } else if (status != Z_OK) {
            break; // damage, or the data ends before its trailer
        }
    }
    inflateEnd(&stream);
    return unpacked;
}

std::int64_t longestQuake2Block(const Bytes &recording) {
    std::int64_t longest = 0;
    std::size_t at = 0;
    // The position never passes the end, because each step is clamped to what is left, so this
    // unsigned subtraction cannot wrap.
    while (recording.size() - at >= 4) {
        const std::int32_t length = littleEndian32(recording.data() + at);
        at += 4;
        if (length <= 0) continue;
        // A length field of 10 with 3 bytes behind it counts as 3, and the scan then ends.
        const std::int64_t held = std::min<std::int64_t>(length, static_cast<std::int64_t>(recording.size() - at));
        longest = std::max(longest, held);
        at += static_cast<std::size_t>(held);
    }
    return longest;
}

std::string checkQuake2LevelFile(const Bytes &file, std::int64_t longestInputBlock) {
    std::size_t at = 0;
    while (at < file.size()) {
        const std::string where = "block at offset " + std::to_string(at);
        if (file.size() - at < 4) return where + ": the file ends inside its length field";
        const std::int32_t length = littleEndian32(file.data() + at);
        // The marker is accepted only as the last four bytes. A -1 with more data behind it falls
        // through to the next test and is reported as a length without data.
        if (length == endMarker && file.size() - at == 4) return {};
        if (length <= 0) return where + ": length " + std::to_string(length) + ", no data";
        // At least four bytes remain here, so the subtraction stays at zero or above, and the
        // length is already known to be positive.
        if (static_cast<std::uint64_t>(length) > file.size() - at - 4)
            return where + ": length " + std::to_string(length) + " runs past the end of the file";
        // One input block over 1400 bytes lifts the limit for the whole file, as such a block may
        // be copied at its full length.
        if (longestInputBlock <= clientBlockLimit && length > clientBlockLimit)
            return where + ": " + std::to_string(length) + " data bytes, over the client's limit of 1400";
        at += 4 + static_cast<std::size_t>(length);
    }
    // Reached when the last block ends exactly at the end of the file, and also for an empty file.
    return "the file does not end with the end marker";
}

bool beginsWithServerData(const Bytes &file) {
    constexpr std::uint8_t svc_serverdata = 12;
    // The size test guards the byte behind the length field. A file of the end marker alone has
    // four bytes and gives false.
    return file.size() > 4 && littleEndian32(file.data()) > 0 && file[4] == svc_serverdata;
}

std::string checkQuake2LevelStarts(const std::vector<Bytes> &files) {
    const auto without =
        std::count_if(files.begin(), files.end(), [](const Bytes &f) { return !beginsWithServerData(f); });
    if (without <= 1) return {};
    return std::to_string(without) + " level files do not begin with svc_serverdata";
}

// Looks for 08 02 0A followed by "version" or "fitzquake" in any case. The result is in rising
// order, and a recording without a greeting gives its length as the only entry.
std::vector<std::int64_t> quakeLevelOffsets(const Bytes &recording) {
    std::vector<std::int64_t> offsets;
    const std::size_t n = recording.size();
    const std::uint8_t *b = recording.data();
    std::size_t at = 0;
    // A forward scan in which every byte of a failed match is consumed.
    for (;;) {
        while (at < n && b[at] != 0x08) ++at;
        if (at == n) break;
        const std::size_t start = at++;
        if (at == n) break;
        // The byte is passed even when it does not match. In 08 08 02 0A the second 08 is used up
        // by the first attempt, so no greeting is found there.
        if (b[at++] != 0x02) continue;
        if (at == n) break;
        if (b[at++] != 0x0A) continue;
        if (n - at < 7) break;
        const bool version = spells(b + at, "VERSION");
        const bool fitz = !version && spells(b + at, "FITZQUA");
        // All seven bytes are passed whether or not a keyword matched, so an 08 among them cannot
        // start a new match.
        at += 7;
        if (!version) {
            if (!fitz) continue;
            if (n - at < 2) break;
            const bool ke = spells(b + at, "KE");
            at += 2;
            if (!ke) continue;
        }
        // A level starts 16 bytes before its 08, so a match nearer the beginning would give a
        // negative offset. An 08 at 19 gives offset 3.
        if (start < 16) continue;
        offsets.push_back(static_cast<std::int64_t>(start) - 16);
    }
    offsets.push_back(static_cast<std::int64_t>(n));
    return offsets;
}

std::string checkQuakeLevelFile(const Bytes &file) {
    if (file.size() < 3 || file[0] != '-' || file[1] != '1' || file[2] != '\n')
        return "the file does not begin with the line \"-1\"";
    return {};
}

std::string checkQuakeLevelFile(const Bytes &file, const Bytes &levelBytes) {
    std::string breach = checkQuakeLevelFile(file);
    if (!breach.empty()) return breach;
    // The first check has proved at least three bytes, so the subtraction cannot wrap. Equal sizes
    // are also what lets the comparison below walk both ranges.
    if (file.size() - 3 != levelBytes.size())
        return "the file holds " + std::to_string(file.size() - 3) + " level bytes, the level has " +
               std::to_string(levelBytes.size());
    const auto differ = std::mismatch(levelBytes.begin(), levelBytes.end(), file.begin() + 3);
    if (differ.first != levelBytes.end())
        return "level byte " + std::to_string(differ.first - levelBytes.begin()) + " differs from the recording's";
    return {};
}

std::vector<Bytes> expectedQuakeLevelFiles(const Bytes &recording) {
    const std::vector<std::int64_t> offsets = quakeLevelOffsets(recording);
    std::vector<Bytes> files;
    // Each level runs to the start of the next, and the closing entry only ends the last one.
    // Bytes before the first level go into no file.
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        Bytes file = {'-', '1', '\n'};
        file.insert(file.end(), recording.begin() + offsets[i], recording.begin() + offsets[i + 1]);
        files.push_back(std::move(file));
    }
    return files;
}

std::string checkQuakeLevelsWritten(const Bytes &recording, const std::string &printed, std::vector<Bytes> written) {
    const std::vector<std::int64_t> offsets = quakeLevelOffsets(recording);
    const std::vector<Bytes> levels = expectedQuakeLevelFiles(recording);
    std::string breaches;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto match = std::find(written.begin(), written.end(), levels[i]);
        if (match != written.end()) {
            // A matched file is taken out, so two levels with equal bytes need two files. This is
            // why the list is passed by value.
            written.erase(match);
            continue;
        }
        // Offsets and levels come from the same scan, so index i means the same level in both.
        const std::string notKept = "Level at offset " + std::to_string(offsets[i]) + " holds no frame: not kept.\n";
        if (printed.find(notKept) == std::string::npos)
            breaches +=
                "the level at offset " + std::to_string(offsets[i]) + " has no file and was not said not kept\n";
    }
    if (!written.empty()) breaches += std::to_string(written.size()) + " level files hold no level's bytes\n";
    return breaches;
}

std::string checkLevelFilesIn(const std::filesystem::path &directory, std::int64_t longestInputBlock,
                              const std::string &input) {
    std::string breaches;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        // Subdirectories are not entered, and files with other endings leave the breach empty and
        // pass.
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name == input) continue;
        std::string breach;
        if (endsWithIgnoringCase(name, ".dm2"))
            breach = checkQuake2LevelFile(readWhole(entry.path()), longestInputBlock);
        else if (endsWithIgnoringCase(name, ".dem"))
            breach = checkQuakeLevelFile(readWhole(entry.path()));
        if (!breach.empty()) breaches += name + ": " + breach + "\n";
    }
    return breaches;
}

} // namespace output_invariants
