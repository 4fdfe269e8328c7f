// Writes the seed corpora of the two fuzz targets: well-formed multi-level recordings, every
// Quake II message type, the "-t" and "-s" variants, and a few damaged recordings. Each seed is
// the option byte the targets read first, followed by the recording.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Option bytes: bit 0 is "-t", bits 1 to 3 pick the "-s" count (0, 1, 2, 3, -1, ...).
constexpr std::uint8_t plain = 0x00;
constexpr std::uint8_t clock = 0x01;
constexpr std::uint8_t slow1 = 0x02;
constexpr std::uint8_t clockSlow3 = 0x07;
constexpr std::uint8_t slowNegative = 0x08;

int written = 0;

void writeSeed(const std::filesystem::path &folder, const std::string &name, std::uint8_t options,
               const Bytes &recording) {
    std::ofstream file(folder / (name + "-" + std::to_string(options)), std::ios::binary);
    file.put(static_cast<char>(options));
    file.write(reinterpret_cast<const char *>(recording.data()), static_cast<std::streamsize>(recording.size()));
    ++written;
}

q2::Block everyMessage() {
    q2::Block block;
    block.frame(7, 6)
        .muzzleFlash(3, 4)
        .muzzleFlash(3, 4, true)
        .tempEntity(0)
        .tempEntity(16)
        .tempEntity(24)
        .layout("xv 0 yv 0 string \"hello\"")
        .nop()
        .sound(0x1F)
        .sound(0x00)
        .print(2, "You got the shotgun\n")
        .stuffText("cmd info\n")
        .stuffText("precache 1234567\n")
        .stuffText("play misc/secret.wav\n")
        .configString(5, "some text")
        .mapConfigString("q2dm1.bsp")
        .spawnBaseline({0x00000803, 7})
        .spawnBaseline({0x8080FFFF, 300})
        .centerPrint("Level cleared")
        .download(6)
        .download(-1)
        .playerInfo(0x7FFF, 0x00002001, {5, 0})
        .packetEntities({{0x0003, 1}, {0x00008180, 600}, {0x00000040, 2}, {0, 0}}, false)
        .packetEntities({{0x0001, 3}}, true);
    return block;
}

q2::Block rareMessages() {
    q2::Block block;
    block.frame(9, 8, 26).inventory().disconnect().reconnect().tempEntity(40).byte(0x7F).byte(0);
    return block;
}

void quake2Seeds(const std::filesystem::path &folder) {
    q2::Recording twoLevels;
    q2::appendLevel(twoLevels, "The Edge", "q2dm1.bsp", 14);
    q2::appendLevel(twoLevels, "Tokay's Towers", "q2dm2.bsp", 14, 100);
    twoLevels.endMarker();
    for (std::uint8_t options : {plain, clock, slow1, clockSlow3, slowNegative})
        writeSeed(folder, "two-levels", options, twoLevels.bytes());

    q2::Recording sameMap;
    q2::appendLevel(sameMap, "The Edge", "q2dm1.bsp", 3);
    q2::appendLevel(sameMap, "The Edge", "q2dm1.bsp", 3);
    q2::appendLevel(sameMap, "Nowhere", "../up/and:away.bsp", 3);
    writeSeed(folder, "same-map", plain, sameMap.bytes());

    q2::Recording messages;
    q2::appendLevel(messages, "Messages", "base1.bsp", 2);
    messages.block(everyMessage()).block(rareMessages());
    for (std::uint8_t options : {plain, clock, clockSlow3})
        writeSeed(folder, "every-message", options, messages.bytes());

    // Pause layouts, an early scoreboard and a frozen stretch of equal blocks.
    q2::Recording effects;
    q2::appendLevel(effects, "Effects", "base2.bsp", 2);
    effects.block(q2::Block().gameFrame(10, 9).layout("xv 0 yv 0 string \"pause\""));
    effects.block(q2::Block().gameFrame(11, 10).layout("012345678901234567pause more of it"));
    effects.block(q2::Block().gameFrame(12, 11).layout("client 0 0 0 0 0 0 0 0 0"));
    for (int i = 0; i < 14; ++i) effects.block(q2::Block().gameFrame(20 + i, 19 + i));
    effects.block(q2::Block().gameFrame(40, 39).nop());
    for (std::uint8_t options : {plain, clock, slow1}) writeSeed(folder, "effects", options, effects.bytes());

    // A block near the client's limit, where the clock and the layouts stat must not fit.
    q2::Block full;
    full.gameFrame(50, 49).playerInfo(0, 0);
    while (full.size() < 1390) full.nop();
    q2::Recording nearLimit;
    q2::appendLevel(nearLimit, "Full", "full.bsp", 11);
    nearLimit.block(full);
    writeSeed(folder, "near-limit", clock, nearLimit.bytes());

    // Damage: a message running past its block, a block cut off by the end of the input, a
    // length field cut off, zero and negative lengths, a level split in the middle of a block.
    q2::Recording damaged;
    q2::appendLevel(damaged, "Damaged", "dmg.bsp", 2);
    damaged.length(0).length(-5);
    damaged.block(q2::Block().gameFrame(5, 4).byte(13).shortValue(3).raw({'a', 'b'}));
    damaged.block(q2::Block().nop().serverData("Mid-block level").mapConfigString("mid.bsp").gameFrame(1));
    damaged.length(40).raw({6, 6, 6});
    writeSeed(folder, "damaged", plain, damaged.bytes());
    q2::Recording cutLength;
    q2::appendLevel(cutLength, "Cut", "cut.bsp", 1);
    cutLength.raw({0x10, 0x00});
    writeSeed(folder, "cut-length", slow1, cutLength.bytes());
}

