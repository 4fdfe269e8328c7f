// Fuzz target for the Quake II rewriter: the first byte chooses "-t" and the "-s" count, the rest
// is the recording. Every level file must be whole blocks with matching length fields, within
// the client's block limit when the recording was, and every level must reach its file.
#include "fuzz/fuzz_support.h"

#include "quake2/block_stream.h"
#include "tests/output_invariants.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    auto [settings, recording, file] = fuzz_support::startRun(data, size);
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
    if (outcome == SplitOutcome::allLevelsWritten && files.empty()) fuzz_support::fail("no level file was written");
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
