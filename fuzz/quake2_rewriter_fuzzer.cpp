// Fuzz target for the Quake II rewriter: the first byte chooses "-t", the "-s" count and a clip
// (bits 4 and 5: none, "-c0.5-", "-c0-1", "-c0.3-0.9"), the rest is the recording. Every level
// file must be whole blocks with matching length fields, within the client's block limit when
// the recording was, and every level must reach its file (with a clip, one that ends before it
// is not written).
#include "fuzz/fuzz_support.h"

#include "quake2/block_stream.h"
#include "tests/output_invariants.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    auto [settings, recording, file] = fuzz_support::startRun(data, size);
    // The clips' times, in seconds: from and to (below 0: to the level's end).
    static constexpr double clips[4][2] = {{0, 0}, {0.5, -1}, {0, 1}, {0.3, 0.9}};
    const int clip = (data[0] >> 4) & 3;
    settings.clipping = clip != 0;
    settings.clipFrom = clips[clip][0];
    settings.clipTo = clips[clip][1];
    SplitOutcome outcome;
    {
        RecordingInput input(file); // closes the file
        Console console;
        outcome = rewriteQuake2Demo(input, settings, console).outcome;
    }

    const auto files = fuzz_support::collectOutputs();
    // Nothing on disk can fail here, so every level must have reached its own file, unless
    // there was nothing to split (an empty recording, a protocol that cannot be walked).
    if (outcome == SplitOutcome::levelNotWritten || outcome == SplitOutcome::writeFailed)
        fuzz_support::fail("a level was reported as not written");
    if (outcome == SplitOutcome::allLevelsWritten && files.empty() && !settings.clipping)
        fuzz_support::fail("no level file was written");
    const std::int64_t longest = output_invariants::longestQuake2Block(output_invariants::bytesSplitFrom(recording));
    std::vector<fuzz_support::Bytes> written;
    for (const auto &file : files) {
        if (file.name.size() < 4 || file.name.compare(file.name.size() - 4, 4, ".dm2") != 0)
            fuzz_support::fail("unexpected file left behind: " + file.name);
        const std::string breach = output_invariants::checkQuake2LevelFile(file.bytes, longest);
        if (!breach.empty()) fuzz_support::fail(file.name + ": " + breach);
        written.push_back(file.bytes);
    }
    const std::string starts = output_invariants::checkQuake2LevelStarts(written);
    if (!starts.empty()) fuzz_support::fail(starts);
    fuzz_support::clearWorkDirectory(files);
    return 0;
}
