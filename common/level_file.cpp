// The scratch file of a level, its buffered writes, and the naming of finished level files.
#include "common/level_file.h"

#include <cstring>
#include <filesystem>

namespace {

constexpr std::size_t writeBufferBytes = 64 * 1024;

// True when the name is taken by a directory or other entry that is not a plain file.
bool isTakenByNonFile(const std::string &name) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(name, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

// Deletes a file of that name; a missing file is no error, and a directory is left alone:
// remove() would take away an empty one that merely bears the name.
void removeFile(const std::string &name) {
    std::error_code error;
    if (!isTakenByNonFile(name) || std::filesystem::is_symlink(std::filesystem::symlink_status(name, error)))
        std::remove(name.c_str());
}

} // namespace

bool fileExists(const std::string &name) {
    // Asked of the directory entry rather than by opening the file: a file that this user may
    // not read is still there and must not be replaced.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(name, error));
}

std::string levelFileStem(std::string_view mapName) {
    std::string stem(mapName.substr(0, mapName.find('.')));
    for (char &c : stem)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    if (stem.empty()) stem = "unnamed";
    return stem;
}

std::string numberedFileName(const std::string &stem, int number, const char *extension) {
    if (number == 0) return stem + extension;
    return stem + "_" + std::to_string(number) + extension;
}

LevelFile::LevelFile(const char *extension, NamingRule rule, std::string inputName)
    : extension_(extension), rule_(rule), inputName_(std::move(inputName)) {}

LevelFile::~LevelFile() {
    if (file_ != nullptr) closeScratch();
}

bool LevelFile::begin() {
    removeFile(scratchName_);
    file_ = std::fopen(scratchName_.c_str(), "wb");
    if (file_ == nullptr) {
        std::printf("Error opening file: %s for writing.\n", scratchName_.c_str());
        levelLost_ = true;
        return false;
    }
    // This type's buffer is the only one: through a buffered stream as well, each of its pieces
    // would reach the file as two writes.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    buffer_.resize(writeBufferBytes);
    used_ = 0;
    writeFailed_ = false;
    return true;
}

void LevelFile::write(const std::uint8_t *bytes, std::size_t count) {
    if (file_ == nullptr || writeFailed_) return;
    if (used_ + count > buffer_.size()) {
        flush();
        if (count >= buffer_.size()) {
            writeFailed_ = writeFailed_ || std::fwrite(bytes, 1, count, file_) != count;
            return;
        }
    }
    std::memcpy(buffer_.data() + used_, bytes, count);
    used_ += count;
}

void LevelFile::flush() {
    if (used_ > 0 && !writeFailed_) writeFailed_ = std::fwrite(buffer_.data(), 1, used_, file_) != used_;
    used_ = 0;
}

bool LevelFile::closeScratch() {
    flush();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !writeFailed_;
}

bool LevelFile::isInput(const std::string &name) const {
    std::error_code error;
    return !inputName_.empty() && std::filesystem::equivalent(name, inputName_, error) && !error;
}

std::string LevelFile::chooseName(const std::string &stem) {
    for (int number = 0;; ++number) {
        std::string name = numberedFileName(stem, number, extension_);
        const bool free = rule_ == NamingRule::firstFree
                              ? !fileExists(name)
                              : given_.count(name) == 0 && !isInput(name) && !isTakenByNonFile(name);
        if (free) {
            given_.insert(name);
            return name;
        }
    }
}

void LevelFile::finish(const std::string &name) {
    if (file_ == nullptr) return;
    if (!closeScratch()) {
        std::printf("Error writing file: %s; the level in it is incomplete.\n", scratchName_.c_str());
        levelLost_ = true;
    }
    if (rule_ == NamingRule::replaceOlderFiles) removeFile(name);
    if (std::rename(scratchName_.c_str(), name.c_str()) != 0) {
        std::printf("Unable to rename %s to %s; the level is kept in %s.\n", scratchName_.c_str(), name.c_str(),
                    scratchName_.c_str());
        levelLost_ = true;
        moveToFreeScratchName();
    }
}

// The kept level's data must never be emptied: the next level moves on to the first free
// "demo_N.tmp".
void LevelFile::moveToFreeScratchName() {
    for (int number = 1;; ++number) {
        std::string candidate = numberedFileName("demo", number, ".tmp");
        if (!fileExists(candidate)) {
            scratchName_ = std::move(candidate);
            return;
        }
    }
}
