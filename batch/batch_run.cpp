// Finding the recordings of a run, splitting them with as many at once as asked, and the
// summary of a run of several.
#include "batch/batch_run.h"

#include "batch/progress_line.h"
#include "batch/split_recording.h"
#include "common/level_file.h"
#include "common/naming_turns.h"
#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool endsWithKeyword(std::string_view name, std::string_view ending) {
    return name.size() >= ending.size() && startsWithKeyword(name.substr(name.size() - ending.size()), ending);
}

// The name without a ".gz" and then a ".dem" or ".dm2" at its end, in any case; false when it
// has no such ending.
bool stripRecordingEndings(std::string &name) {
    if (endsWithKeyword(name, ".gz")) name.resize(name.size() - 3);
    if (!endsWithKeyword(name, ".dem") && !endsWithKeyword(name, ".dm2")) return false;
    name.resize(name.size() - 4);
    return true;
}

bool isRecordingName(std::string name) { return stripRecordingEndings(name); }

const char *whatHappened(int exitCode) {
    switch (exitCode) {
    case exitCannotOpen:
        return "could not be opened";
    case exitLevelNotWritten:
        return "a level could not be written";
    case exitNothingToSplit:
        return "nothing to split";
    case exitWrongEnding:
        return "neither a Quake nor a Quake II recording";
    case exitDamaged:
        return "damaged";
    default:
        return "not split";
    }
}

LevelNaming namingFor(const Settings &settings, const std::string &path, NamingTurns *turns, int recording) {
    LevelNaming naming;
    naming.turns = turns;
    naming.recording = recording;
    if (settings.folderPerRecording) naming.ownFolderStem = recordingStem(path);
    return naming;
}

} // namespace

RecordingList findRecordings(const std::vector<std::string> &inputs) {
    RecordingList list;
    for (const std::string &input : inputs) {
        std::error_code error;
        if (input == "-" || !fs::is_directory(input, error)) {
            list.paths.push_back(input);
            continue;
        }
        std::vector<std::string> found;
        for (auto entry = fs::recursive_directory_iterator(input, fs::directory_options::skip_permission_denied, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            std::error_code typeError;
            if (!entry->is_regular_file(typeError)) continue;
            if (isRecordingName(entry->path().filename().string()))
                found.push_back(pathInFolder(input, fs::relative(entry->path(), input, typeError).generic_string()));
            else
                ++list.otherFiles;
        }
        std::sort(found.begin(), found.end());
        // A folder that holds none stands for itself, and its run says so.
        if (found.empty()) found.push_back(input);
        list.paths.insert(list.paths.end(), found.begin(), found.end());
    }
    // No file name at all is the recording of an empty name, which cannot be opened.
    if (inputs.empty()) list.paths.emplace_back();
    return list;
}

std::string recordingStem(const std::string &path) {
    if (path == "-") return "stdin";
    std::string name = fs::path(path).filename().string();
    stripRecordingEndings(name);
    return name.empty() ? "recording" : name;
}

int splitRecordings(const Settings &settings) {
    const RecordingList list = findRecordings(settings.inputs);
    const int count = static_cast<int>(list.paths.size());
    if (count == 1) {
        // One recording prints its lines as they come, as it always has.
        Console out;
        if (settings.quiet) out.beQuiet();
        ProgressLine progress(list.paths);
        const RecordingResult result = splitRecording(
            list.paths[0], settings, out, namingFor(settings, list.paths[0], nullptr, 0), &progress.bytesRead());
        progress.finish();
        if (list.otherFiles > 0) std::printf("%d other files skipped.\n", list.otherFiles);
        return result.exitCode;
    }

    NamingTurns turns(count);
    std::vector<RecordingResult> results(static_cast<std::size_t>(count));
    // One byte each: the workers set theirs at once.
    std::vector<std::uint8_t> started(static_cast<std::size_t>(count), 0);
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    ProgressLine progress(list.paths);
    // Each worker takes the next recording, splits it with its lines held, and prints them once
    // every recording before it has printed its own.
    const auto work = [&] {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= count) return;
            const std::string &path = list.paths[static_cast<std::size_t>(i)];
            Console out;
            out.hold();
            if (settings.quiet) out.beQuiet();
            RecordingResult result;
            // A level that could not be written whole ends the run: the disk is most likely full.
            if (!stop.load()) {
                result =
                    splitRecording(path, settings, out, namingFor(settings, path, &turns, i), &progress.bytesRead());
                started[static_cast<std::size_t>(i)] = 1;
            }
            turns.waitForTurn(i);
            const std::string text = out.take();
            if (started[static_cast<std::size_t>(i)] && (!settings.quiet || !text.empty() || result.exitCode != 0)) {
                progress.erase();
                std::printf("Recording %s\n", path.c_str());
                std::fputs(text.c_str(), stdout);
            }
            results[static_cast<std::size_t>(i)] = result;
            if (result.writeFailed) stop.store(true);
            progress.recordingDone();
            turns.end(i);
        }
    };
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const int jobs = std::min(count, settings.jobs > 0 ? settings.jobs : static_cast<int>(processors));
    std::vector<std::thread> workers;
    for (int w = 1; w < jobs; ++w) workers.emplace_back(work);
    work();
    for (std::thread &worker : workers) worker.join();
    progress.finish();

    int exitCode = exitSuccess;
    int levels = 0;
    int withProblems = 0;
    for (int i = 0; i < count; ++i) {
        const RecordingResult &result = results[static_cast<std::size_t>(i)];
        levels += result.levelsNamed;
        const bool problem = !started[static_cast<std::size_t>(i)] || result.exitCode != exitSuccess;
        if (problem) ++withProblems;
        exitCode = weightierExitCode(exitCode, result.exitCode);
    }
    std::printf("%d recordings: %d levels written, %d with problems.\n", count, levels, withProblems);
    for (int i = 0; i < count; ++i) {
        const RecordingResult &result = results[static_cast<std::size_t>(i)];
        if (!started[static_cast<std::size_t>(i)])
            std::printf("  %s: not split, the run ended at a level that could not be written\n",
                        list.paths[static_cast<std::size_t>(i)].c_str());
        else if (result.exitCode != exitSuccess)
            std::printf("  %s: %s (exit code %d)\n", list.paths[static_cast<std::size_t>(i)].c_str(),
                        whatHappened(result.exitCode), result.exitCode);
    }
    if (list.otherFiles > 0) std::printf("%d other files skipped.\n", list.otherFiles);
    return exitCode;
}
