// svc_print and svc_centerprint are copied; svc_stufftext drops "cmd" commands and blanks the
// argument of "precache"; svc_configstring gives the level's map name from "maps/" strings.
#include "quake2/text_messages.h"

#include "common/text.h"

#include <cstdio>

namespace {
// "precache" keeps its keyword and the text's last character (the newline); the argument
// between them is blanked when the text has at least this many characters.
constexpr std::int32_t precacheKeywordLength = 8;
constexpr std::int32_t shortestBlankedPrecache = 10;
// The map's file name stands behind "maps/".
constexpr std::size_t mapsPrefixLength = 5;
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
    copyRun(state, 3);
    const auto text = copyStringField(state);
    if (text.empty() || !state.captureMapName || !startsWithKeyword(text, "maps/")) return;
    // The rest of the text after the prefix, without the zero byte, cut to the map name's 51
    // characters.
    std::string name(reinterpret_cast<const char *>(text.data()) + mapsPrefixLength,
                     text.size() - mapsPrefixLength - 1);
    if (name.size() > quake2MapNameCapacity) name.resize(quake2MapNameCapacity);
    state.mapName = std::move(name);
    if (!state.settings.listOnly) state.console.progress("    Demo mapname: %s\n", state.mapName.c_str());
}
