// Files shared by both splitters: the scratch file a level is written into, the naming of level
// files in the current directory, and the outcome a splitter reports to the entry point.
#pragma once

#include <string>
#include <string_view>

// What a splitter tells the entry point: whether every level it found reached its own file.
enum class SplitOutcome { allLevelsWritten, levelNotWritten };

inline constexpr const char *scratchFileName = "demo.tmp";

// True when a file, directory or link of that name exists in the directory.
bool fileExists(const std::string &name);

// Deletes a file of that name; a missing file is no error, and a directory is left alone.
void removeFile(const std::string &name);

// True when the name is taken by a directory or other entry that is not a plain file.
bool isTakenByNonFile(const std::string &name);

// The part of a map name that becomes a file name: up to its first '.', with every character
// that could lead out of the current directory ('/', '\\', ':') replaced by '_'. An empty result
// becomes "unnamed", so every level still gets a file.
std::string levelFileStem(std::string_view mapName);

// "stem.ext" for number 0, "stem_N.ext" for N > 0.
std::string numberedFileName(const std::string &stem, int number, const char *extension);

// The scratch file a level is written into. It is "demo.tmp" unless a level could not be given
// its name: that level's data stays behind in the scratch file, and the next level moves on to
// the first free "demo_N.tmp", so the kept data is never emptied.
class ScratchFile {
  public:
    const std::string &name() const { return name_; }
    void keepForLostLevel();

  private:
    std::string name_ = scratchFileName;
};
