// Finding the recordings of a run, splitting them with as many at once as asked, and the
// summary of a run of several.
#include "batch/batch_run.h"

#include "batch/json_list.h"
#include "batch/progress_line.h"
#include "batch/split_recording.h"
#include "batch/worker_pool.h"
#include "common/interruption.h"
#include "common/level_file.h"
#include "common/naming_turns.h"
#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The name without a ".gz" and then a ".dem" or ".dm2" at its end, in any case; false when it
// has no such ending.
bool stripRecordingEndings(std::string &name) {
    if (endsWithKeyword(name, ".gz")) name.resize(name.size() - 3);
    if (!endsWithKeyword(name, ".dem") && !endsWithKeyword(name, ".dm2")) return false;
    name.resize(name.size() - 4);
    return true;
}

bool isRecordingName(std::string name) { return stripRecordingEndings(name); }

// How far a recording of a run of several has come.
enum Stage : std::uint8_t { notTaken, taken, ended };
// Workers for each recording walked at once, at most: a worker whose recording's walk is over
// waits for the recording's turn to name its levels, and another one walks meanwhile. A run
// starts one worker for each recording walked at once and more only when a walk is over before
// its turn and no worker is free, so that a long recording early in a run does not hold up the
// ones behind it while its walk goes on.
constexpr int workersPerJobMost = 16;
// How long an interrupted run waits for its workers to stop.
constexpr std::chrono::seconds interruptedRunGrace{2};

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

// The end of an interrupted run: the lines of every level kept are out already; then where each
// recording in flight stopped, and how many level files the run kept.
// A recording is in flight when it was taken and its lines are not out yet; `stoppedAt` tells
// where the ones that have not returned stand.
int endInterruptedRun(const std::vector<std::string> &paths, const std::vector<RecordingResult> &results,
                      const std::vector<std::atomic<std::uint8_t>> &stage,
                      const std::vector<std::atomic<long long>> &stoppedAt) {
    std::printf("%s", interruptedLine);
    int kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (stage[i] == ended) kept += results[i].levelsNamed;
        const bool inFlight = stage[i] == taken || (stage[i] == ended && results[i].interrupted);
        if (inFlight) std::printf("Stopped at offset %lld of %s.\n", stoppedAt[i].load(), paths[i].c_str());
    }
    std::printf("%s kept.\n", counted(kept, "level file", "level files").c_str());
    std::fflush(stdout);
    return 128 + interruptionSignal();
}

std::string otherFilesLine(int count) { return counted(count, "other file", "other files") + " skipped.\n"; }

// A recording's JSON line on standard output; its lines, which the JSON holds as its problems,
// also on standard error, where a user who keeps the JSON in a file still sees them.
void printJson(const std::string &path, const RecordingResult &result, const LevelListing &listing,
               const std::string &lines) {
    std::fputs(lines.c_str(), stderr);
    std::printf("%s\n", recordingJson(path, result, listing, lines).c_str());
    std::fflush(stdout);
}

LevelNaming namingFor(const Settings &settings, const std::string &path, NamingTurns *turns, int recording,
                      LevelListing *listing) {
    LevelNaming naming;
    naming.turns = turns;
    naming.recording = recording;
    if (settings.json) naming.listing = listing;
    if (settings.folderPerRecording) naming.ownFolderStem = recordingStem(path);
    return naming;
}

// A recording of another game found in a folder is no recording of the run: it is named after
// the summary, where the folders' other files are counted, and leaves the exit code alone.
bool namedAfterSummary(const RecordingList &list, const std::vector<RecordingResult> &results, std::size_t i) {
    return results[i].otherKind && list.inFolder[i];
}

// The summary of a run of several, and its exit code: the weightiest of its recordings', or the
// one of a wrong ending when none was a recording to split.
int summarizeRun(const Settings &settings, const RecordingList &list, const std::vector<RecordingResult> &results,
                 const std::vector<std::uint8_t> &split, const std::vector<std::string> &notSplitLines) {
    int exitCode = exitSuccess;
    int recordings = 0;
    int levels = 0;
    int withProblems = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (namedAfterSummary(list, results, i)) continue;
        ++recordings;
        exitCode = weightierExitCode(exitCode, results[i].exitCode);
        levels += results[i].levelsNamed;
        if (!split[i] || results[i].exitCode != exitSuccess) ++withProblems;
    }
    if (recordings == 0) exitCode = exitWrongEnding;
    if (settings.json) {
        // The JSON lines are the whole list; what else there is to say goes to standard error.
        if (list.otherFiles > 0) std::fprintf(stderr, "%s", otherFilesLine(list.otherFiles).c_str());
        return exitCode;
    }
    // Quiet, a clean run prints nothing at all.
    const bool allWell = withProblems == 0 && std::all_of(notSplitLines.begin(), notSplitLines.end(),
                                                          [](const std::string &lines) { return lines.empty(); });
    if (settings.quiet && allWell) return exitCode;
    // A list says what a run would write.
    std::printf("%s: %s %s, %d with problems.\n", counted(recordings, "recording", "recordings").c_str(),
                counted(levels, "level", "levels").c_str(), settings.listOnly ? "would be written" : "written",
                withProblems);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (namedAfterSummary(list, results, i)) continue;
        if (!split[i])
            std::printf("  %s: not split, the run ended at a level that could not be written\n", list.paths[i].c_str());
        else if (results[i].exitCode != exitSuccess)
            std::printf("  %s: %s (exit code %d)\n", list.paths[i].c_str(), whatHappened(results[i].exitCode),
                        results[i].exitCode);
    }
    if (list.otherFiles > 0 && !settings.quiet) std::printf("%s", otherFilesLine(list.otherFiles).c_str());
    for (const std::string &lines : notSplitLines) std::fputs(lines.c_str(), stdout);
    return exitCode;
}

