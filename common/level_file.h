// The level files of a run, shared by both splitters: each level is written into a scratch file
// and given its name, made from its map, when it is complete. One type keeps the whole
// lifecycle: create the scratch file, write, choose a free name, rename or keep the scratch file
// when that fails, and report each failure once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What a splitter tells the entry point: whether every level it found reached its own file.
enum class SplitOutcome { allLevelsWritten, levelNotWritten };

inline constexpr const char *scratchFileName = "demo.tmp";

// True when a file, directory or link of that name exists.
bool fileExists(const std::string &name);

// The part of a map name that becomes a file name: up to its first '.', with every character
// that could lead out of the output folder ('/', '\\', ':') replaced by '_'. An empty result
// becomes "unnamed", so every level still gets a file.
std::string levelFileStem(std::string_view mapName);

// "stem.ext" for number 0, "stem_N.ext" for N > 0.
std::string numberedFileName(const std::string &stem, int number, const char *extension);

// How a level file's name is chosen among stem.ext, stem_1.ext, stem_2.ext, ...
enum class NamingRule {
    // The first name that no entry bears: files that exist are never replaced.
    firstFree,
    // The first name that this run has not given, that is not the input and that no directory
    // bears: a file from before the run is replaced.
    replaceOlderFiles,
};

class LevelFile {
  public:
    LevelFile(const char *extension, NamingRule rule, std::string inputName = {});
    ~LevelFile();
    LevelFile(const LevelFile &) = delete;
    LevelFile &operator=(const LevelFile &) = delete;

    // Deletes and creates the scratch file for the next level. False, with the message, when it
    // cannot be created.
    bool begin();
    bool isOpen() const { return file_ != nullptr; }
    const std::string &scratchName() const { return scratchName_; }

    // Written through one buffer, so that a block costs no system call. After a failed write
    // nothing more reaches the file; finish() reports it.
    void write(const std::uint8_t *bytes, std::size_t count);

    // The name the level with this stem is to get, by the naming rule.
    std::string chooseName(const std::string &stem);

    // Closes the scratch file and renames it to the chosen name. A level that cannot be named
    // stays in its scratch file, and the next level is written into another one.
    void finish(const std::string &name);

    // A level's file could not be created, written or named.
    bool levelLost() const { return levelLost_; }

  private:
    bool closeScratch();
    void flush();
    void moveToFreeScratchName();
    bool isInput(const std::string &name) const;

    const char *extension_;
    NamingRule rule_;
    std::string inputName_;
    std::set<std::string> given_; // names this run has given

    std::string scratchName_ = scratchFileName;
    std::FILE *file_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    bool writeFailed_ = false;
    bool levelLost_ = false;
};
