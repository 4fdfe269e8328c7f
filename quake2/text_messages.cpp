// svc_print and svc_centerprint are copied; svc_stufftext drops "cmd" commands and blanks the
// argument of "precache"; svc_configstring gives the level's map name from "maps/" strings.
#include "quake2/text_messages.h"

#include "quake2/message_walker.h"

#include <cstdio>
#include <cstring>

bool startsWithKeyword(std::span<const std::uint8_t> text, const char *keyword) {
    const auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    const std::size_t length = std::strlen(keyword);
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (fold(text[i]) != fold(static_cast<unsigned char>(keyword[i]))) return false;
    return true;
}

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

    if (startsWithKeyword(text, "cmd")) {
        // Commands the client would send back to the server mean nothing in playback.
        state.out.addToLengthField(-(n + 2));
        return;
    }
    state.out.writeByte(svc_stufftext);
    state.out.write(text);
    if (startsWithKeyword(text, "precache") && n >= 10) {
        // Keep the keyword and the last character (the newline); blank the argument between.
        const std::int32_t textStart = writeStart + 1;
        for (std::int32_t i = 8; i <= n - 2; ++i) state.out.patchByte(textStart + i, ' ');
    }
}

void copyConfigString(RewriteState &state) {
    copyRun(state, 3);
    const auto text = copyStringField(state);
    if (text.empty() || !state.captureMapName || !startsWithKeyword(text, "maps/")) return;
    // The rest of the text after the prefix, cut to the map name's 51 characters.
    std::string name(reinterpret_cast<const char *>(text.data()) + 5, text.size() - 6);
    if (name.size() > mapNameCapacity) name.resize(mapNameCapacity);
    state.mapName = std::move(name);
    std::printf("    Demo mapname: %s\n", state.mapName.c_str());
}
