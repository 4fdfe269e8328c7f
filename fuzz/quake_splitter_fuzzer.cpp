// Fuzz target for the Quake splitter: the first byte sets "-t" and the "-s" count (which the
// splitter must ignore), the rest is the recording. Every level the greeting scan finds must
// reach a file of its own holding "-1\n" and exactly the level's bytes.
#include "fuzz/fuzz_support.h"

#include "quake/quake_splitter.h"
#include "tests/output_invariants.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    auto [settings, recording, file] = fuzz_support::startRun(data, size);
    RecordingInput input(file);
    Console console;
    console.hold();
    const SplitOutcome outcome = splitQuakeDemo(input, settings, console).outcome; // closes the input
    const std::string printed = console.take();
    // The levels are those of the bytes the splitter reads: gzip data is unpacked.
    const fuzz_support::Bytes split = output_invariants::bytesSplitFrom(recording);

    const auto files = fuzz_support::collectOutputs();
    // A recording without a level greeting, or whose levels hold no frame, has nothing to split;
    // any other is split whole, its last level's blocks cut off or not.
    const bool noLevel = output_invariants::expectedQuakeLevelFiles(split).empty() ||
                         (outcome == SplitOutcome::nothingToSplit && files.empty());
    const bool splitWhole = outcome == SplitOutcome::allLevelsWritten || outcome == SplitOutcome::damaged;
    if (noLevel ? outcome != SplitOutcome::nothingToSplit && outcome != SplitOutcome::damaged : !splitWhole)
        fuzz_support::fail(noLevel ? "a recording without a level was not reported as nothing to split"
                                   : "a level was reported as not written");
    std::vector<fuzz_support::Bytes> written;
    for (const auto &file : files) {
        if (file.name.size() < 4 || file.name.compare(file.name.size() - 4, 4, ".dem") != 0)
            fuzz_support::fail("unexpected file left behind: " + file.name);
        const std::string breach = output_invariants::checkQuakeLevelFile(file.bytes);
        if (!breach.empty()) fuzz_support::fail(file.name + ": " + breach);
        written.push_back(file.bytes);
    }
    // Levels on one map get numbered names within a run, so each level kept has a file of its
    // own: the files, in any order, are exactly the levels kept.
    const std::string breach = output_invariants::checkQuakeLevelsWritten(split, printed, written);
    if (!breach.empty()) fuzz_support::fail(breach);
    fuzz_support::clearWorkDirectory(files);
    return 0;
}
