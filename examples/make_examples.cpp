// Writes the sample recordings of examples/ with the project's fixture writers: a Quake
// recording of three levels and a Quake II recording of three levels, the first and the last
// on the same map. Run: make_examples <folder>.
#include "tests/quake2_demo_writer.h"
#include "tests/quake_demo_writer.h"

#include <cstdio>
#include <string>

namespace {

// A Quake II level of `seconds` of play: frames with player state, entities and sounds, a
// scoreboard shown early (left out), a stretch of pause, and console commands.
void appendQuake2Level(q2::Recording &recording, const char *title, const char *mapFile, int seconds,
                       std::int32_t &serverFrame, bool withPause) {
    recording.block(q2::Block()
                        .serverData(title)
                        .configString(0, title)
                        .mapConfigString(mapFile)
                        .configString(34, "models/weapons/v_blast/tris.md2")
                        .spawnBaseline({0x0883, 1})
                        .stuffText("precache 12345\n")
                        .stuffText("cmd configstrings 1 0\n"));
    const int frames = seconds * 10;
    for (int i = 0; i < frames; ++i, ++serverFrame) {
        q2::Block block;
        // A level's first frame is whole (no delta frame), as a server sends it after a map
        // change: a client holds no frame of the level before it.
        block.frame(serverFrame, i == 0 ? -1 : serverFrame - 1)
            .playerInfo(0x0003, i == 0 ? 0x2001 : 0,
                        i == 0 ? std::vector<std::int16_t>{100, 0} : std::vector<std::int16_t>{})
            .packetEntities({{0x0003, 1}, {0x0883, 2 + i % 5}});
        if (i % 7 == 0) block.sound(0x1B, static_cast<std::uint8_t>(i % 40));
        if (i % 11 == 0) block.tempEntity(static_cast<std::uint8_t>(i % 29));
        if (i == 30) block.layout("client 0 0 0 0 0 0 scoreboard");
        if (i == 45) block.print(2, "player: good game\n");
        if (withPause && i == 60) block.layout("xv 128 yv 100 pic pause");
        recording.block(block);
    }
}

bool saveQuake2Sample(const std::string &folder) {
    q2::Recording recording;
    std::int32_t serverFrame = 1;
    appendQuake2Level(recording, "The Outer Base", "base1.bsp", 15, serverFrame, true);
    appendQuake2Level(recording, "Installation", "base2.bsp", 10, serverFrame, false);
    appendQuake2Level(recording, "The Outer Base", "base1.bsp", 8, serverFrame, false);
    recording.endMarker();
    recording.save(folder + "/sample.dm2");
    return true;
}

bool saveQuakeSample(const std::string &folder) {
    q1::Recording recording;
    q1::appendLevel(recording, "the Slipgate Complex", "e1m1", 40);
    q1::appendLevel(recording, "Castle of the Damned", "e1m2", 30);
    q1::appendLevel(recording, "the Slipgate Complex", "e1m1", 20);
    recording.save(folder + "/sample.dem");
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("Usage: make_examples <folder>\n");
        return 1;
    }
    const std::string folder = argv[1];
    return saveQuakeSample(folder) && saveQuake2Sample(folder) ? 0 : 1;
}
