// Rows for people and scripts alike: one line per level, columns padded with blanks, no blank
// inside a column but the title's, which comes last; "-" for what a level does not have. Names
// and titles are shown with the list's escapes, so that no byte of theirs breaks a row.
#include "quake2/level_list.h"

#include "common/list_text.h"
#include "common/text.h"
#include "quake2/effects.h"

#include <cmath>
#include <cstdio>

namespace {

// The players and the title stand behind the padded columns: they are as wide as their names.
constexpr const char *rowFormat = "%5s %-11s %-10s %6s %7s %6s %7s %7s %5s %5s %s";

std::string number(std::int64_t value) { return std::to_string(value); }

// Whole seconds of level time; the hours as many digits as they take.
std::string playTime(std::int64_t frames) { return hoursMinutesSeconds(frames / framesPerSecond); }

std::string name(const std::string &text) { return escapeListText(text, HighBit::escaped, ListField::column); }

// The row; a row without a title (the total) ends at its last column.
std::string rowText(const std::string &level, const std::string &file, const std::string &map,
                    const std::string &offset, const std::string &time, const LevelTally &tally,
                    const std::string &players, const std::string &title) {
    // Blocks cut in pauses and frozen stretches; scoreboards, commands and downloads left out.
    const std::string cut = number(tally.blocksCutPaused) + "+" + number(tally.blocksCutFrozen);
    const std::string left =
        number(tally.scoreboardsLeftOut) + "+" + number(tally.commandsLeftOut) + "+" + number(tally.downloadsLeftOut);
    std::string row = formattedText(rowFormat, level.c_str(), file.c_str(), map.c_str(), offset.c_str(), time.c_str(),
                                    number(tally.blocksWalked).c_str(), number(tally.blocksWritten).c_str(),
                                    number(tally.bytesWritten).c_str(), cut.c_str(), left.c_str(), players.c_str());
    if (!title.empty()) row += " " + title;
    return row + "\n";
}

} // namespace

void printLevelListHeader(Console &console) {
    console.print(rowFormat, "level", "file", "map", "offset", "time", "walked", "written", "bytes", "cut", "left",
                  "players");
    console.print(" title\n");
}

LevelLines levelRow(RewriteState &state, bool kept) {
    LevelTally tally = state.tally;
    tally.bytesWritten = kept ? state.levelFile.bytesWritten() : 0;
    if (!kept) tally.blocksWritten = 0;
    // With "-c", the time the clip holds, as the written columns are the clip's.
    tally.levelFrames = static_cast<std::int32_t>(
        std::lround(state.settings.clippedSeconds(static_cast<double>(state.clock.levelFrames) / framesPerSecond) *
                    framesPerSecond));
    state.total.add(tally);
    const std::string level = number(state.levelsNumbered);
    const std::string map = name(state.mapName);
    const std::string offset = tally.serverDataOffset < 0 ? "-" : number(tally.serverDataOffset);
    if (state.listing != nullptr) {
        ListedLevel listed;
        listed.level = state.levelsNumbered;
        listed.map = state.mapName;
        listed.title = tally.title;
        listed.offset = tally.serverDataOffset;
        listed.bytes = tally.bytesWritten;
        listed.blocks = tally.blocksWritten;
        listed.seconds = static_cast<double>(tally.levelFrames) / framesPerSecond;
        listed.timed = true;
        listed.players = tally.players;
        listed.walked = tally.blocksWalked;
        listed.paused = tally.blocksCutPaused;
        listed.frozen = tally.blocksCutFrozen;
        listed.scoreboards = tally.scoreboardsLeftOut;
        listed.commands = tally.commandsLeftOut;
        listed.downloads = tally.downloadsLeftOut;
        if (state.listing->protocol == 0) state.listing->protocol = state.protocolVersion;
        return [listed, listing = state.listing](const std::string &file, const std::string &) {
            listing->levels.push_back(listed);
            listing->levels.back().file = file;
            return std::string();
        };
    }
    const std::string players = listNames(tally.players, HighBit::escaped);
    const std::string title = escapeListText(tally.title, HighBit::escaped, ListField::last);
    return [=](const std::string &file, const std::string &) {
        return rowText(level, name(file), map, offset, playTime(tally.levelFrames), tally, players, title);
    };
}

void printLevelListTotal(RewriteState &state) {
    state.console.print(
        "%s", rowText("total", "-", "-", "-", playTime(state.total.levelFrames), state.total, "-", "").c_str());
}
