// svc_print and svc_centerprint are copied; svc_stufftext drops "cmd" commands and blanks the
// argument of "precache"; svc_configstring gives the level's map name from "maps/" strings and
// its players from the player skins.
#include "quake2/text_messages.h"

#include "common/list_text.h"
#include "common/text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {
// "precache" keeps its keyword and the text's last character (the newline); the argument
// between them is blanked when the text has at least this many characters.
constexpr std::int32_t precacheKeywordLength = 8;
constexpr std::int32_t shortestBlankedPrecache = 10;
// The map's file name stands behind "maps/".
constexpr std::size_t mapsPrefixLength = 5;
// More names than any level sets; a damaged level cannot make the list grow without end.
constexpr std::size_t levelPlayersMost = 1024;

// A player skin, "name\\model/skin", names its player up to the first backslash (all of it when
// there is none, as the client reads it); an empty name is no player.
void notePlayer(LevelTally &tally, std::span<const std::uint8_t> text) {
    const std::string_view skin(reinterpret_cast<const char *>(text.data()), text.size() - 1);
    const std::string_view name = skin.substr(0, skin.find('\\'));
    std::vector<std::string> &seen = tally.players;
    if (name.empty() || seen.size() >= levelPlayersMost || std::find(seen.begin(), seen.end(), name) != seen.end())
        return;
    seen.emplace_back(name);
}
} // namespace

void copyPrint(RewriteState &state) {
    copyRun(state, 2);
    copyStringField(state);
}

void copyCenterPrint(RewriteState &state) {
    copyRun(state, 1);
    copyStringField(state);
}

void copyStuffText(RewriteState &state) {
    const std::int32_t writeStart = state.out.writeIndex();
    state.in.bytes(1);
    const auto text = state.in.stringField(); // with its zero byte
    if (text.empty()) return;
    const auto n = static_cast<std::int32_t>(text.size()) - 1;

    if (startsWithKeyword(text, "cmd")) { // commands for the server mean nothing in playback
        ++state.block.commandsLeftOut;
        return;
    }
    state.out.writeByte(svc_stufftext);
    state.out.write(text);
    if (startsWithKeyword(text, "precache") && n >= shortestBlankedPrecache) {
        const std::int32_t textStart = writeStart + 1;
        for (std::int32_t i = precacheKeywordLength; i <= n - 2; ++i) state.out.patchByte(textStart + i, ' ');
    }
}

void copyConfigString(RewriteState &state) {
    const auto header = copyRun(state, 3);
    const auto text = copyStringField(state);
    if (text.empty()) return;
    const std::int32_t index = littleEndian16(header.data() + 1);
    if (index >= CS_PLAYERSKINS && index < CS_PLAYERSKINS + MAX_CLIENTS) notePlayer(state.tally, text);
    if (!state.captureMapName || !startsWithKeyword(text, "maps/")) return;
    // The rest of the text after the prefix, without the zero byte, cut to the map name's 51
    // characters.
    std::string name(reinterpret_cast<const char *>(text.data()) + mapsPrefixLength,
                     text.size() - mapsPrefixLength - 1);
    if (name.size() > quake2MapNameCapacity) name.resize(quake2MapNameCapacity);
    state.mapName = std::move(name);
    if (!state.settings.listOnly)
        state.console.progress("    Demo mapname: %s\n", shownText(state.mapName, HighBit::escaped).c_str());
}
