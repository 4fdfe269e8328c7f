// The level files of a run, shared by both splitters: each level is written into a scratch file
// in the output folder and given its name, made from its map, when it is complete. One type
// keeps the whole lifecycle: make the scratch file, write, choose a free name, rename or keep
// the scratch file when that fails, and report each failure once, with its reason.
#pragma once

#include "common/console.h"
#include "common/level_listing.h"
#include "common/naming_turns.h"
#include "common/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a splitter tells the entry point, from the least to the most weighty: every level it found
// reached its own file; there was nothing it could split (no level, no block, a protocol it
// cannot walk, or no level worth a file); the recording's bytes were damaged (a block cut off or
// of a length that cannot be, a message that cannot be walked); a level's file could not be
// created or named; or a level's file could not be written whole, which ends the whole run (the
// disk is most likely full).
enum class SplitOutcome { allLevelsWritten, nothingToSplit, damaged, levelNotWritten, writeFailed };

// The weightier of two outcomes.
constexpr SplitOutcome weightier(SplitOutcome a, SplitOutcome b) { return a < b ? b : a; }

// What a splitter tells the run: its outcome, and how many level files it named (in list mode,
// would name).
struct SplitResult {
    SplitOutcome outcome = SplitOutcome::nothingToSplit;
    int levelsNamed = 0;
    int levels = 0; // levels found, numbered as the list numbers them, written or not
};

// How a recording's level files take their names: at once when it is split alone, or in its
// turn beside the recordings split at once with it; in the output folder, or in a folder of its
// own there, named after the recording ("-p").
struct LevelNaming {
    NamingTurns *turns = nullptr;
    int recording = 0;
    std::string ownFolderStem; // empty: the level files go into the output folder itself
    // In list mode: where the levels are collected as data (for JSON) in place of their rows.
    LevelListing *listing = nullptr;
};

// True when a file, directory or link of that name exists.
bool fileExists(const std::string &name);

// The current directory as lines name it when it is the output folder: its path from the root.
std::string currentFolderName();

// The lines that tell an output folder takes no file, and why: the folder as given, or the
// current directory by its path when none was given (an empty folder).
std::string unwritableFolderLines(const std::string &folder, int error);

// The part of a map name that becomes a file name: up to its first '.', with every character
// that could lead out of the output folder ('/', '\\', ':') or that Windows forbids in a name
// ('<', '>', '"', '|', '?', '*', bytes below 0x20) replaced by '_', and so are blanks at its
// end. A Windows device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case) gets
// a '_' appended: "con.bsp" gives "con_". An empty result becomes "unnamed", so every level
// still gets a file. The same on every system, so that a run writes the same names everywhere.
std::string levelFileStem(std::string_view mapName);

// "stem.ext" for number 0, "stem_N.ext" for N > 0.
std::string numberedFileName(const std::string &stem, int number, const char *extension);

// A name in the output folder, as the user gave the folder: "name" for the current directory.
std::string pathInFolder(const std::string &folder, const std::string &name);

// The lines that tell of a finished level, made once it has its name: `name` is the name it got
// (empty when it could not be named) and `failure` the lines that say why it has none.
using LevelLines = std::function<std::string(const std::string &name, const std::string &failure)>;

class LevelFile {
  public:
    // Level files end in extension and are made in settings.outputFolder. In list mode
    // (settings.listOnly) no file is created, changed or removed: the data is only counted and
    // the names are chosen as a run would choose them.
    LevelFile(const char *extension, const Settings &settings, Console &console, const LevelNaming &naming = {});
    ~LevelFile();
    LevelFile(const LevelFile &) = delete;
    LevelFile &operator=(const LevelFile &) = delete;

    // Creates the scratch file for the next level, under the first free name of "demo.tmp",
    // "demo_1.tmp", ...: an existing file is never opened, let alone emptied. False, with the
    // message, when it cannot be created. A level that will not be kept (`kept` false: one that
    // "-L" leaves out) gets no scratch file: its bytes are only counted, as in list mode, so it
    // costs no writes and no failure of the disk can touch it; it ends with discard().
    bool begin(bool kept = true);
    bool isOpen() const { return open_; }
    const std::string &scratchName() const { return scratchName_; }

    // Written through one buffer, so that a block costs no system call. After a failed write
    // nothing more reaches the file; finish() reports it. Bytes assembled in room() are written
    // where they stand: while they fit in the buffer, they are only counted.
    void write(const std::uint8_t *bytes, std::size_t count) {
        // room() is given only for a level that is kept, never one only counted.
        if (bytes == buffer_.data() + used_ && used_ + count <= writeBufferBytes && open_ && !writeFailed_) {
            used_ += count;
            bytesWritten_ += static_cast<std::int64_t>(count);
            return;
        }
        writeThroughBuffer(bytes, count);
    }
    // Writes the last `count` bytes written once more, from where they stand in the buffer (a
    // block repeated behind itself); false, writing nothing, when they do not stand there (a level
    // only counted, a write of half the buffer or more that found it empty, which goes straight
    // to the file).
    bool writeLastAgain(std::size_t count) {
        if (!open_ || writeFailed_ || countOnly_ || used_ < count) return false;
        if (used_ + count > writeBufferBytes) {
            writeThroughBuffer(buffer_.data() + used_ - count, count);
            return true;
        }
        std::memcpy(buffer_.data() + used_, buffer_.data() + used_ - count, count);
        used_ += count;
        bytesWritten_ += static_cast<std::int64_t>(count);
        return true;
    }
    // Room for up to `most` bytes in the buffer, where the next write() would put them, so that
    // a block can be assembled there and written without a copy; empty when nothing would be
    // kept there (list mode, no file open, a failed write). It holds good until the next call of
    // this level file other than write() of bytes from its start: any other write or the end of
    // the level takes that place.
    std::span<std::uint8_t> room(std::size_t most) {
        if (!open_ || writeFailed_ || countOnly_) return {};
        if (buffer_.size() < writeBufferBytes + most) growBuffer(writeBufferBytes + most);
        return {buffer_.data() + used_, most};
    }
    // Bytes written into the current level's file so far.
    std::int64_t bytesWritten() const { return bytesWritten_; }

