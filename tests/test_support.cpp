// Working directories, executable runs and file helpers for the tests.
#include "tests/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>
#include <zlib.h>
#ifdef _WIN32
// std::system gives the exit code itself.
#define WIFEXITED(status) true
#define WEXITSTATUS(status) (status)
#else
#include <sys/wait.h>
#endif

namespace testing_support {

ScopedWorkDir::ScopedWorkDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mapcarve-test-XXXXXX").string();
#ifdef _WIN32
    // No mkdtemp on Windows: the first free name numbered after the process.
    const std::string stem = pattern.substr(0, pattern.size() - 6) + std::to_string(getpid()) + "-";
    for (int n = 0; !std::filesystem::create_directory(pattern = stem + std::to_string(n)); ++n) continue;
#else
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
#endif
    path_ = pattern;
    std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
    std::error_code error;
    std::filesystem::current_path(previous_, error);
    // Give back write access a test may have taken away, so the directory can be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
}

namespace {
std::string readWhole(const std::string &path, std::ios::openmode mode = std::ios::binary) {
    std::ifstream file(path, mode);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string quoted(const std::string &text) {
#ifdef _WIN32
    // Quoted for cmd and the C runtime's split of the command line; no test passes a '"'. The
    // runtime reads a '\' just before a quote as making the quote part of the argument, so the
    // '\'s that end the argument are doubled.
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
    return '"' + text + std::string(trailing, '\\') + '"';
#endif
    std::string result = "'";
    for (char c : text) {
        if (c == '\'')
            result += "'\\''";
        else
            result += c;
    }
    return result + "'";
}
} // namespace

RunResult runMapcarve(const std::vector<std::string> &arguments) {
    const std::string outPath =
        (std::filesystem::temp_directory_path() / ("mapcarve-out-" + std::to_string(getpid()))).string();
    const std::string errPath = outPath + ".err";
    std::string command = quoted(MAPCARVE_EXECUTABLE);
    for (const std::string &argument : arguments) {
        command += ' ';
        command += quoted(argument);
    }
    command += " >";
    command += quoted(outPath);
    command += " 2>";
    command += quoted(errPath);
#ifdef _WIN32
    command = '"' + command + '"'; // cmd /c takes away the first and the last quote of the line
#endif
    int status = std::system(command.c_str());
#ifdef _WIN32
    // Under Wine a start of the command processor now and then fails outright (-1, or 9009, the
    // command processor's "not recognized", before the tool runs at all); that is the test
    // machine's, not the tool's, whose exit codes are all below 256, so it is tried once more.
    if (status == -1 || status == 9009) status = std::system(command.c_str());
#endif
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#ifdef _WIN32
    // Standard output and error are text streams on Windows, their line ends "\r\n": read back as
    // text, they are '\n'.
    result.output = readWhole(outPath, std::ios::in);
    result.errors = readWhole(errPath, std::ios::in);
#else
    result.output = readWhole(outPath);
    result.errors = readWhole(errPath);
#endif
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}

std::string afterBanner(const std::string &output) {
    std::size_t at = output.find("\n\n");
    if (at != std::string::npos) at = output.find("\n\n", at + 2);
    return at == std::string::npos ? output : output.substr(at + 2);
}

std::vector<std::string> filesHere() { return filesIn("."); }

std::vector<std::string> filesIn(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// One gzip member holding plain, made by zlib's deflate.
std::vector<std::uint8_t> gzipped(const std::vector<std::uint8_t> &plain, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(plain.size())) + 32);
    stream.next_in = const_cast<Bytef *>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::filesystem::path recordingsFolder() {
    const std::filesystem::path folder = MAPCARVE_RECORDINGS;
    std::error_code error;
    return std::filesystem::is_directory(folder, error) ? folder : std::filesystem::path();
}

#ifndef _WIN32
void preloadFaultShim(const std::string &call, const std::string &name, int at) {
    setenv("LD_PRELOAD", MAPCARVE_FAULT_SHIM, 1);
    setenv("MAPCARVE_FAIL_CALL", call.c_str(), 1);
    setenv("MAPCARVE_FAIL_NAME", name.c_str(), 1);
    setenv("MAPCARVE_FAIL_AT", std::to_string(at).c_str(), 1);
    // The sanitizer runtime otherwise insists on being loaded before the preloaded library.
    const char *options = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
}
#endif

} // namespace testing_support
