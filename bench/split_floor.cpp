// The split floor: the least any splitter can cost for the level files of a run. Reads its input
// once and writes those bytes, in order, into as many new files as the run wrote, of the same
// sizes; each file is made as a new scratch file (exclusive create), written and closed, then
// given its final name without replacing anything. A run that writes more than it reads (-s2)
// gets zero bytes once the input is used up; input left over after the last file is read anyway.
//
//   split_floor INPUT FOLDER SIZE[:NAME]...
//   split_floor INPUT FOLDER @LEVELS
//
// INPUT "-" is standard input. LEVELS holds one level file a line, "SIZE NAME" or "SIZE"; a file
// without a name becomes "level_N" (N from 1). Names are file names inside FOLDER, which must
// exist. Several of these programs may write into one folder at once: the scratch names hold the
// process id. Problems are printed on standard output and end the program with exit code 1.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The piece dd is given and the tool reads by; the same for reads and writes. A larger buffer
// (256 KiB) made the floor slower than the tool on a machine of 512 KiB of level-2 cache a core:
// each read and its write pass the bytes through more cache than the core holds.
constexpr std::size_t bufferBytes = 64 * 1024;

struct Level {
    std::int64_t size = 0;
    std::string name;
};

[[noreturn]] void fail(const char *what, const std::string &name) {
    std::printf("split_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void failUsage(const char *what) {
    std::printf("split_floor: %s\n"
                "usage: split_floor INPUT FOLDER SIZE[:NAME]...\n"
                "       split_floor INPUT FOLDER @LEVELS   (one \"SIZE NAME\" or \"SIZE\" a line)\n",
                what);
    std::exit(1);
}

// A size of decimal digits, then the name after one blank or ':' (empty when there is none).
bool parseLevel(const std::string &text, char separator, Level &level) {
    std::size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == 0 || end > 18) return false;
    if (end < text.size() && text[end] != separator) return false;
    level.size = std::strtoll(text.substr(0, end).c_str(), nullptr, 10);
    level.name = end < text.size() ? text.substr(end + 1) : std::string();
    return true;
}

std::vector<Level> readLevels(int argc, char **argv) {
    std::vector<Level> levels;
    if (argc == 4 && argv[3][0] == '@') {
        const std::string path = argv[3] + 1;
        std::ifstream file(path);
        if (!file) fail("cannot open", path);
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty()) continue;
            Level level;
            if (!parseLevel(line, ' ', level)) failUsage(("not a \"SIZE NAME\" line: " + line).c_str());
            levels.push_back(level);
        }
    } else {
        for (int i = 3; i < argc; ++i) {
            Level level;
            if (!parseLevel(argv[i], ':', level)) failUsage((std::string("not a SIZE[:NAME]: ") + argv[i]).c_str());
            levels.push_back(level);
        }
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i].name.empty()) levels[i].name = "level_" + std::to_string(i + 1);
    }
    return levels;
}

void writeAll(int descriptor, const std::uint8_t *bytes, std::size_t count, const std::string &name) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail("cannot write", name);
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// The input, read through one buffer; after its end it gives nothing.
class Input {
  public:
    explicit Input(const std::string &path) : path_(path), buffer_(bufferBytes) {
        descriptor_ = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY);
        if (descriptor_ < 0) fail("cannot open", path);
    }
    ~Input() {
        if (descriptor_ != STDIN_FILENO) ::close(descriptor_);
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Bytes of the buffer not handed out yet, refilled when empty; an empty span at the end.
    std::size_t available() {
        if (position_ == filled_ && !ended_) {
            ssize_t got = 0;
            do got = ::read(descriptor_, buffer_.data(), buffer_.size());
            while (got < 0 && errno == EINTR);
            if (got < 0) fail("cannot read", path_);
            filled_ = static_cast<std::size_t>(got);
            position_ = 0;
            ended_ = got == 0;
            bytesRead_ += got;
        }
        return filled_ - position_;
    }
    const std::uint8_t *data() const { return buffer_.data() + position_; }
    void take(std::size_t count) { position_ += count; }
    std::int64_t bytesRead() const { return bytesRead_; }

  private:
    std::string path_;
    int descriptor_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;
    std::int64_t bytesRead_ = 0;
};

std::string inFolder(const std::string &folder, const std::string &name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Creates the scratch file under the first free of "demo_PID.tmp", "demo_PID_1.tmp", ...,
// never opening a file that exists.
int createScratch(const std::string &folder, std::string &scratchName) {
    const std::string stem = "demo_" + std::to_string(::getpid());
    for (int number = 0;; ++number) {
        scratchName = inFolder(folder, number == 0 ? stem + ".tmp" : stem + "_" + std::to_string(number) + ".tmp");
        const int descriptor = ::open(scratchName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (descriptor >= 0) return descriptor;
        if (errno != EEXIST) fail("cannot create", scratchName);
    }
}

// A name that cannot be given ends the program; the scratch file goes with it.
[[noreturn]] void failNaming(const char *what, const std::string &scratchName, const std::string &name) {
    const int error = errno;
    ::unlink(scratchName.c_str());
    errno = error;
    fail(what, name);
}

// The scratch file takes its final name only if nothing holds that name: one atomic rename that
// refuses to replace, or a link and an unlink where the file system refuses that flag.
void giveName(const std::string &scratchName, const std::string &name) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, scratchName.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        failNaming("cannot rename the scratch file to", scratchName, name);
#endif
    if (::link(scratchName.c_str(), name.c_str()) != 0)
        failNaming("cannot link the scratch file to", scratchName, name);
    if (::unlink(scratchName.c_str()) != 0) fail("cannot remove", scratchName);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) failUsage("an input and a folder are needed");
    const std::vector<Level> levels = readLevels(argc, argv);
    const std::string folder = argv[2];
    Input input(argv[1]);
    const std::vector<std::uint8_t> zeros(bufferBytes, 0);

    for (const Level &level : levels) {
        const std::string name = inFolder(folder, level.name);
        std::string scratchName;
        const int descriptor = createScratch(folder, scratchName);
        std::int64_t remaining = level.size;
        while (remaining > 0) {
            const std::size_t wanted =
                remaining < static_cast<std::int64_t>(bufferBytes) ? static_cast<std::size_t>(remaining) : bufferBytes;
            std::size_t count = input.available();
            if (count == 0) {
                writeAll(descriptor, zeros.data(), wanted, scratchName);
                count = wanted;
            } else {
                if (count > wanted) count = wanted;
                writeAll(descriptor, input.data(), count, scratchName);
                input.take(count);
            }
            remaining -= static_cast<std::int64_t>(count);
        }
        if (::close(descriptor) != 0) fail("cannot close", scratchName);
        giveName(scratchName, name);
    }
    // A splitter reads its whole input, whatever it writes.
    while (input.available() > 0) input.take(input.available());
    return 0;
}
