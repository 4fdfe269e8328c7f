// Per-block reset of the walk positions and the block's own flags, and the level file writer.
#include "quake2/rewrite_state.h"

#include <cstring>

void RewriteState::beginBlock(std::int32_t length) {
    blockLength = length;
    in.reset(inputBlock.data(), length);
    out.reset(outputBlock.data(), static_cast<std::int32_t>(outputBlock.size()), length);
    blockHasFrame = false;
    entitiesEnd = 0;
}

LevelFileWriter::LevelFileWriter(std::FILE *file) : file_(file), buffer_(64 * 1024) {
    // The writer's own buffer is the only one: through a buffered stream each of its pieces
    // would reach the file as two writes.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

LevelFileWriter::~LevelFileWriter() {
    if (file_ != nullptr) close();
}

std::unique_ptr<LevelFileWriter> LevelFileWriter::create(const std::string &name) {
    std::FILE *file = std::fopen(name.c_str(), "wb");
    return file == nullptr ? nullptr : std::make_unique<LevelFileWriter>(file);
}

void LevelFileWriter::write(const std::uint8_t *bytes, std::size_t count) {
    if (failed_) return;
    if (used_ + count > buffer_.size()) {
        flush();
        if (count >= buffer_.size()) {
            failed_ = failed_ || std::fwrite(bytes, 1, count, file_) != count;
            return;
        }
    }
    std::memcpy(buffer_.data() + used_, bytes, count);
    used_ += count;
}

void LevelFileWriter::flush() {
    if (used_ > 0 && !failed_) failed_ = std::fwrite(buffer_.data(), 1, used_, file_) != used_;
    used_ = 0;
}

bool LevelFileWriter::close() {
    flush();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !failed_;
}
