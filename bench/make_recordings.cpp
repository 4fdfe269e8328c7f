// Writes large recordings for the benchmark: a Quake II recording with the usual message mix of a
// game and a Quake recording, each of a given size over a given number of levels.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A small fixed generator, so that every run of the benchmark writes the same bytes.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>(state_ >> 16);
    }
    // 0 .. count - 1
    std::uint32_t below(std::uint32_t count) { return next() % count; }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

  private:
    std::uint64_t state_;
};

const char *const mapNames[] = {"base1", "base2", "base3", "train", "bunk1", "ware1",    "ware2",
                                "jail1", "jail2", "jail3", "jail4", "jail5", "security", "mintro",
                                "mine1", "mine2", "mine3", "mine4", "fact1", "fact2"};

std::string mapOf(int level) {
    constexpr int count = sizeof mapNames / sizeof mapNames[0];
    std::string name = mapNames[level % count];
    if (level >= count) name += std::to_string(level / count);
    return name;
}

// The output file, written block by block so that the recording never has to fit in memory.
class OutputFile {
  public:
    explicit OutputFile(const std::string &path) : file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) {
            std::printf("cannot create %s\n", path.c_str());
            std::exit(1);
        }
    }
    ~OutputFile() { std::fclose(file_); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const std::vector<std::uint8_t> &bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            std::printf("write failed\n");
            std::exit(1);
        }
        written_ += bytes.size();
    }
    std::uint64_t written() const { return written_; }

  private:
    std::FILE *file_;
    std::uint64_t written_ = 0;
};

// Quake II.

// A mask with the U_MOREBITS bits that its higher bytes need.
std::uint32_t withMoreBits(std::uint32_t mask) {
    if (mask & 0xFF000000u) mask |= 1u << 23;
    if (mask & 0xFFFF0000u) mask |= 1u << 15;
    if (mask & 0xFFFFFF00u) mask |= 1u << 7;
    return mask;
}

q2::Entity movingEntity(Random &random, std::int32_t number) {
    // Most entities move a little: origin, an angle and an animation frame; some change more.
    std::uint32_t mask = 0x0001 | 0x0002;     // U_ORIGIN1, U_ORIGIN2
    if (random.chance(40)) mask |= 0x0200;    // U_ORIGIN3
    if (random.chance(50)) mask |= 0x0004;    // U_ANGLE2
    if (random.chance(60)) mask |= 0x0010;    // U_FRAME8
    if (random.chance(10)) mask |= 0x0020;    // U_EVENT
    if (random.chance(8)) mask |= 0x0800;     // U_MODEL
    if (random.chance(6)) mask |= 0x4000;     // U_EFFECTS8
    if (random.chance(5)) mask |= 0x1000;     // U_RENDERFX8
    if (random.chance(4)) mask |= 0x01000000; // U_OLDORIGIN
    if (random.chance(4)) mask |= 0x04000000; // U_SOUND
    if (random.chance(3)) mask |= 0x08000000; // U_SOLID
    if (random.chance(3)) mask |= 0x00010000; // U_SKIN8
    if (random.chance(2)) mask = 0x0040;      // U_REMOVE alone
    if (number > 255) mask |= 0x0100;         // U_NUMBER16
    return {withMoreBits(mask), number, static_cast<std::uint8_t>(random.next())};
}

// The server data block and the config strings and baselines that follow it.
void writeQuake2LevelStart(OutputFile &out, int level) {
    const std::string map = mapOf(level);
    q2::Block first;
    first.serverData("Level " + std::to_string(level + 1) + ": " + map, 34, 0)
        .configString(0, "The " + map + " outpost")
        .mapConfigString(map + ".bsp")
        .configString(2, "sky1");
    out.write(q2::demoBlock(first.data()));

    // Models, sounds and images, then the baselines, in blocks of a client's size.
    q2::Block block;
    const auto flushIfFull = [&](std::size_t coming) {
        if (block.size() + coming > 1300) {
            out.write(q2::demoBlock(block.data()));
            block = q2::Block();
        }
    };
    for (int i = 0; i < 200; ++i) {
        const std::string name = i < 60    ? "models/items/thing" + std::to_string(i) + "/tris.md2"
                                 : i < 160 ? "world/sound" + std::to_string(i) + ".wav"
                                           : "pics/image" + std::to_string(i);
        flushIfFull(name.size() + 4);
        block.configString(static_cast<std::int16_t>(34 + i), name);
    }
    for (int number = 1; number < 120; ++number) {
        const q2::Entity baseline{
            withMoreBits(0x0001 | 0x0002 | 0x0200 | 0x0800 | 0x0010 | (number > 255 ? 0x0100 : 0)), number, 0x10};
        flushIfFull(q2::entityEntryBytes(baseline) + 1);
        block.spawnBaseline(baseline);
    }
    flushIfFull(20);
    block.stuffText("precache " + std::to_string(1000 + level) + "\n");
    out.write(q2::demoBlock(block.data()));
}