// The folder `outputFolder` ("" for the current directory), when it lies inside the folder
// `input` and is not that folder itself: the one the run's level files (and "-p" folders) go to,
// which a search of `input` leaves out. Empty otherwise.
fs::path outputFolderInside(const std::string &input, const std::string &outputFolder) {
    std::error_code error;
    const fs::path folder = fs::canonical(outputFolder.empty() ? "." : outputFolder, error);
    if (error) return {};
    const fs::path searched = fs::canonical(input, error);
    if (error || folder == searched) return {};
    const auto [inSearched, inFolder] = std::mismatch(searched.begin(), searched.end(), folder.begin(), folder.end());
    return inSearched == searched.end() ? folder : fs::path();
}

} // namespace

RecordingList findRecordings(const std::vector<std::string> &inputs, const std::string &outputFolder) {
    RecordingList list;
    for (const std::string &input : inputs) {
        std::error_code error;
        if (input == "-" || !fs::is_directory(input, error)) {
            list.paths.push_back(input);
            list.inFolder.push_back(false);
            continue;
        }
        // A second run must not split the level files a first one wrote there.
        const fs::path leftOut = outputFolderInside(input, outputFolder);
        std::vector<std::string> found;
        for (auto entry = fs::recursive_directory_iterator(input, fs::directory_options::skip_permission_denied, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            std::error_code typeError;
            if (!leftOut.empty() && entry->is_directory(typeError) &&
                fs::equivalent(entry->path(), leftOut, typeError)) {
                entry.disable_recursion_pending();
                continue;
            }
            if (!entry->is_regular_file(typeError)) continue;
            if (isRecordingName(entry->path().filename().string()))
                found.push_back(pathInFolder(input, entry->path().lexically_relative(input).generic_string()));
            else
                ++list.otherFiles;
        }
        std::sort(found.begin(), found.end());
        // A folder that holds none stands for itself, and its run says so.
        list.inFolder.insert(list.inFolder.end(), found.size(), true);
        if (found.empty()) {
            found.push_back(input);
            list.inFolder.push_back(false);
        }
        list.paths.insert(list.paths.end(), found.begin(), found.end());
    }
    // No file name at all is the recording of an empty name, which cannot be opened.
    if (inputs.empty()) {
        list.paths.emplace_back();
        list.inFolder.push_back(false);
    }
    return list;
}

std::string recordingStem(const std::string &path) {
    if (path == "-") return "stdin";
    std::string name = fs::path(path).filename().string();
    stripRecordingEndings(name);
    return name.empty() ? "recording" : name;
}

namespace {

// One recording prints its lines as they come, as it always has.
int splitOneRecording(const Settings &settings, const RecordingList &list) {
    Console out;
    if (settings.quiet) out.beQuiet();
    // The JSON list holds the recording's lines as its problems.
    if (settings.json) out.hold();
    LevelListing listing;
    ProgressLine progress(list.paths);
    if (progress.drawing())
        out.sendThrough([&progress](const char *text) { progress.printAbove([text] { std::fputs(text, stdout); }); });
    const RecordingResult result = splitRecording(
        list.paths[0], settings, out, namingFor(settings, list.paths[0], nullptr, 0, &listing), &progress.bytesRead());
    progress.finish();
    if (settings.json && interruptionSignal() == 0) {
        printJson(list.paths[0], result, listing, out.take());
        if (list.otherFiles > 0) std::fprintf(stderr, "%s", otherFilesLine(list.otherFiles).c_str());
        return result.exitCode;
    }
    if (interruptionSignal() != 0) {
        std::vector<std::atomic<std::uint8_t>> stage(1);
        stage[0] = ended;
        std::vector<std::atomic<long long>> stoppedAt(1);
        stoppedAt[0] = result.stoppedAt;
        return endInterruptedRun(list.paths, {result}, stage, stoppedAt);
    }
    if (list.otherFiles > 0 && !settings.quiet) std::printf("%s", otherFilesLine(list.otherFiles).c_str());
    return result.exitCode;
}

// A run of several recordings, split `jobs` at once: each worker takes the next recording,
// splits it with its lines held, and prints them once every recording before it has printed its
// own (the ordered output), so that the run prints what one at a time would.
class RunOfSeveral {
  public:
    RunOfSeveral(const Settings &settings, const RecordingList &list, int jobs)
        : settings_(settings), list_(list), count_(static_cast<int>(list.paths.size())), turns_(count_, jobs),
          results_(list.paths.size()), stage_(list.paths.size()), split_(list.paths.size(), 0),
          stoppedAt_(list.paths.size()), notSplitLines_(list.paths.size()), progress_(list.paths),
          // More workers than recordings walked at once, as needed: those whose walk is over wait
          // for their turn to print, while others walk. Each holds a recording's lines and
          // blocks' buffers at most.
          pool_(std::min(count_, jobs * workersPerJobMost), [this] { work(); }) {
        turns_.whenNoWorkerIsFree([this] { startWorker(); });
        for (int w = 0; w < jobs; ++w) startWorker();
    }

    // Waits for every recording and returns the run's exit code, after the summary.
    int finish() {
        // Interrupted, the workers stop at their next block; one that waits for a pipe that sends
        // nothing more may not notice, so after a while the run ends without it.
        auto interruptedAt = std::chrono::steady_clock::time_point::max();
        pool_.waitForAll(std::chrono::milliseconds(20), [&] {
            if (interruptionSignal() == 0) return;
            const auto now = std::chrono::steady_clock::now();
            if (interruptedAt == std::chrono::steady_clock::time_point::max()) interruptedAt = now;
            if (now - interruptedAt < interruptedRunGrace) return;
            progress_.finish();
            const std::lock_guard<std::mutex> lock(printing_);
            std::_Exit(endInterruptedRun(list_.paths, results_, stage_, stoppedAt_));
        });
        pool_.join();
        progress_.finish();
        if (interruptionSignal() != 0) return endInterruptedRun(list_.paths, results_, stage_, stoppedAt_);
        return summarizeRun(settings_, list_, results_, split_, notSplitLines_);
    }

  private:
    void startWorker() {
        pool_.startOne([this] { return next_.load() < count_; });
    }

    void work() {
        for (;;) {
            turns_.beginWalk();
            const int i = next_.fetch_add(1);
            if (i >= count_) {
                turns_.giveBackWalk();
                return;
            }
            splitInTurn(i);
        }
    }

    // Splits recording i, waits for its turn, prints its lines and lets the next one have its turn.
    void splitInTurn(int i) {
        const auto at = static_cast<std::size_t>(i);
        const std::string &path = list_.paths[at];
        stage_[at] = taken;
        Console out;
        out.hold();
        if (settings_.quiet) out.beQuiet();
        RecordingResult result;
        LevelListing listing;
        // A level that could not be written whole ends the run: the disk is most likely full.
        if (!stop_.load() && interruptionSignal() == 0) {
            result = splitRecording(path, settings_, out, namingFor(settings_, path, &turns_, i, &listing),
                                    &progress_.bytesRead(), &stoppedAt_[at]);
            split_[at] = 1;
            // Before its place is given to the next recording, which must then not begin.
            if (result.writeFailed) stop_.store(true);
        }
        turns_.endWalk(i);
        turns_.waitForTurn(i);
        printInTurn(at, result, listing, out.take());
        progress_.recordingDone();
        turns_.end(i);
    }

    // The ordered output: in its turn, the recording's lines, its JSON line, or for a recording
    // of another game found in a folder, its line kept for after the summary.
    void printInTurn(std::size_t at, const RecordingResult &result, const LevelListing &listing,
                     const std::string &text) {
        const std::string &path = list_.paths[at];
        const std::lock_guard<std::mutex> lock(printing_);
        if (settings_.json) {
            if (split_[at]) progress_.printAbove([&] { printJson(path, result, listing, text); });
        } else if (split_[at] && result.otherKind && list_.inFolder[at]) {
            notSplitLines_[at] = text;
        } else if (split_[at] && (!settings_.quiet || !text.empty() || result.exitCode != 0)) {
            progress_.printAbove([&] {
                std::printf("Recording %s\n", path.c_str());
                std::fputs(text.c_str(), stdout);
            });
        }
        results_[at] = result;
        stage_[at] = ended;
    }

    const Settings &settings_;
    const RecordingList &list_;
    const int count_;
    NamingTurns turns_;
    std::vector<RecordingResult> results_;
    // Where each recording stands, set by its worker and read by an interrupted run's end while
    // workers may still go on; each begins as notTaken, 0.
    std::vector<std::atomic<std::uint8_t>> stage_;
    std::vector<std::uint8_t> split_;
    std::vector<std::atomic<long long>> stoppedAt_;
    std::vector<std::string> notSplitLines_; // of those named after the summary
    std::atomic<int> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex printing_; // standard output, between the workers and the end of an interrupted run
    ProgressLine progress_;
    WorkerPool pool_; // last: its workers use all of the above
};

} // namespace

int splitRecordings(const Settings &settings) {
    const RecordingList list = findRecordings(settings.inputs, settings.outputFolder);
    const int count = static_cast<int>(list.paths.size());
    if (count == 1) return splitOneRecording(settings, list);
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const int jobs = std::min(count, settings.jobs > 0 ? settings.jobs : static_cast<int>(processors));
    RunOfSeveral run(settings, list, jobs);
    return run.finish();
}
