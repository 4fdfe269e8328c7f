// The Quake fixture writer: messages, blocks and whole recordings, little-endian throughout.
#include "tests/quake_demo_writer.h"

#include "tests/byte_appender.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <stdexcept>

namespace q1 {

using fixture::putLong;

// Messages methods append fields or whole server messages to one byte vector and return the
// object, so the order of chained calls is the order of the bytes. The coord, angle and
// entityUpdate methods take their layout from coding_, so codedAs has to come before any message
// that uses them. demoBlock puts the length and view angles in front of the finished messages, and
// Recording strings such blocks together behind the CD-track line. Recording::level notes the
// offset where each level begins, and levelFile later uses those offsets to cut one level out.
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
// The float's bit pattern is kept, not its rounded value: 1.0f goes out as 0x3F800000.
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

// Only protocol 999 reads the flags; 666 turns on the extended entity fields but keeps 2-byte
// coords and 1-byte angles. When several size flags are set the first test wins: float before
// int32 before 24-bit coords, and float before short angles.
Coding codingFor(std::int32_t protocol, std::int32_t protocolFlags) {
    Coding coding;
    coding.extended = protocol == PROTOCOL_FITZQUAKE || protocol == PROTOCOL_RMQ;
    if (protocol != PROTOCOL_RMQ) return coding;
    if (protocolFlags & PRFL_FLOATCOORD) {
        coding.coordBytes = 4;
        coding.floatCoord = true;
    } else if (protocolFlags & PRFL_INT32COORD) {
        coding.coordBytes = 4;
    } else if (protocolFlags & PRFL_24BITCOORD) {
        coding.coordBytes = 3;
    }
    if (protocolFlags & PRFL_FLOATANGLE)
        coding.angleBytes = 4;
    else if (protocolFlags & PRFL_SHORTANGLE)
        coding.angleBytes = 2;
    return coding;
}

// The casts cut toward zero and do not clamp, so the scaled value must fit its integer type. With
// 2-byte coords that means staying within about 4096 units either side of zero.
Messages &Messages::coord(float value) {
    switch (coding_.coordBytes) {
    case 3: // the whole units, then the fraction in 255ths
        shortValue(static_cast<std::int16_t>(value));
        // For 512.125 the short holds 512 and this byte holds 0.125 * 255 = 31.875, cut to 31.
        return byte(static_cast<std::uint8_t>((value - static_cast<float>(static_cast<std::int16_t>(value))) * 255.0f));
    case 4:
        // Both forms take four bytes, so only floatCoord tells them apart. As a long, 512.125
        // becomes 8194 sixteenths.
        return coding_.floatCoord ? floatValue(value) : longValue(static_cast<std::int32_t>(value * 16.0f));
    default:
        // In eighths, 512.125 becomes 4097 and -20.25 becomes -162.
        return shortValue(static_cast<std::int16_t>(value * 8.0f));
    }
}

Messages &Messages::angle(float degrees) {
    switch (coding_.angleBytes) {
    case 2:
        return shortValue(static_cast<std::int16_t>(degrees * 65536.0f / 360.0f));
    case 4:
        return floatValue(degrees);
    default:
        // Going through int first lets the angle wrap modulo 256: 90 degrees gives 64, -90 gives
        // -64 and then 192, and 360 gives 0. A direct cast from float to an unsigned byte is
        // undefined for values out of range.
        return byte(static_cast<std::uint8_t>(static_cast<int>(degrees * 256.0f / 360.0f)));
    }
}

Messages &Messages::print(std::string_view text) { return byte(svc_print).string(text); }

// The protocol number written here does not change coding_. For protocol 666 or 999, call codedAs
// with codingFor's result as well before writing coords, angles or entity updates.
Messages &Messages::serverInfo(const ServerInfo &info) {
    byte(svc_serverinfo).longValue(info.protocol);
    if (info.protocol == PROTOCOL_RMQ) longValue(info.protocolFlags);
    byte(info.maxClients).byte(info.gameType).string(info.title);
    for (const std::string &model : info.models) string(model);
    // The lists carry no count, so an empty string ends each one. An empty name inside models or
    // sounds would read as the end of its list.
    string("");
    for (const std::string &sound : info.sounds) string(sound);
    return string("");
}

// The count must not be negative, because the cast to size_t would make it huge. Zero adds
// nothing.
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

// The caller's flags alone decide the field widths; they are not derived from the numbers. Sound
// 300 without SND_LARGESOUND is cut to its low byte, 44.
Messages &Messages::sound(std::uint8_t flags, std::uint16_t entity, std::uint8_t channel, std::uint16_t sound) {
    byte(svc_sound).byte(flags);
    if (flags & SND_VOLUME) byte(200);
    if (flags & SND_ATTENUATION) byte(64);
    if (flags & SND_LARGEENTITY)
        shortValue(static_cast<std::int16_t>(entity)).byte(channel);
    else
        shortValue(static_cast<std::int16_t>(entity << 3 | (channel & 7)));
    if (flags & SND_LARGESOUND)
        shortValue(static_cast<std::int16_t>(sound));
    else
        byte(static_cast<std::uint8_t>(sound));
    return coord(100.5f).coord(-20.25f).coord(64.0f);
}

Messages &Messages::setAngle(float pitch, float yaw, float roll) {
    return byte(svc_setangle).angle(pitch).angle(yaw).angle(roll);
}

Messages &Messages::updateName(std::uint8_t player, std::string_view name) {
    return byte(svc_updatename).byte(player).string(name);
}
Messages &Messages::updateFrags(std::uint8_t player, std::int16_t frags) {
    return byte(svc_updatefrags).byte(player).shortValue(frags);
}
Messages &Messages::updateColors(std::uint8_t player, std::uint8_t colors) {
    return byte(svc_updatecolors).byte(player).byte(colors);
}

Messages &Messages::clientData(std::uint32_t bits) {
    constexpr std::uint32_t extend1 = 1u << 15;
    constexpr std::uint32_t extend2 = 1u << 23;
    // The extension bits are worked out below from the fields requested, so whatever the caller
    // put there is dropped.
    bits &= ~(extend1 | extend2);
    // The top byte is tested first because extend2 is itself bit 23 and so makes the third byte
    // necessary. SU_WEAPONFRAME2 alone becomes 0x01808000, written as the short 0x8000, then 0x80,
    // then 0x01.
    if (bits >> 24) bits |= extend2;
    if (bits >> 16) bits |= extend1;
    byte(svc_clientdata).shortValue(static_cast<std::int16_t>(bits & 0xFFFF));
    if (bits & extend1) byte(static_cast<std::uint8_t>(bits >> 16));
    if (bits & extend2) byte(static_cast<std::uint8_t>(bits >> 24));
    const auto has = [bits](int bit) { return (bits & (1u << bit)) != 0; };
    if (has(0)) byte(22); // view height
    if (has(1)) byte(0);  // ideal pitch
    // Punch and velocity alternate axis by axis, so the bits are visited in the order 2, 5, 3, 6,
    // 4, 7 and not by rising number.
    for (int i = 0; i < 3; ++i) {
        if (has(2 + i)) byte(1); // punch angle
        if (has(5 + i)) byte(3); // velocity
    }
    // Written whatever the bits say, SU_ITEMS included, as is the health and ammo group further
    // down.
    longValue(0x1001);                                                 // items
    if (has(12)) byte(4);                                              // weapon frame
    if (has(13)) byte(100);                                            // armour
    if (has(14)) byte(2);                                              // weapon model
    shortValue(100).byte(25).byte(25).byte(0).byte(0).byte(0).byte(1); // health, ammo, four counts, weapon
    for (int bit = 16; bit <= 25; ++bit)
        if (bit != 23 && has(bit)) byte(1); // the high bytes of the FitzQuake family
    return *this;
}

Messages &Messages::particle() {
    // Origin, direction (three signed bytes), count, colour.
    return byte(svc_particle).coord(10.0f).coord(20.0f).coord(30.0f).byte(0).byte(0).byte(16).byte(255).byte(73);
}

Messages &Messages::damage(std::uint8_t armor, std::uint8_t blood) {
    return byte(svc_damage).byte(armor).byte(blood).coord(5.0f).coord(6.0f).coord(7.0f);
}

// Writes the fields only. The callers put the message type, the entity number where there is one,
// and the byte of bits in front. With bits 0 the model and frame take one byte each and nothing
// follows the angles.
Messages &Messages::baseline(std::uint8_t bits, std::uint16_t model) {
    if (bits & B_LARGEMODEL)
        shortValue(static_cast<std::int16_t>(model));
    else
        byte(static_cast<std::uint8_t>(model));
    if (bits & B_LARGEFRAME)
        shortValue(300);
    else
        byte(0);
    byte(0).byte(0); // colormap, skin
    // Each origin coord is followed at once by its angle: 0, 90, 64, 90, 128, 90. The sizes follow
    // coding_.
    for (int i = 0; i < 3; ++i) coord(64.0f * static_cast<float>(i)).angle(90.0f);
    if (bits & B_ALPHA) byte(128);
    if (bits & B_SCALE) byte(16);
    return *this;
}

Messages &Messages::spawnBaseline(std::int16_t entity, std::uint8_t model) {
    return byte(svc_spawnbaseline).shortValue(entity).baseline(0, model);
}
Messages &Messages::spawnBaseline2(std::int16_t entity, std::uint8_t bits) {
    // Model 300 needs B_LARGEMODEL to survive whole; without that bit the byte written is 44.
    return byte(svc_spawnbaseline2).shortValue(entity).byte(bits).baseline(bits, 300);
}

Messages &Messages::tempEntity(std::uint8_t type) {
    byte(svc_temp_entity).byte(type);
    const bool beam = type == 5 || type == 6 || type == 9 || type == 13; // the lightnings and the beam
    const bool point = type <= 4 || type == 7 || type == 8 || type == 10 || type == 11 || type == 12;
    // A beam carries an entity number, then its start and end points. With 2-byte coords the whole
    // message is 2 + 2 + 12 = 16 bytes.
    if (beam) shortValue(12).coord(0.0f).coord(0.0f).coord(0.0f).coord(8.0f).coord(8.0f).coord(8.0f);
    if (point) coord(1.0f).coord(2.0f).coord(3.0f);
    // Type 12 is also among the point types, so these two bytes follow its position.
    if (type == 12) byte(208).byte(8); // the explosion's colours
    return *this;
}

Messages &Messages::spawnStaticSound(std::uint8_t sound) {
    return byte(svc_spawnstaticsound).coord(1.0f).coord(2.0f).coord(3.0f).byte(sound).byte(255).byte(3);
}
Messages &Messages::spawnStaticSound2(std::uint16_t sound) {
    return byte(svc_spawnstaticsound2)
        .coord(1.0f)
        .coord(2.0f)
        .coord(3.0f)
        .shortValue(static_cast<std::int16_t>(sound))
        .byte(255)
        .byte(3);
}

Messages &Messages::fog(std::uint8_t density, std::int16_t centiseconds) {
    return byte(svc_fog).byte(density).byte(128).byte(128).byte(140).shortValue(centiseconds);
}

Messages &Messages::localSound(std::uint8_t flags, std::uint16_t sound) {
    byte(svc_localsound).byte(flags);
    return (flags & SND_LARGESOUND) ? shortValue(static_cast<std::int16_t>(sound))
                                    : byte(static_cast<std::uint8_t>(sound));
}

Messages &Messages::entityUpdate(std::uint32_t fields, std::uint16_t entity) {
    constexpr std::uint32_t moreBits = 1u << 0;
    constexpr std::uint32_t extend1 = 1u << 15;
    constexpr std::uint32_t extend2 = 1u << 23;
    // Bit 7 of the first byte is the signal bit, added when that byte is written. It and the three
    // marker bits are cleared here so that a caller cannot set them out of step with the bytes
    // that follow.
    std::uint32_t bits = fields & ~(moreBits | extend1 | extend2 | 0x80u);
    // Outside the extended protocols the fields above bit 15 are silently dropped, so U_ALPHA and
    // the like add nothing.
    if (!coding_.extended) bits &= 0xFFFF;
    // An entity above 255 forces the two-byte number. A caller may also pass U_LONGENTITY to write
    // a small number in two bytes.
    if (entity > 0xFF) bits |= U_LONGENTITY;
    // The markers are set from the top down, since each lies in a lower byte that must then be
    // sent too. U_ALPHA alone gives 0x10000, then 0x18000, then 0x18001, and goes out as 0x81,
    // 0x80, 0x01.
    if (bits >> 24) bits |= extend2;
    if (bits >> 16) bits |= extend1;
    if (bits >> 8) bits |= moreBits;
    // The set high bit tells an entity update from the svc_ message types, whose numbers here are
    // all below 0x80.
    byte(static_cast<std::uint8_t>(0x80u | (bits & 0x7Fu)));
    if (bits & moreBits) byte(static_cast<std::uint8_t>(bits >> 8));
    if (bits & extend1) byte(static_cast<std::uint8_t>(bits >> 16));
    if (bits & extend2) byte(static_cast<std::uint8_t>(bits >> 24));
    if (bits & U_LONGENTITY)
        shortValue(static_cast<std::int16_t>(entity));
    else
        byte(static_cast<std::uint8_t>(entity));
    // The fields go out in this fixed order, which is not the order of their bits: model is bit 10
    // yet precedes frame, bit 6. U_NOLERP has no field.
    if (bits & U_MODEL) byte(7);
    if (bits & U_FRAME) byte(3);
    if (bits & U_COLORMAP) byte(1);
    if (bits & U_SKIN) byte(0);
    if (bits & U_EFFECTS) byte(8);
    if (bits & U_ORIGIN1) coord(512.125f);
    if (bits & U_ANGLE1) angle(45.0f);
    if (bits & U_ORIGIN2) coord(-96.5f);
    if (bits & U_ANGLE2) angle(180.0f);
    if (bits & U_ORIGIN3) coord(24.0f);
    if (bits & U_ANGLE3) angle(0.0f);
    if (bits & U_ALPHA) byte(128);
    if (bits & U_SCALE) byte(16);
    if (bits & U_FRAME2) byte(1);
    if (bits & U_MODEL2) byte(1);
    if (bits & U_LERPFINISH) byte(25);
    return *this;
}

Bytes demoBlock(const Messages &messages, ViewAngles angles) {
    Bytes bytes;
    // The length counts the messages alone, not the 12 bytes of angles, so an empty Messages gives
    // a 16-byte block with length 0.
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
    // The map's model must stay first in the list. modelName replaces the whole path, with no
    // "maps/" or ".bsp" added.
    info.models = {level.modelName.empty() ? "maps/" + level.mapName + ".bsp" : level.modelName, "progs/player.mdl",
                   "progs/eyes.mdl"};
    info.sounds = {"weapons/r_exp3.wav", "items/r_item1.wav"};
    return info;
}

Messages levelFirstMessages(const Level &level) {
    // The default coding is enough for every protocol here, as none of these messages holds a
    // coord, an angle or an entity update.
    return Messages().greeting(level.greeting).serverInfo(serverInfoFor(level)).cdTrack(2, 2).setView(1).signonNum(1);
}

Bytes levelFirstBlock(const Level &level) { return demoBlock(levelFirstMessages(level)); }

// The content depends only on the index and padding, so recordings are repeatable. Index 33 gives
// time 3.4, stat 1 with value 231, and light style 33. The stat number also passes through 11 to
// 14, so a level of 12 or more blocks writes 77 to STAT_TOTALSECRETS.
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
    // The offset must be taken before anything is appended. Blocks added later through block() or
    // raw() count as part of this level until the next level() call.
    levelStarts_.push_back(bytes_.size());
    raw(levelFirstBlock(level));
    // The view turns a little from block to block, as a player's would.
    for (int i = 0; i < level.blocks; ++i)
        block(gameMessages(i, level.padding), {0.0f, 1.5f * static_cast<float>(i), 0.0f});
    return *this;
}

Bytes Recording::levelFile(std::size_t levelIndex) const {
    // An index with no recorded level makes at() throw std::out_of_range.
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

// Fields not set here keep Level's defaults, among them protocol 15 and no padding. The returned
// reference is the recording passed in.
Recording &appendLevel(Recording &recording, std::string_view title, std::string_view mapName, int blocks) {
    Level level;
    level.title = title;
    level.mapName = mapName;
    level.blocks = blocks;
    return recording.level(level);
}

// An empty list of levels gives a recording of the CD-track line alone.
Recording buildRecording(const std::vector<Level> &levels, std::string_view cdTrack) {
    Recording recording(cdTrack);
    for (const Level &level : levels) recording.level(level);
    return recording;
}

} // namespace q1
