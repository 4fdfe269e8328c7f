// Rows for people and scripts alike: columns padded with blanks, no blank inside a column but
// the title's, which comes last; "-" for what a level does not have.
#include "quake2/level_list.h"

#include "quake2/effects.h"

#include <cstdio>

namespace {

constexpr const char *rowFormat = "%5s %-24s %-24s %10s %8s %7s %7s %11s %6s %6s %11s %8s %9s %s";

std::string number(std::int64_t value) { return std::to_string(value); }

std::string playTime(std::int64_t frames) {
    char text[8];
    formatLevelTime(text, static_cast<std::int32_t>(frames));
    return text;
}

// The row without the blanks that padding leaves at its end.
std::string rowText(const std::string &level, const std::string &file, const std::string &map,
                    const std::string &offset, const std::string &time, const LevelTally &tally,
                    const std::string &title) {
    char line[1024]; // the columns before the title, each at most a file name long
    std::snprintf(line, sizeof line, rowFormat, level.c_str(), file.c_str(), map.c_str(), offset.c_str(), time.c_str(),
                  number(tally.blocksWalked).c_str(), number(tally.blocksWritten).c_str(),
                  number(tally.bytesWritten).c_str(), number(tally.blocksCutPaused).c_str(),
                  number(tally.blocksCutFrozen).c_str(), number(tally.scoreboardsLeftOut).c_str(),
                  number(tally.commandsLeftOut).c_str(), number(tally.downloadsLeftOut).c_str(), "");
    std::string row = std::string(line) + title;              // a title of any length, whole
    while (!row.empty() && row.back() == ' ') row.pop_back(); // a row without a title
    return row + "\n";
}

} // namespace

void printLevelListHeader(Console &console) {
    console.print(rowFormat, "level", "file", "map", "offset", "time", "walked", "written", "bytes", "paused", "frozen",
                  "scoreboards", "commands", "downloads", "title");
    console.print("\n");
}

LevelLines levelRow(RewriteState &state, bool kept) {
    LevelTally tally = state.tally;
    tally.bytesWritten = kept ? state.levelFile.bytesWritten() : 0;
    if (!kept) tally.blocksWritten = 0;
    tally.levelFrames = state.clock.levelFrames;
    state.total.add(tally);
    const std::string level = number(++state.levelsListed);
    const std::string map = state.mapName.empty() ? "-" : state.mapName;
    const std::string offset = tally.serverDataOffset < 0 ? "-" : number(tally.serverDataOffset);
    return [=](const std::string &name, const std::string &) {
        return rowText(level, name.empty() ? "-" : name, map, offset, playTime(tally.levelFrames), tally, tally.title);
    };
}

void printLevelListTotal(RewriteState &state) {
    state.console.print("%s",
                        rowText("total", "-", "-", "-", playTime(state.total.levelFrames), state.total, "").c_str());
}