// One ordinary game frame with what a busy level sends around it.
q2::Block quake2GameBlock(Random &random, std::int32_t serverFrame, std::int32_t levelFrame, int entityCount) {
    q2::Block block;
    // Reliable messages come first.
    if (random.chance(1)) block.print(2, "Player" + std::to_string(random.below(8)) + " was railed by Player2\n");
    if (random.chance(1))
        block.configString(static_cast<std::int16_t>(1312 + random.below(32)), "\\name\\Player\\skin\\male/grunt");
    if (random.chance(1) && random.chance(30)) block.centerPrint("You found a secret area!");
    if (random.chance(1) && random.chance(20)) block.stuffText("cmd putaway\n");
    if (random.chance(1) && random.chance(10)) block.inventory();
    if (levelFrame % 3000 == 2000 || levelFrame % 3000 == 400) {
        // The scoreboard: left out early in the level, kept later.
        block.layout("client 0 0 0 0 0 0 client 160 0 1 12 3 90 xv 0 yv 100 string \"Frags\"");
    }

    block.frame(serverFrame, serverFrame - 1, 34, {0xFF, 0xFF, 0xFF, 0x0F});
    std::uint16_t flags = 0x0002 | 0x0100;  // PS_M_ORIGIN, PS_VIEWANGLES
    if (random.chance(70)) flags |= 0x0004; // PS_M_VELOCITY
    if (random.chance(30)) flags |= 0x2000; // PS_WEAPONFRAME
    if (random.chance(10)) flags |= 0x0200; // PS_KICKANGLES
    if (random.chance(5)) flags |= 0x0400;  // PS_BLEND
    if (random.chance(5)) flags |= 0x0010;  // PS_M_FLAGS
    std::uint32_t stats = 0;
    if (random.chance(25)) stats |= 1u << 1; // STAT_HEALTH
    if (random.chance(20)) stats |= 1u << 3; // STAT_AMMO
    if (random.chance(5)) stats |= 1u << 14; // STAT_FRAGS
    block.playerInfo(flags, stats);
    std::vector<q2::Entity> entities;
    for (int i = 0; i < entityCount; ++i)
        entities.push_back(movingEntity(random, 1 + i * 3 + static_cast<int>(random.below(3))));
    block.packetEntities(entities);

    // Unreliable messages behind the frame.
    if (random.chance(15)) block.muzzleFlash(static_cast<std::int16_t>(1 + random.below(8)), 0, false);
    if (random.chance(20)) block.muzzleFlash(static_cast<std::int16_t>(30 + random.below(60)), 14, true);
    for (std::uint32_t n = random.below(4); n > 0; --n)
        block.sound(static_cast<std::uint8_t>(0x08 | (random.chance(50) ? 0x01 : 0) | (random.chance(40) ? 0x02 : 0) |
                                              (random.chance(30) ? 0x04 : 0)),
                    static_cast<std::uint8_t>(random.below(200)));
    for (std::uint32_t n = random.below(3); n > 0; --n) block.tempEntity(static_cast<std::uint8_t>(random.below(29)));
    return block;
}

void writeQuake2Recording(const std::string &path, std::uint64_t size, int levels) {
    OutputFile out(path);
    Random random(0x5EED2);
    std::int32_t serverFrame = 1;
    const std::uint64_t levelSize = size / static_cast<std::uint64_t>(levels);
    for (int level = 0; level < levels; ++level) {
        writeQuake2LevelStart(out, level);
        const std::uint64_t levelEnd = levelSize * static_cast<std::uint64_t>(level + 1);
        std::int32_t levelFrame = 0;
        int entityCount = 8;
        std::size_t previousLength = 0;
        int sameLength = 0;
        while (out.written() < levelEnd) {
            ++levelFrame;
            // The number of entities in view drifts as the player moves through the level.
            entityCount = std::max(2, std::min(40, entityCount + static_cast<int>(random.below(5)) - 2));
            q2::Block block = quake2GameBlock(random, serverFrame++, levelFrame, entityCount);

            if (levelFrame % 7000 == 3500) {
                // A pause: the pause layout, then frames that are walked but not written.
                block.layout("xv 120 yv 80 picn pause");
                out.write(q2::demoBlock(block.data()));
                for (int i = 0; i < 12; ++i) out.write(q2::demoBlock(q2::Block().gameFrame(serverFrame++).data()));
                continue;
            }
            if (levelFrame % 9000 == 6000) {
                // A frozen stretch: twenty blocks equal but for their frame numbers.
                for (int i = 0; i < 20; ++i, ++serverFrame)
                    out.write(q2::demoBlock(q2::Block().gameFrame(serverFrame, serverFrame - 1).data()));
                previousLength = 0;
                continue;
            }
            // An ordinary stretch never looks frozen by chance.
            if (block.size() == previousLength && ++sameLength >= 8) {
                block.nop();
                sameLength = 0;
            }
            if (block.size() != previousLength) sameLength = 0;
            previousLength = block.size();
            out.write(q2::demoBlock(block.data()));
        }
    }
    out.write(q2::Recording().endMarker().bytes());
}