q1::Level quakeLevel(const char *title, const char *mapName, int blocks) {
    q1::Level level;
    level.title = title;
    level.mapName = mapName;
    level.blocks = blocks;
    return level;
}

void quakeSeeds(const std::filesystem::path &folder) {
    q1::Level fitz = quakeLevel("Fitz level", "fitz", 2);
    fitz.greeting = q1::Greeting::fitzQuake;
    fitz.protocol = q1::PROTOCOL_RMQ;
    fitz.protocolFlags = 0x10;
    q1::Recording levels("2");
    levels.block(q1::gameMessages(0));
    levels.level(quakeLevel("the Slipgate Complex", "e1m1", 4)).level(quakeLevel("Castle of the Damned", "e1m2", 3));
    levels.level(fitz);
    for (std::uint8_t options : {plain, clockSlow3}) writeSeed(folder, "three-levels", options, levels.bytes());

    // Levels on one map, names that would lead out of the directory, a model name too short.
    q1::Level odd = quakeLevel("Odd names", "", 1);
    odd.modelName = "maps/../x/y:z.bsp";
    q1::Level shortModel = quakeLevel("Short model", "", 1);
    shortModel.modelName = "ma";
    q1::Recording sameMap;
    sameMap.level(quakeLevel("One", "start", 1)).level(quakeLevel("Again", "start", 1)).level(odd).level(shortModel);
    writeSeed(folder, "same-map", plain, sameMap.bytes());

    // Near misses: a greeting behind an extra svc_print byte, a failed match running into a
    // greeting, a FitzQuake greeting misspelt, a greeting cut off by the end of the recording.
    q1::Recording nearMiss;
    nearMiss.level(quakeLevel("Found", "e2m1", 1));
    nearMiss.raw({0x08, 0x08, 0x02, 0x0A, 'V', 'E', 'R', 'S', 'I', 'O', 'N', ' ', 0});
    nearMiss.raw({0x08, 0x02, 0x08, 0x02, 0x0A, 'V', 'E', 'R', 'S', 'I', 'O', 'N', 0});
    nearMiss.raw({0x08, 0x02, 0x0A, 'F', 'I', 'T', 'Z', 'Q', 'U', 'A', 'X', 'E'});
    nearMiss.level(quakeLevel("Cut", "e2m2", 1));
    nearMiss.raw({0x08, 0x02, 0x0A, 'V', 'E', 'R'});
    writeSeed(folder, "near-miss", plain, nearMiss.bytes());

    // A greeting inside the first bytes, where no level can begin.
    const Bytes early = {0x08, 0x02, 0x0A, 'V', 'E', 'R', 'S', 'I', 'O', 'N', 0, 0x0B, 15, 0, 0, 0, 1, 0, 'T', 0};
    writeSeed(folder, "early-greeting", plain, early);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::printf("usage: %s <quake2 corpus folder> <quake corpus folder>\n", argv[0]);
        return 1;
    }
    std::filesystem::create_directories(argv[1]);
    std::filesystem::create_directories(argv[2]);
    quake2Seeds(argv[1]);
    quakeSeeds(argv[2]);
    std::printf("%d seeds written\n", written);
    return 0;
}
