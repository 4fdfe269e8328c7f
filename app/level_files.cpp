// Level file naming and the scratch file, shared by the Quake splitter and the Quake II rewriter.
#include "app/level_files.h"

#include <cstdio>
#include <filesystem>

bool fileExists(const std::string &name) {
    // Asked of the directory entry rather than by opening the file: a file that this user may
    // not read is still there and must not be replaced.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(name, error));
}

void removeFile(const std::string &name) {
    // Never a directory: remove() would take away an empty one that merely bears the name.
    if (!isTakenByNonFile(name) || std::filesystem::is_symlink(std::filesystem::symlink_status(name)))
        std::remove(name.c_str());
}

bool isTakenByNonFile(const std::string &name) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(name, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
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

void ScratchFile::keepForLostLevel() {
    for (int number = 1;; ++number) {
        std::string candidate = numberedFileName("demo", number, ".tmp");
        if (!fileExists(candidate)) {
            name_ = std::move(candidate);
            return;
        }
    }
}