// Quake.

// Messages of a Quake game block that the fixture writer has no function for, written from their
// layouts with the writer's raw pieces: the splitter reads none of them, but they give the byte
// mix the greeting search passes over.
void writeCoords(q1::Messages &messages, Random &random) {
    for (int i = 0; i < 3; ++i) messages.shortValue(static_cast<std::int16_t>(random.next()));
}

// svc_clientdata [short bits] [fields by bits]: view height, ideal pitch, items, health, ammo.
void writeClientData(q1::Messages &messages, Random &random) {
    messages.byte(15).shortValue(static_cast<std::int16_t>(0x0200 | 0x4000 | (random.next() & 0x0007)));
    messages.byte(22).byte(0).longValue(0x1001).byte(100).byte(50).byte(25).byte(0).byte(0).byte(0).byte(0).byte(1);
}

// An entity update: [byte bits | 0x80] [byte more bits] [byte entity] [origins and angles] [frame].
void writeEntityUpdate(q1::Messages &messages, Random &random, int entity) {
    messages.byte(0x80 | 0x02 | 0x04 | 0x01).byte(0x01 | 0x02).byte(static_cast<std::uint8_t>(entity));
    for (int i = 0; i < 3; ++i)
        messages.shortValue(static_cast<std::int16_t>(random.next())).byte(static_cast<std::uint8_t>(random.next()));
    messages.byte(static_cast<std::uint8_t>(random.below(40)));
}

// svc_sound [byte mask] [byte volume] [short channel] [byte sound] [coords]
void writeSound(q1::Messages &messages, Random &random) {
    messages.byte(6)
        .byte(1)
        .byte(static_cast<std::uint8_t>(random.next()))
        .shortValue(static_cast<std::int16_t>(random.next()));
    messages.byte(static_cast<std::uint8_t>(random.below(60)));
    writeCoords(messages, random);
}

// svc_temp_entity [byte type] [coords]
void writeTempEntity(q1::Messages &messages, Random &random) {
    messages.byte(23).byte(static_cast<std::uint8_t>(random.below(12)));
    writeCoords(messages, random);
}

q1::ViewAngles viewAngles(Random &random) {
    return {static_cast<float>(random.below(60)) - 30.0f, static_cast<float>(random.below(360)), 0.0f};
}

void writeQuakeRecording(const std::string &path, std::uint64_t size, int levels) {
    OutputFile out(path);
    Random random(0x5EED1);
    out.write({'2', '\n'}); // the CD-track line
    const std::uint64_t levelSize = size / static_cast<std::uint64_t>(levels);
    float time = 0;
    for (int level = 0; level < levels; ++level) {
        q1::Level start;
        start.mapName = mapOf(level);
        start.title = "Level " + std::to_string(level + 1) + ": " + start.mapName;
        out.write(q1::levelFirstBlock(start));
        const std::uint64_t levelEnd = levelSize * static_cast<std::uint64_t>(level + 1);
        int entityCount = 10;
        while (out.written() < levelEnd) {
            time += 0.05f;
            entityCount = std::max(2, std::min(30, entityCount + static_cast<int>(random.below(5)) - 2));
            q1::Messages messages;
            messages.time(time);
            writeClientData(messages, random);
            for (int i = 0; i < entityCount; ++i)
                writeEntityUpdate(messages, random, 1 + i * 2 + static_cast<int>(random.below(2)));
            for (std::uint32_t n = random.below(3); n > 0; --n) writeSound(messages, random);
            if (random.chance(10)) writeTempEntity(messages, random);
            if (random.chance(5))
                messages.updateStat(static_cast<std::uint8_t>(random.below(16)),
                                    static_cast<std::int32_t>(random.below(200)));
            if (random.chance(1)) messages.print("Player" + std::to_string(random.below(8)) + " rides a rocket\n");
            out.write(q1::demoBlock(messages, viewAngles(random)));
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::printf("usage: make_recordings quake|quake2 <file> <megabytes> <levels>\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10) << 20;
    const int levels = std::atoi(argv[4]);
    if (levels < 1 || size == 0) {
        std::printf("the size and the number of levels must be positive\n");
        return 2;
    }
    if (kind == "quake2")
        writeQuake2Recording(argv[2], size, levels);
    else if (kind == "quake")
        writeQuakeRecording(argv[2], size, levels);
    else {
        std::printf("unknown kind %s\n", kind.c_str());
        return 2;
    }
    return 0;
}
