// The scratch file of a level, its buffered writes, and the naming of finished level files.
#include "common/level_file.h"

#include "common/interruption.h"
#include "common/list_text.h"
#include "common/platform.h"
#include "common/text.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

constexpr const char *scratchStem = "demo";
constexpr const char *scratchExtension = ".tmp";
// What stands before the level file's extension in the name of a level cut off by a failed write.
constexpr const char *partialMark = ".partial";

} // namespace

bool fileExists(const std::string &name) {
    // Asked of the directory entry rather than by opening the file: a file that this user may
    // not read is still there and must not be replaced.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(name, error));
}

namespace {

// Characters that could lead out of the output folder or that Windows forbids in a name.
bool isForbiddenInName(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return true;
    for (const char forbidden : {'/', '\\', ':', '<', '>', '"', '|', '?', '*'})
        if (c == forbidden) return true;
    return false;
}

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && startsWithKeyword(text, word);
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 in any case: Windows opens the device for
// such a name, whatever extension follows. Windows also counts the superscript digits of its
// Western code page (bytes 0xB9, 0xB2, 0xB3) after COM and LPT.
bool isDeviceName(std::string_view stem) {
    for (const char *device : {"CON", "PRN", "AUX", "NUL"})
        if (equalsIgnoringCase(stem, device)) return true;
    if (stem.size() != 4 ||
        !(equalsIgnoringCase(stem.substr(0, 3), "COM") || equalsIgnoringCase(stem.substr(0, 3), "LPT")))
        return false;
    const auto digit = static_cast<unsigned char>(stem[3]);
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

} // namespace

std::string levelFileStem(std::string_view mapName) {
    std::string stem(mapName.substr(0, mapName.find('.')));
    for (char &c : stem)
        if (isForbiddenInName(c)) c = '_';
    // Windows drops blanks at the end of a name's parts: "e1m1 " would not stay as written.
    for (auto last = stem.rbegin(); last != stem.rend() && *last == ' '; ++last) *last = '_';
    if (stem.empty()) stem = "unnamed";
    if (isDeviceName(stem)) stem += '_';
    return stem;
}

std::string currentFolderName() {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::string(".") : current.string();
}

std::string numberedFileName(const std::string &stem, int number, const char *extension) {
    if (number == 0) return stem + extension;
    return stem + "_" + std::to_string(number) + extension;
}

std::string pathInFolder(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

LevelFile::LevelFile(const char *extension, const Settings &settings, Console &console, const LevelNaming &naming)
    : console_(console), extension_(extension), folder_(settings.outputFolder), listOnly_(settings.listOnly),
      scratchName_(pathInFolder(folder_, numberedFileName(scratchStem, 0, scratchExtension))), turns_(naming.turns),
      recording_(naming.recording), ownFolderStem_(naming.ownFolderStem) {
    if (!listOnly_) removeScratchFileOnInterruption();
    // Recordings split at once draw their scratch numbers from the run, so that they never look
    // through each other's scratch files for a free one.
    if (turns_ != nullptr) moveToNextScratchName();
}

LevelFile::~LevelFile() {
    if (file_ != nullptr) discard();
    for (const FinishedLevel &level : waiting_) disarmScratchFile(level.slot);
}

std::string unwritableFolderLines(const std::string &folder, int error) {
    return formattedText("Cannot write into the output folder %s.\n",
                         folder.empty() ? currentFolderName().c_str() : folder.c_str()) +
           reasonLine(error);
}

void LevelFile::reportReason(int error) { console_.print("%s", reasonLine(error).c_str()); }

bool LevelFile::begin(bool kept) {
    used_ = 0;
    bytesWritten_ = 0;
    firstBlockEnd_ = 0;
    writeFailed_ = false;
    countOnly_ = listOnly_ || !kept;
    if (countOnly_) {
        open_ = true;
        return true;
    }
    // The scratch file is made new or not at all, so no file of the user's is emptied; a name
    // that is taken moves the run on to the next one.
    // Making it is the look at the name: one step in a folder that many runs may write into.
    int error = 0;
    for (;;) {
        file_ = createNewFile(scratchName_.c_str());
        error = errno;
        if (file_ != nullptr || (error != EEXIST && !fileExists(scratchName_))) break;
        moveToNextScratchName();
    }
    if (file_ == nullptr) {
        // The folder is what the user can mend; the scratch file is the tool's own business.
        console_.print("%s", unwritableFolderLines(folder_, error).c_str());
        levelLost_ = true;
        return false;
    }
    armedSlot_ = armScratchFile(scratchName_.c_str());
    // This type's buffer is the only one: through a buffered stream as well, each of its pieces
    // would reach the file as two writes.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    if (buffer_.size() < writeBufferBytes) buffer_.resize(writeBufferBytes);
    open_ = true;
    return true;
}

void LevelFile::writeThroughBuffer(const std::uint8_t *bytes, std::size_t count) {
    if (!open_ || writeFailed_) return;
    bytesWritten_ += static_cast<std::int64_t>(count);
    if (countOnly_) return;
    // The buffer holds writeBufferBytes; what lies beyond them is room() only. Bytes assembled
    // there are flushed and moved exactly as bytes from elsewhere would be copied, so the file
    // gets the same writes either way. A piece of half the buffer or more that finds it empty
    // (most of what the Quake splitter hands on, also the pieces a pipe gives it) goes to the
    // file as it stands, without a copy.
    if (used_ + count > writeBufferBytes) flush();
    if (used_ == 0 && count >= writeBufferBytes / 2) {
        if (!writeFailed_ && std::fwrite(bytes, 1, count, file_) != count) {
            writeFailed_ = true;
            writeError_ = errno;
        }
        return;
    }
    // Bytes of room() stand where they belong, or, after a flush, are moved to the front.
    if (bytes != buffer_.data() + used_) std::memmove(buffer_.data() + used_, bytes, count);
    used_ += count;
}

void LevelFile::flush() {
    if (used_ > 0 && !writeFailed_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) {
        writeFailed_ = true;
        writeError_ = errno;
    }
    used_ = 0;
}

bool LevelFile::closeScratch() {
    flush();
    if (std::fclose(file_) != 0 && !writeFailed_) {
        writeFailed_ = true;
        writeError_ = errno;
    }
    file_ = nullptr;
    open_ = false;
    return !writeFailed_;
}

std::string LevelFile::chooseName(const std::string &stem, const std::string &extension, bool lookOnDisk) {
    GivenNames &given = this->given();
    int &number = given.nextNumber[pathInFolder(levelFolder(), stem) + extension];
    for (;; ++number) {
        std::string name = pathInFolder(levelFolder(), numberedFileName(stem, number, extension.c_str()));
        if (given.names.count(name) == 0 && !(lookOnDisk && fileExists(name))) {
            given.names.insert(name);
            ++number;
            return name;
        }
    }
}

int LevelFile::renameScratch(const std::string &scratchName, const std::string &stem, const std::string &extension,
                             std::string &name) {
    for (;;) {
        // The rename is the look at the name: it fails when an entry bears it, the user's, an
        // earlier run's or one made meanwhile by another run writing into the folder; the next
        // one is tried. A system that says otherwise of a name that is there (a folder of that
        // name, on Windows) is asked again by a look.
        name = chooseName(stem, extension, false);
        const int error = renameWithoutReplacing(scratchName.c_str(), name.c_str());
        if (error != EEXIST && (error == 0 || !fileExists(name))) return error;
    }
}

void LevelFile::finish(const std::string &stem, LevelLines lines) {
    if (!open_) return;
    if (interruptionSignal() != 0) {
        // Interrupted: a level not named yet is not kept.
        discard();
        return;
    }
    if (countOnly_ && !listOnly_) {
        // Begun as a level not to be kept: it has no file to name.
        discard();
        return;
    }
    FinishedLevel level{scratchName_, stem, true, false, 0, std::move(lines), 0, armedSlot_};
    armedSlot_ = -1;
    if (listOnly_) {
        open_ = false;
    } else if (!closeScratch()) {
        level.whole = false;
        level.writeError = writeError_;
        std::error_code sizeError;
        const auto onDisk = static_cast<std::int64_t>(std::filesystem::file_size(scratchName_, sizeError));
        level.worthKeeping = !sizeError && firstBlockEnd_ > 0 && onDisk >= firstBlockEnd_;
    }
    if (turns_ != nullptr && !turns_->isTurnOf(recording_)) {
        level.place = console_.reserve();
        waiting_.push_back(std::move(level));
        // The level waits in its scratch file: the next one is written into another.
        if (!listOnly_) moveToNextScratchName();
        return;
    }
    for (const FinishedLevel &earlier : waiting_) console_.fill(earlier.place, nameLevel(earlier));
    waiting_.clear();
    console_.print("%s", nameLevel(level).c_str());
}

void LevelFile::settle() {
    if (waiting_.empty()) return;
    // The walk is over: while this recording waits, another one may be walked; unless a level's
    // file could not be written whole, which ends the run before another recording begins.
    if (!writeFailed_) turns_->endWalk(recording_);
    turns_->waitForTurn(recording_);
    for (const FinishedLevel &level : waiting_) {
        if (interruptionSignal() == 0) {
            console_.fill(level.place, nameLevel(level));
            continue;
        }
        // Interrupted while it waited for its name: it is not kept.
        if (!listOnly_) std::remove(level.scratchName.c_str());
        disarmScratchFile(level.slot);
    }
    waiting_.clear();
}

std::string LevelFile::nameLevel(const FinishedLevel &level) {
    if (listOnly_) {
        ++levelsNamed_;
        return level.lines(chooseName(level.stem), "");
    }
    if (!level.whole) return level.lines("", keepPartialLevel(level));
    std::string name;
    const int error = renameScratch(level.scratchName, level.stem, extension_, name);
    disarmScratchFile(level.slot);
    if (error != 0) {
        levelLost_ = true;
        if (level.scratchName == scratchName_) moveToNextScratchName(); // the kept level is never emptied
        return level.lines("", "Unable to rename " + level.scratchName + " to " + shownPath(name) +
                                   "; the level is kept in " + level.scratchName + ".\n" + reasonLine(error));
    }
    ++levelsNamed_;
    return level.lines(name, "");
}

const std::string &LevelFile::levelFolder() {
    if (levelFolderChosen_) return levelFolder_;
    levelFolderChosen_ = true;
    levelFolder_ = folder_;
    if (ownFolderStem_.empty()) return levelFolder_;
    // A folder that is there already, the user's or an earlier run's, is passed over; making it
    // is the test, so that runs at once never share one.
    for (int number = 0;; ++number) {
        const std::string folder = pathInFolder(folder_, numberedFileName(ownFolderStem_, number, ""));
        std::error_code error;
        NameSet &given = this->given().names;
        // A list makes no folder: the ones it has given count as taken.
        if (listOnly_ ? given.count(folder) == 0 && !fileExists(folder)
                      : std::filesystem::create_directory(folder, error)) {
            given.insert(folder);
            levelFolder_ = folder;
            return levelFolder_;
        }
        // A folder that cannot be made for another reason than its name: the output folder.
        if (!listOnly_ && error) return levelFolder_;
    }
}

std::string LevelFile::keepPartialLevel(const FinishedLevel &level) {
    levelLost_ = true;
    disarmScratchFile(level.slot);
    if (!level.worthKeeping) {
        // Not one whole block reached the disk: nothing of the level is worth a file.
        std::remove(level.scratchName.c_str());
        return "Error writing file for " +
               shownPath(pathInFolder(levelFolder(), numberedFileName(level.stem, 0, extension_.c_str()))) +
               "; nothing of the level was kept.\n" + reasonLine(level.writeError);
    }
    std::string name;
    if (renameScratch(level.scratchName, level.stem, partialMark + extension_, name) != 0) {
        // It stays under its scratch name, which no later level may take.
        name = level.scratchName;
        if (level.scratchName == scratchName_) moveToNextScratchName();
    }
    return "Error writing file: " + shownPath(name) + "; the level in it is incomplete.\n" +
           reasonLine(level.writeError);
}

void LevelFile::discard() {
    if (!open_) return;
    if (!countOnly_) {
        closeScratch();
        std::remove(scratchName_.c_str());
        disarmScratchFile(armedSlot_);
        armedSlot_ = -1;
    }
    open_ = false;
}

// The kept level's data must never be emptied: the next level moves on to the next free
// "demo_N.tmp".
void LevelFile::moveToNextScratchName() {
    scratchNumber_ = turns_ != nullptr ? turns_->takeScratchNumber() : scratchNumber_ + 1;
    scratchName_ = pathInFolder(folder_, numberedFileName(scratchStem, scratchNumber_, scratchExtension));
}
