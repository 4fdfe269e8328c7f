// Locates Quake levels by their greeting, "\x02\nVERSION ..." from original servers or
// "\x02\nFITZQUAKE ..." from servers of the FitzQuake family, and writes each level's bytes.
#include "quake/quake_splitter.h"

#include "common/input_stream.h"
#include "common/text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uint8_t svc_print = 0x08;
constexpr std::int64_t blockHeaderBytes = 16; // length and three view angles before the messages
constexpr std::size_t copyBufferBytes = 100000;
// Serverinfo protocols: 999 carries an int32 of protocol flags behind the protocol number.
constexpr std::int32_t PROTOCOL_FITZQUAKE_RMQ = 999;
// A map name is cut so that its numbered file name still fits a file system's name limit.
constexpr std::size_t quakeMapNameCapacity = 240;
// svc_serverinfo: the command byte and the protocol number, then maxclients and gametype.
constexpr std::size_t serverInfoProtocolEnd = 5;
constexpr std::size_t serverInfoTitleStart = 7;
constexpr std::size_t protocolFlagsBytes = 4;

// Reads count letters into text; false when the input ends before all of them are read.
bool readLetters(InputStream &stream, char *text, int count) {
    for (int i = 0; i < count; ++i) {
        const int c = stream.next();
        if (c < 0) return false;
        text[i] = static_cast<char>(c);
    }
    return true;
}

bool spells(const char *text, std::string_view keyword) {
    return startsWithKeyword(std::string_view(text, keyword.size()), keyword);
}

std::string stringAt(const std::uint8_t *bytes, std::size_t count, std::size_t start, bool &complete) {
    complete = false;
    if (start >= count) return {};
    const auto *zero = static_cast<const std::uint8_t *>(std::memchr(bytes + start, 0, count - start));
    complete = zero != nullptr;
    const std::size_t end = zero != nullptr ? static_cast<std::size_t>(zero - bytes) : count;
    return std::string(reinterpret_cast<const char *>(bytes + start), end - start);
}

} // namespace

std::vector<std::int64_t> locateLevels(std::FILE *input) {
    std::printf("Locating levels...\n");
    std::vector<std::int64_t> offsets;
    InputStream stream(input);
    // A plain forward scan: a byte that ends a partial match is consumed and not examined again
    // as the possible start of a greeting.
    for (;;) {
        if (!stream.skipPast(svc_print)) break;
        const std::int64_t start = stream.position() - 1 - blockHeaderBytes;
        int c = stream.next();
        if (c < 0) break;
        if (c != 0x02) continue;
        c = stream.next();
        if (c < 0) break;
        if (c != 0x0A) continue;
        // Seven letters: "VERSION" from original servers; "FITZQUA" asks for two more, "KE".
        char letters[7];
        if (!readLetters(stream, letters, 7)) break;
        if (!spells(letters, "VERSION")) {
            if (!spells(letters, "FITZQUA")) continue;
            if (!readLetters(stream, letters, 2)) break;
            if (!spells(letters, "KE")) continue;
        }
        if (start < 0) {
            std::printf("Greeting at offset %lld lies inside the recording's first bytes, where no "
                        "level can begin; it is passed over.\n",
                        static_cast<long long>(start + blockHeaderBytes));
            continue;
        }
        offsets.push_back(start);
        std::printf("Found level at offset: %lld %llX (hex)\n", static_cast<long long>(start),
                    static_cast<unsigned long long>(start));
    }
    offsets.push_back(stream.position());
    return offsets;
}

LevelNames readLevelNames(const std::uint8_t *bytes, std::size_t count) {
    LevelNames names;
    // The greeting's svc_print byte and text start behind the 16-byte block header.
    bool complete = false;
    const std::string greeting = stringAt(bytes, count, blockHeaderBytes, complete);
    if (!complete) return names;
    // svc_serverinfo: [byte] [long protocol] ([long flags] for 999) [byte maxclients] [byte gametype]
    const std::size_t serverInfo = blockHeaderBytes + greeting.size() + 1;
    std::size_t titleStart = serverInfo + serverInfoTitleStart;
    if (serverInfo + serverInfoProtocolEnd <= count) {
        const auto protocol = static_cast<std::int32_t>(littleEndian32(bytes + serverInfo + 1));
        if (protocol == PROTOCOL_FITZQUAKE_RMQ) titleStart += protocolFlagsBytes;
    }
    names.title = stringAt(bytes, count, titleStart, complete);
    if (!complete) {
        names.title.clear(); // a title cut off by the end of the bytes read is no title
        return names;
    }
    // The first model name is the map's file, "maps/name.bsp": its first five characters are
    // passed over and the rest, up to the first '.', is the map name.
    const std::string model = stringAt(bytes, count, titleStart + names.title.size() + 1, complete);
    if (!complete || model.size() < 5) return names;
    names.mapName =
        model.substr(5, model.find('.', 5) == std::string::npos ? std::string::npos : model.find('.', 5) - 5);
    if (names.mapName.size() > quakeMapNameCapacity) names.mapName.resize(quakeMapNameCapacity);
    return names;
}

SplitOutcome splitQuakeDemo(std::FILE *input, const Settings &settings) {
    // The scan and the copy read in large pieces of their own, and the copy writes them so:
    // through a stream's buffer each piece would be read or written as two.
    std::setvbuf(input, nullptr, _IONBF, 0);
    const std::vector<std::int64_t> offsets = locateLevels(input);
    if (offsets.size() < 2) {
        std::fclose(input);
        return SplitOutcome::allLevelsWritten;
    }
    std::unique_ptr<std::uint8_t[]> copyBuffer(new (std::nothrow) std::uint8_t[copyBufferBytes]);
    if (copyBuffer == nullptr) {
        std::printf("Unable to allocate buffer.\n");
        std::fclose(input);
        return SplitOutcome::levelNotWritten;
    }
    std::printf("Writing files...\n");

    Console console;
    LevelFile levelFile(".dem", settings, console);
    for (std::size_t level = 0; level + 1 < offsets.size(); ++level) {
        if (!levelFile.begin()) continue;
        static constexpr std::uint8_t firstLine[3] = {'-', '1', '\n'};
        levelFile.write(firstLine, 3);
        std::fseek(input, static_cast<long>(offsets[level]), SEEK_SET);
        const std::int64_t length = offsets[level + 1] - offsets[level];
        std::printf("level demo size = %lld\n", static_cast<long long>(length + 3));

        // The first chunk also gives the level's title and map name.
        const auto chunk = [&](std::int64_t done) {
            return static_cast<std::size_t>(std::min<std::int64_t>(length - done, copyBufferBytes));
        };
        std::size_t got = std::fread(copyBuffer.get(), 1, chunk(0), input);
        const LevelNames names = readLevelNames(copyBuffer.get(), got);
        std::printf("%s\n", names.title.c_str());
        const std::string outputName = levelFile.chooseName(levelFileStem(names.mapName));
        std::printf("Writing demo to: %s\n", outputName.c_str());
        std::int64_t copied = 0;
        while (got > 0) {
            levelFile.write(copyBuffer.get(), got);
            copied += static_cast<std::int64_t>(got);
            if (copied >= length) break;
            got = std::fread(copyBuffer.get(), 1, chunk(copied), input);
        }
        if (copied < length) {
            std::printf(
                "The recording ended %lld bytes before the end of this level; the level is kept as far as it goes.\n",
                static_cast<long long>(length - copied));
        }
        levelFile.finish(outputName);
    }
    std::fclose(input);
    return levelFile.levelLost() ? SplitOutcome::levelNotWritten : SplitOutcome::allLevelsWritten;
}
