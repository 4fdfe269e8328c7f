// The Quake fixture writer: messages, blocks and whole recordings, little-endian throughout.
#include "tests/quake_demo_writer.h"

#include "tests/byte_appender.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <stdexcept>

namespace q1 {

using fixture::putLong;

std::string greetingText(Greeting greeting) {
    return greeting == Greeting::version ? "\x02\nVERSION 1.09 SERVER (1234 CRC)\n"
                                         : "\x02\nFITZQUAKE 0.85 SERVER (1234 CRC)\n";
}

Messages &Messages::byte(std::uint8_t value) {
    fixture::putByte(data_, value);
    return *this;
}
Messages &Messages::shortValue(std::int16_t value) {
    fixture::putShort(data_, value);
    return *this;
}
Messages &Messages::longValue(std::int32_t value) {
    putLong(data_, static_cast<std::uint32_t>(value));
    return *this;
}
Messages &Messages::floatValue(float value) {
    putLong(data_, std::bit_cast<std::uint32_t>(value));
    return *this;
}
Messages &Messages::string(std::string_view text) {
    fixture::putString(data_, text);
    return *this;
}
Messages &Messages::raw(const Bytes &bytes) {
    fixture::putRaw(data_, bytes);
    return *this;
}

Messages &Messages::print(std::string_view text) { return byte(svc_print).string(text); }

Messages &Messages::serverInfo(const ServerInfo &info) {
    byte(svc_serverinfo).longValue(info.protocol);
    if (info.protocol == PROTOCOL_RMQ) longValue(info.protocolFlags);
    byte(info.maxClients).byte(info.gameType).string(info.title);
    for (const std::string &model : info.models) string(model);
    string("");
    for (const std::string &sound : info.sounds) string(sound);
    return string("");
}

Messages &Messages::nop(int count) {
    data_.insert(data_.end(), static_cast<std::size_t>(count), svc_nop);
    return *this;
}
Messages &Messages::updateStat(std::uint8_t stat, std::int32_t value) {
    return byte(svc_updatestat).byte(stat).longValue(value);
}
Messages &Messages::setView(std::int16_t entity) { return byte(svc_setview).shortValue(entity); }
Messages &Messages::time(float seconds) { return byte(svc_time).floatValue(seconds); }
Messages &Messages::lightStyle(std::uint8_t style, std::string_view pattern) {
    return byte(svc_lightstyle).byte(style).string(pattern);
}
Messages &Messages::signonNum(std::uint8_t stage) { return byte(svc_signonnum).byte(stage); }
Messages &Messages::cdTrack(std::uint8_t track, std::uint8_t loopTrack) {
    return byte(svc_cdtrack).byte(track).byte(loopTrack);
}

Bytes demoBlock(const Messages &messages, ViewAngles angles) {
    Bytes bytes;
    putLong(bytes, static_cast<std::uint32_t>(messages.size()));
    putLong(bytes, std::bit_cast<std::uint32_t>(angles.pitch));
    putLong(bytes, std::bit_cast<std::uint32_t>(angles.yaw));
    putLong(bytes, std::bit_cast<std::uint32_t>(angles.roll));
    bytes.insert(bytes.end(), messages.data().begin(), messages.data().end());
    return bytes;
}

ServerInfo serverInfoFor(const Level &level) {
    ServerInfo info;
    info.protocol = level.protocol;
    info.protocolFlags = level.protocolFlags;
    info.title = level.title;
    info.models = {level.modelName.empty() ? "maps/" + level.mapName + ".bsp" : level.modelName, "progs/player.mdl",
                   "progs/eyes.mdl"};
    info.sounds = {"weapons/r_exp3.wav", "items/r_item1.wav"};
    return info;
}

Messages levelFirstMessages(const Level &level) {
    return Messages().greeting(level.greeting).serverInfo(serverInfoFor(level)).cdTrack(2, 2).setView(1).signonNum(1);
}

Bytes levelFirstBlock(const Level &level) { return demoBlock(levelFirstMessages(level)); }

Messages gameMessages(int index, int padding) {
    Messages messages;
    messages.time(0.1f * static_cast<float>(index + 1)).updateStat(static_cast<std::uint8_t>(index % 32), index * 7);
    if (index % 3 == 0) messages.lightStyle(static_cast<std::uint8_t>(index % 64), "mmnmmommommnonmmonqnmmo");
    return messages.nop(padding);
}

Recording::Recording(std::string_view cdTrack) {
    bytes_.insert(bytes_.end(), cdTrack.begin(), cdTrack.end());
    bytes_.push_back('\n');
}

Recording &Recording::block(const Messages &messages, ViewAngles angles) { return raw(demoBlock(messages, angles)); }

Recording &Recording::raw(const Bytes &bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Recording &Recording::level(const Level &level) {
    levelStarts_.push_back(bytes_.size());
    raw(levelFirstBlock(level));
    // The view turns a little from block to block, as a player's would.
    for (int i = 0; i < level.blocks; ++i)
        block(gameMessages(i, level.padding), {0.0f, 1.5f * static_cast<float>(i), 0.0f});
    return *this;
}

Bytes Recording::levelFile(std::size_t levelIndex) const {
    const std::size_t start = levelStarts_.at(levelIndex);
    const std::size_t end = levelIndex + 1 < levelStarts_.size() ? levelStarts_[levelIndex + 1] : bytes_.size();
    // Sized at once: growing a three-byte vector here trips a false bounds warning of g++ 12.
    Bytes file(3 + (end - start));
    file[0] = '-';
    file[1] = '1';
    file[2] = '\n';
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(start), bytes_.begin() + static_cast<std::ptrdiff_t>(end),
              file.begin() + 3);
    return file;
}

void Recording::save(const std::string &path) const { fixture::save(path, bytes_); }

Recording &appendLevel(Recording &recording, std::string_view title, std::string_view mapName, int blocks) {
    Level level;
    level.title = title;
    level.mapName = mapName;
    level.blocks = blocks;
    return recording.level(level);
}

Recording buildRecording(const std::vector<Level> &levels, std::string_view cdTrack) {
    Recording recording(cdTrack);
    for (const Level &level : levels) recording.level(level);
    return recording;
}

} // namespace q1
