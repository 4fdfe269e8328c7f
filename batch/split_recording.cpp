// Opening a recording, telling its game and handing it to the Quake splitter or the Quake II
// rewriter.
#include "batch/split_recording.h"

#include "batch/recording_game.h"
#include "common/interruption.h"
#include "common/recording_input.h"
#include "common/text.h"
#include "quake/quake_splitter.h"
#include "quake2/block_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

int exitCodeOf(SplitOutcome outcome) {
    switch (outcome) {
    case SplitOutcome::allLevelsWritten:
        return exitSuccess;
    case SplitOutcome::nothingToSplit:
        return exitNothingToSplit;
    case SplitOutcome::damaged:
        return exitDamaged;
    case SplitOutcome::levelNotWritten:
    case SplitOutcome::writeFailed:
        return exitLevelNotWritten;
    }
    return exitLevelNotWritten;
}

// The game to split the recording as: its first bytes decide where they are clear, and a name
// whose ending says otherwise is told so; else the name's ending decides. A recording of another
// game is told as one, whatever its name.
Game chooseGame(RecordingInput &input, const std::string &name, Console &out) {
    const Game byContent = gameByContent([&input](std::size_t count) { return input.lookAhead(count); });
    if (const char *kind = otherKindName(byContent)) {
        out.print("%s is %s; it is not split.\n", name == "-" ? "Standard input" : name.c_str(), kind);
        return byContent;
    }
    const Game byName = gameByName(name);
    if (byContent == Game::unknown) return byName;
    if (byName != Game::unknown && byName != byContent)
        out.print(byContent == Game::quake2 ? "%s holds a Quake II recording; split as one.\n"
                                            : "%s holds a Quake recording; split as one.\n",
                  name.c_str());
    return byContent;
}

// The lines about the levels "-L" names that the recording lacks, one for each of its ranges
// that reaches past the recording's last level.
std::string missingLevelLines(const Settings &settings, const std::string &path, int levels) {
    std::string lines;
    const std::string has = "it has " + counted(levels, "level", "levels") + ".\n";
    for (const auto &[from, to] : settings.levelsWanted) {
        const int first = std::max(from, levels + 1);
        if (to == 0 && from > levels)
            lines += formattedText("Levels %d and on of %s are not in %s: ", from, settings.levelList.c_str(),
                                   path.c_str()) +
                     has;
        else if (to != 0 && first == to)
            lines += formattedText("Level %d of %s is not in %s: ", to, settings.levelList.c_str(), path.c_str()) + has;
        else if (to != 0 && first < to)
            lines += formattedText("Levels %d-%d of %s are not in %s: ", first, to, settings.levelList.c_str(),
                                   path.c_str()) +
                     has;
    }
    return lines;
}

} // namespace

int weightierExitCode(int a, int b) {
    // The rank of each code in the order 2, 1, 4, 5, 3, 0; an unknown code weighs least.
    const auto rank = [](int code) {
        constexpr int order[] = {exitLevelNotWritten, exitCannotOpen,     exitWrongEnding,
                                 exitDamaged,         exitNothingToSplit, exitSuccess};
        for (int i = 0; i < 6; ++i)
            if (order[i] == code) return i;
        return 6;
    };
    return rank(a) <= rank(b) ? a : b;
}

RecordingResult splitRecording(const std::string &path, const Settings &settings, Console &out,
                               const LevelNaming &naming, std::atomic<std::int64_t> *bytesRead,
                               std::atomic<long long> *position) {
    // A directory opens for reading on some systems but holds no demo: it counts as unopenable.
    // No name at all gives the reason the system gives for an empty path. "-" is standard input.
    std::error_code directoryError;
    std::FILE *file = nullptr;
    int openError = ENOENT;
    if (path != "-" && std::filesystem::is_directory(path, directoryError)) {
        // A folder stands for the recordings beneath it; one that holds none is no recording.
        openError = EISDIR;
    } else if (!path.empty()) {
        file = openRecordingFile(path);
        openError = errno;
    }
    if (file == nullptr) {
        out.print("Error opening file: %s\n", path.c_str());
        out.print("%s", reasonLine(openError).c_str());
        return {exitCannotOpen, 0, false, false, 0, ""};
    }
    RecordingInput input(file);
    input.reportTo(out);
    if (bytesRead != nullptr) input.countReadInto(*bytesRead);
    if (position != nullptr) input.publishPosition(*position);
    SplitResult split;
    const Game game = chooseGame(input, path, out);
    switch (game) {
    case Game::quake:
        // Told once the input is open, so that an input that cannot be opened is the first thing
        // said, as in every other run.
        if (settings.levelClockEnabled != 0 || settings.slowMotionRepeats != 0)
            out.progress("%s", quakeIgnoresOptionsLine);
        split = splitQuakeDemo(input, settings, out, naming);
        break;
    case Game::quake2:
        split = rewriteQuake2Demo(input, settings, out, naming);
        break;
    case Game::unknown:
        out.print("File must be a .dem or .dm2\n");
        return {exitWrongEnding, 0, false, false, 0, ""};
    default: // a recording of another game, told as one
        return {exitWrongEnding, 0, false, false, 0, "", true};
    }
    SplitOutcome outcome = split.outcome;
    if (input.damaged()) outcome = weightier(outcome, SplitOutcome::damaged);
    if (!settings.levelsWanted.empty() && interruptionSignal() == 0)
        out.print("%s", missingLevelLines(settings, path == "-" ? "standard input" : path, split.levels).c_str());
    return {exitCodeOf(outcome),       split.levelsNamed, outcome == SplitOutcome::writeFailed,
            interruptionSignal() != 0, input.position(),  game == Game::quake ? "quake" : "quake2"};
}
