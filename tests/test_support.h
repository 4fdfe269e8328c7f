// Shared test helpers: a fresh working directory per test, runs of the real executable with
// their standard output and exit code, and the files a run leaves behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Makes a fresh temporary directory the current one for the lifetime of the object.
class ScopedWorkDir {
  public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir &) = delete;
    ScopedWorkDir &operator=(const ScopedWorkDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

struct RunResult {
    int exitCode = -1;
    std::string output; // standard output
    std::string errors; // standard error: with --json the lines that are not JSON, else nothing here
};

// Runs the mapcarve executable in the current directory with the given arguments.
RunResult runMapcarve(const std::vector<std::string> &arguments);

// What a run printed behind its banner, whose last two lines end in an empty line each.
std::string afterBanner(const std::string &output);

// Names of the plain files in the current directory, or in `folder`, sorted.
std::vector<std::string> filesHere();
std::vector<std::string> filesIn(const std::filesystem::path &folder);

std::vector<std::uint8_t> readBytes(const std::filesystem::path &path);
void writeBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

// One gzip member holding plain, made by zlib's deflate at the given level (0 stores).
std::vector<std::uint8_t> gzipped(const std::vector<std::uint8_t> &plain, int level = 9);

// The folder of real recordings beside the project, or an empty path when it is not there.
std::filesystem::path recordingsFolder();

#ifndef _WIN32
// In a forked child, before it runs the tool: preloads the fault library with what it is to make
// fail (MAPCARVE_FAIL_CALL, MAPCARVE_FAIL_NAME, MAPCARVE_FAIL_AT; see fault_shim.cpp).
void preloadFaultShim(const std::string &call, const std::string &name, int at);
#endif

} // namespace testing_support
