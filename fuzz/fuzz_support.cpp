// Per-process working directory on /dev/shm, settings from the first byte and the checks that
// every run must pass whatever the input.
#include "fuzz/fuzz_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_support {

namespace {

std::filesystem::path outer;
std::filesystem::path work;

timespec outerTime{};

const Bytes userFileBytes = {'k', 'e', 'p', 't'};

void writeUserFile() {
    const int file = open(userFileName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 ||
        write(file, userFileBytes.data(), userFileBytes.size()) != static_cast<ssize_t>(userFileBytes.size()))
        std::abort();
    close(file);
}

Bytes readWhole(const std::string &name) {
    const int file = open(name.c_str(), O_RDONLY);
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0) std::abort();
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    if (read(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(file);
    return bytes;
}

} // namespace

void enterWorkDirectory() {
    if (!work.empty()) return;
    // libFuzzer ends its processes without running exit handlers, so the directories of
    // processes that are gone are removed here.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("mapcarve-fuzz-", 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + 14, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), error);
    }
    outer = std::filesystem::path("/dev/shm") / ("mapcarve-fuzz-" + std::to_string(getpid()));
    work = outer / "work";
    std::filesystem::remove_all(outer);
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    writeUserFile();
    struct stat status {};
    if (stat(outer.c_str(), &status) != 0) std::abort();
    outerTime = status.st_mtim;
    // The progress lines cost time and say nothing to the fuzzer; diagnostics go to stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    // The process's directory goes when the process ends through exit().
    std::atexit([] {
        std::error_code error;
        std::filesystem::current_path("/", error);
        std::filesystem::remove_all(outer, error);
    });
}

const std::filesystem::path &outerDirectory() { return outer; }

Settings settingsFor(std::uint8_t optionByte) {
    static constexpr std::int32_t repeatCounts[8] = {0, 1, 2, 3, -1, 0, 2, -7};
    Settings settings;
    settings.levelClockEnabled = optionByte & 1;
    settings.slowMotionRepeats = repeatCounts[(optionByte >> 1) & 7];
    // Not a file of this directory, so no level file can be taken for the input.
    settings.inputs = {(outer / "input").string()};
    return settings;
}

namespace {
Settings currentSettings;
} // namespace

const Settings &runSettings() { return currentSettings; }

std::FILE *openInMemory(Bytes &recording) {
    // An in-memory file needs at least one byte, so an empty recording is read from /dev/null.
    std::FILE *file =
        recording.empty() ? std::fopen("/dev/null", "rb") : fmemopen(recording.data(), recording.size(), "rb");
    if (file == nullptr) std::abort();
    return file;
}

void fail(const std::string &breach) {
    std::fprintf(stderr, "Output invariant broken (-t %d, -s %d): %s\n", currentSettings.levelClockEnabled,
                 currentSettings.slowMotionRepeats, breach.c_str());
    std::abort();
}

std::vector<LevelFile> collectOutputs() {
    // Anything made in the outer directory changes its modification time; only then is it listed.
    struct stat outerNow {};
    if (stat(outer.c_str(), &outerNow) != 0) std::abort();
    if (outerNow.st_mtim.tv_sec != outerTime.tv_sec || outerNow.st_mtim.tv_nsec != outerTime.tv_nsec) {
        for (const auto &entry : std::filesystem::directory_iterator(outer))
            if (entry.path().filename() != "work")
                fail("a file appeared outside the working directory: " + entry.path().string());
        outerTime = outerNow.st_mtim;
    }
    std::vector<LevelFile> files;
    DIR *directory = opendir(".");
    if (directory == nullptr) std::abort();
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_REG) fail("the run left something that is not a plain file: " + name);
        if (name == userFileName) {
            if (readWhole(name) != userFileBytes) fail("the run changed a file that was there before it");
            continue;
        }
        files.push_back({name, readWhole(name)});
    }
    closedir(directory);
    return files;
}

void clearWorkDirectory(const std::vector<LevelFile> &files) {
    for (const LevelFile &file : files) unlink(file.name.c_str());
}

Run startRun(const std::uint8_t *data, std::size_t size) {
    enterWorkDirectory();
    Run run;
    run.settings = currentSettings = settingsFor(data[0]);
    run.recording.assign(data + 1, data + size);
    run.input = openInMemory(run.recording);
    return run;
}

} // namespace fuzz_support
