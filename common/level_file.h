// The level files of a run, shared by both splitters: each level is written into a scratch file
// in the output folder and given its name, made from its map, when it is complete. One type
// keeps the whole lifecycle: make the scratch file, write, choose a free name, rename or keep
// the scratch file when that fails, and report each failure once, with its reason.
#pragma once

#include "common/console.h"
#include "common/settings.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What a splitter tells the entry point: every level it found reached its own file; a level's
// file could not be created, written or named; or there was nothing it could split (no level,
// no block, or a protocol it cannot walk). A level not written outweighs nothing to split.
enum class SplitOutcome { allLevelsWritten, levelNotWritten, nothingToSplit };

// True when a file, directory or link of that name exists.
bool fileExists(const std::string &name);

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

class LevelFile {
  public:
    // Level files end in extension and are made in settings.outputFolder. In list mode
    // (settings.listOnly) no file is created, changed or removed: the data is only counted and
    // the names are chosen as a run would choose them.
    LevelFile(const char *extension, const Settings &settings, Console &console);
    ~LevelFile();
    LevelFile(const LevelFile &) = delete;
    LevelFile &operator=(const LevelFile &) = delete;

    // Creates the scratch file for the next level, under the first free name of "demo.tmp",
    // "demo_1.tmp", ...: an existing file is never opened, let alone emptied. False, with the
    // message, when it cannot be created.
    bool begin();
    bool isOpen() const { return open_; }
    const std::string &scratchName() const { return scratchName_; }

    // Written through one buffer, so that a block costs no system call. After a failed write
    // nothing more reaches the file; finish() reports it.
    void write(const std::uint8_t *bytes, std::size_t count);
    // Bytes written into the current level's file so far.
    std::int64_t bytesWritten() const { return bytesWritten_; }

    // The name the level with this stem is to get: the first of stem.ext, stem_1.ext, ... in the
    // output folder that no entry bears and that this run has not given. Each stem remembers
    // where its search ended, so a run of many levels on one map asks no name twice.
    std::string chooseName(const std::string &stem);

    // Closes the scratch file and renames it to the chosen name. A level that cannot be named
    // stays in its scratch file, and the next level is written into another one.
    void finish(const std::string &name);

    // Closes and removes the scratch file: the level it held is not kept.
    void discard();

    // A level's file could not be created, written or named.
    bool levelLost() const { return levelLost_; }

  private:
    bool closeScratch();
    void flush();
    void moveToNextScratchName();
    void reportReason(int error);

    Console &console_; // where the failure lines go
    const char *extension_;
    std::string folder_;
    bool listOnly_;
    std::set<std::string> given_;           // names this run has given
    std::map<std::string, int> nextNumber_; // per stem, the first number not yet found taken

    std::string scratchName_;
    int scratchNumber_ = 0;
    std::FILE *file_ = nullptr;
    bool open_ = false;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::int64_t bytesWritten_ = 0;
    bool writeFailed_ = false;
    int writeError_ = 0;
    bool levelLost_ = false;
};