    // Tells where, in the bytes written so far, a whole block ends; the first such place decides
    // whether a level cut off by a failed write is worth keeping.
    void noteBlockEnd(std::int64_t filePosition) {
        if (firstBlockEnd_ == 0) firstBlockEnd_ = filePosition;
    }

    // A write, a flush or the closing of the level's file failed: the level cannot be written
    // whole, and the run is to end.
    bool writeFailed() const { return writeFailed_; }

    // The name the level with this stem is to get: the first of stem.ext, stem_1.ext, ... in the
    // output folder that no entry bears and that this run has not given. Each stem remembers
    // where its search ended, for the whole run, so a run of many levels on one map asks no name
    // twice.
    std::string chooseName(const std::string &stem) { return chooseName(stem, extension_, true); }

    // Closes the scratch file and gives it the first free name of the level's stem, then prints
    // what `lines` makes of the name. The name is taken only if nothing holds it at that instant,
    // so runs writing into one folder at once never replace each other's files: a name taken
    // meanwhile moves on to the next. A level that cannot be named stays in its scratch file, and
    // the next level is written into another one. A level whose file could not be written whole
    // never takes the level's name: it is kept as stem.partial.ext (the first free such name)
    // when it holds at least one whole block, and removed otherwise. In list mode only the name
    // is chosen. While the recordings before this one have not ended, the level waits in its
    // scratch file and its lines keep their place among the console's held lines.
    void finish(const std::string &stem, LevelLines lines);

    // Names every level that waits for the recordings before this one, once they have ended.
    void settle();

    // Level files named so far (in list mode, names chosen).
    int levelsNamed() const { return levelsNamed_; }

    // Closes and removes the scratch file: the level it held is not kept.
    void discard();

    // A level's file could not be created, written or named.
    bool levelLost() const { return levelLost_; }

  private:
    // A finished level that has not been given its name yet.
    struct FinishedLevel {
        std::string scratchName;
        std::string stem;
        bool whole = true;         // its file was written, flushed and closed
        bool worthKeeping = false; // cut off, it holds at least one whole block
        int writeError = 0;
        LevelLines lines;
        std::size_t place = 0; // among the console's held lines
        int slot = -1;         // of the interruption handler, which removes it while it waits
    };

    // Without a look on disk, the name is only one this run has not given.
    std::string chooseName(const std::string &stem, const std::string &extension, bool lookOnDisk);
    // Where the level files go: the output folder, or the recording's own folder in it, which is
    // made (the first free of stem, stem_1, ...) when its first level is named.
    const std::string &levelFolder();
    // Renames the scratch file to the first free name of stem; 0 or the system's error number,
    // with the last name tried in `name`.
    int renameScratch(const std::string &scratchName, const std::string &stem, const std::string &extension,
                      std::string &name);
    // Gives the level its name and returns its lines.
    std::string nameLevel(const FinishedLevel &level);
    std::string keepPartialLevel(const FinishedLevel &level);
    // The bytes the buffer holds before it is written out; room() may reach beyond them.
    static constexpr std::size_t writeBufferBytes = 64 * 1024;

    void growBuffer(std::size_t size) { buffer_.resize(size); }
    void writeThroughBuffer(const std::uint8_t *bytes, std::size_t count);
    bool closeScratch();
    void flush();
    void moveToNextScratchName();
    GivenNames &given() { return turns_ != nullptr ? turns_->given() : given_; }
    void reportReason(int error);

    Console &console_; // where the failure lines go
    std::string extension_;
    std::string folder_;
    bool listOnly_;
    bool countOnly_ = false; // the level under way is only counted: list mode, or not to be kept
    GivenNames given_;       // the names this recording has given, when split alone

    std::string scratchName_;
    int scratchNumber_ = 0;
    std::FILE *file_ = nullptr;
    int armedSlot_ = -1; // the scratch file's, of the interruption handler
    bool open_ = false;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::int64_t bytesWritten_ = 0;
    std::int64_t firstBlockEnd_ = 0; // where the level's first whole block ends in its file; 0: none yet
    bool writeFailed_ = false;
    int writeError_ = 0;
    NamingTurns *turns_ = nullptr; // when several recordings are split at once
    int recording_ = 0;
    std::string ownFolderStem_;
    std::string levelFolder_;
    bool levelFolderChosen_ = false;
    int levelsNamed_ = 0;
    std::vector<FinishedLevel> waiting_; // finished before this recording's turn
    bool levelLost_ = false;
};
