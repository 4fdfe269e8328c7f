// The client state model against the tests' own state reader at every frame, of a fixture and of
// the real recordings, and frames coded whole, against an earlier frame and across several blocks
// read back to the frame they were coded from.
#include "quake2/client_state.h"
#include "quake2/frame_coder.h"
#include "quake2/rewrite_state.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake2_reader.h"
#include "tests/quake2_state_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q2::Block;
using q2::Bytes;
using q2::Entity;

q2state::Triple triple(const auto &values) {
    return {static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2])};
}

q2state::Entity toEntity(const EntityState &e) {
    q2state::Entity out;
    out.number = e.number;
    out.origin = triple(e.origin);
    out.angles = triple(e.angles);
    out.oldOrigin = triple(e.oldOrigin);
    for (std::size_t i = 0; i < 4; ++i) out.models[i] = e.modelIndex[i];
    out.frame = e.frame;
    out.skin = e.skinNum;
    out.effects = e.effects;
    out.renderFx = e.renderFx;
    out.solid = e.solid;
    out.sound = e.sound;
    out.event = e.event;
    return out;
}

q2state::Frame toFrame(const ClientFrame &f) {
    q2state::Frame out;
    out.serverFrame = f.serverFrame;
    out.deltaFrame = f.deltaFrame;
    out.valid = f.valid;
    out.areaBits.assign(f.areaBits.begin(), f.areaBits.begin() + f.areaBytes);
    const PlayerState &p = f.playerState;
    q2state::Player &q = out.player;
    q.pmType = p.pmove.type;
    q.pmOrigin = triple(p.pmove.origin);
    q.pmVelocity = triple(p.pmove.velocity);
    q.pmTime = p.pmove.time;
    q.pmFlags = p.pmove.flags;
    q.gravity = p.pmove.gravity;
    q.deltaAngles = triple(p.pmove.deltaAngles);
    q.viewOffset = triple(p.viewOffset);
    q.viewAngles = triple(p.viewAngles);
    q.kickAngles = triple(p.kickAngles);
    q.gunIndex = p.gunIndex;
    q.gunFrame = p.gunFrame;
    q.gunOffset = triple(p.gunOffset);
    q.gunAngles = triple(p.gunAngles);
    for (std::size_t i = 0; i < 4; ++i) q.blend[i] = p.blend[i];
    q.fov = p.fov;
    q.rdFlags = p.rdFlags;
    for (std::size_t i = 0; i < 32; ++i) q.stats[i] = p.stats[i];
    for (const EntityState &e : f.entities) out.entities.push_back(toEntity(e));
    return out;
}

q2read::Demo readRecording(const Bytes &bytes) {
    q2read::ReadOptions options;
    options.levelFile = false;
    options.acceptEndMarkers = true;
    return q2read::readDemo(bytes, options);
}

// The model fed with every message of a recording: its frames as they stood when each was read,
// with the config string digest, and the model's whole state at the frames asked for.
struct ModelRun {
    std::vector<q2state::Frame> frames;
    std::vector<std::size_t> configDigests;
    std::unique_ptr<ClientState> state = std::make_unique<ClientState>();
    std::vector<std::unique_ptr<ClientState>> kept; // at each frame of keepAt, in order
    std::vector<Bytes> setups;                      // the setup messages of the level of each kept frame
};

ModelRun runModel(const q2read::Demo &demo, const std::vector<std::size_t> &keepAt = {}) {
    ModelRun run;
    Bytes setup; // svc_serverdata, config strings and baselines of the current level
    for (const q2read::Block &block : demo.blocks) {
        Bytes data = block.data;
        for (const q2read::Message &m : block.messages) {
            if (m.command == svc_serverdata) setup.clear();
            if (m.command == svc_serverdata || m.command == svc_configstring || m.command == svc_spawnbaseline)
                setup.insert(setup.end(), data.begin() + static_cast<std::ptrdiff_t>(m.offset),
                             data.begin() + static_cast<std::ptrdiff_t>(m.offset + m.length));
            BlockReader in;
            in.reset(data.data(), static_cast<std::int32_t>(data.size()));
            in.restartAt(static_cast<std::int32_t>(m.offset));
            const std::int32_t before = run.state->framesRead;
            noteMessage(*run.state, in);
            if (run.state->framesRead <= before) continue; // no frame completed (svc_serverdata counts afresh)
            run.frames.push_back(toFrame(run.state->frame));
            run.configDigests.push_back(
                q2state::configDigest(run.state->configStrings.data(), run.state->configStrings.size()));
            for (const std::size_t at : keepAt) {
                if (at != run.frames.size() - 1) continue;
                run.kept.push_back(std::make_unique<ClientState>(*run.state));
                run.setups.push_back(setup);
            }
        }
    }
    return run;
}

// The model and the reader agree on every frame, the config strings at every frame and the
// baselines at the end.
void expectModelAgrees(const q2read::Demo &demo, const ModelRun &run) {
    const q2state::Reading reading = q2state::readStates(demo);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(run.frames.size(), reading.frames.size());
    for (std::size_t i = 0; i < run.frames.size(); ++i) {
        ASSERT_EQ(run.frames[i], reading.frames[i])
            << "frame " << i << ", server frame " << reading.frames[i].serverFrame;
        ASSERT_EQ(run.configDigests[i], reading.configDigests[i]) << "config strings at frame " << i;
    }
    EXPECT_TRUE(
        std::equal(reading.configStrings.begin(), reading.configStrings.end(), run.state->configStrings.begin()));
    for (std::size_t i = 0; i < reading.baselines.size(); ++i)
        ASSERT_EQ(toEntity(run.state->baselines[i]), reading.baselines[i]) << "baseline " << i;
}

// A recording of a level's setup messages, in blocks within the client's limit, and then the
// given blocks (each with its length field).
Bytes clipOf(const Bytes &setup, const std::vector<std::vector<std::uint8_t>> &frameBlocks) {
    const q2read::Demo messages = readRecording(q2::demoBlock(setup));
    q2::Recording recording;
    Block block;
    for (const q2read::Message &m : messages.blocks.at(0).messages) {
        if (block.size() + m.length > static_cast<std::size_t>(clientBlockLimit)) {
            recording.block(block);
            block = Block();
        }
        block.raw(Bytes(setup.begin() + static_cast<std::ptrdiff_t>(m.offset),
                        setup.begin() + static_cast<std::ptrdiff_t>(m.offset + m.length)));
    }
    recording.block(block);
    for (const auto &coded : frameBlocks) recording.raw(coded);
    return recording.bytes();
}

// What the client holds of a coded frame: the frame the reader makes of it, with the delta
// frame the original named.
q2state::Frame asRead(q2state::Frame frame, const q2state::Frame &original) {
    frame.deltaFrame = original.deltaFrame;
    return frame;
}

// The first frame, one that deltas from three or more frames back (or the middle one), the last.
std::vector<std::size_t> framesToCode(const std::vector<q2state::Frame> &frames) {
    std::size_t far = frames.size() / 2;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].valid && frames[i].deltaFrame > 0 && frames[i].serverFrame - frames[i].deltaFrame >= 3) far = i;
    return {0, far, frames.size() - 1};
}

// At each chosen frame: coded whole it reads back as the frame; coded against the frame three
// before it, after that one coded whole, it reads back as the frame too, deltaing from it.
void expectCodedFramesReadBack(const q2read::Demo &demo) {
    const std::vector<std::size_t> picks = framesToCode(runModel(demo).frames);
    const ModelRun run = runModel(demo, picks);
    ASSERT_EQ(run.kept.size(), picks.size());
    for (std::size_t k = 0; k < picks.size(); ++k) {
        const ClientState &state = *run.kept[k];
        const q2state::Frame &original = run.frames[picks[k]];
        SCOPED_TRACE("frame " + std::to_string(picks[k]) + ", server frame " + std::to_string(original.serverFrame));
        ASSERT_TRUE(state.frame.valid);

        const auto whole = codeFrameBlocks(state, state.frame, nullptr, clientBlockLimit);
        ASSERT_FALSE(whole.empty());
        const q2read::Demo wholeClip = readRecording(clipOf(run.setups[k], whole));
        ASSERT_TRUE(wholeClip.ok()) << wholeClip.error;
        EXPECT_EQ(wholeClip.all(svc_frame).front().deltaFrame, -1);
        EXPECT_LE(wholeClip.longestBlock(), static_cast<std::size_t>(clientBlockLimit));
        const q2state::Reading wholeRead = q2state::readStates(wholeClip);
        ASSERT_FALSE(wholeRead.frames.empty());
        EXPECT_EQ(asRead(wholeRead.frames.back(), original), original);

        // The frame three before, as the client held it then, in its slot of the ring.
        const ClientFrame *earlier = nullptr;
        for (const ClientFrame &held : state.frames)
            if (held.valid && held.serverFrame > 0 && held.serverFrame <= state.frame.serverFrame - 3 &&
                (earlier == nullptr || held.serverFrame > earlier->serverFrame))
                earlier = &held;
        if (earlier == nullptr) continue; // the level's first frames have none
        auto blocks = codeFrameBlocks(state, *earlier, nullptr, clientBlockLimit);
        const auto delta = codeFrameBlocks(state, state.frame, earlier, clientBlockLimit);
        ASSERT_EQ(delta.size(), 1u);
        blocks.insert(blocks.end(), delta.begin(), delta.end());
        const q2read::Demo deltaClip = readRecording(clipOf(run.setups[k], blocks));
        ASSERT_TRUE(deltaClip.ok()) << deltaClip.error;
        EXPECT_EQ(deltaClip.all(svc_frame).back().deltaFrame, earlier->serverFrame);
        EXPECT_EQ(q2read::firstUnusableDelta(deltaClip), "");
        const q2state::Reading deltaRead = q2state::readStates(deltaClip);
        ASSERT_FALSE(deltaRead.frames.empty());
        EXPECT_TRUE(deltaRead.frames.back().valid);
        EXPECT_EQ(asRead(deltaRead.frames.back(), original), original);
    }
}

constexpr std::uint32_t allMoreBits = U_MOREBITS1 | U_MOREBITS2 | U_MOREBITS3;

// A level that exercises the client's rules: a status bar that runs into the slots after it,
// baselines of 8- and 16-bit numbers, old_origin and events sent and left out, U_REMOVE, deltas
// from a few frames back and from a frame not held, fields of both widths; then a second level.
Bytes fixtureRecording() {
    const std::string statusBar(150, 'b');
    q2::Recording recording;
    recording.block(Block()
                        .serverData("fixture")
                        .mapConfigString("q2dm1")
                        .configString(5, statusBar)
                        .configString(6, "x")
                        .configString(CS_PLAYERSKINS, "player\\male/grunt")
                        .spawnBaseline({U_MODEL | U_ORIGIN1 | U_ORIGIN2, 1, 0x10})
                        .spawnBaseline({U_MOREBITS1 | U_MODEL | U_ORIGIN3, 2, 0x12})
                        .spawnBaseline({allMoreBits | U_NUMBER16 | U_MODEL | U_SOLID | U_SOUND, 300, 0x14}));
    const std::uint32_t wide = allMoreBits | U_SKIN8 | U_SKIN16 | U_EFFECTS16 | U_RENDERFX8 | U_FRAME16;
    const std::vector<std::vector<Entity>> entities = {
        {{U_ORIGIN1, 1, 0x21},
         {allMoreBits | U_OLDORIGIN | U_EVENT, 2, 0x31},
         {U_MOREBITS1 | U_NUMBER16 | U_ANGLE1, 300, 0x41}},
        {{U_EVENT | U_ANGLE2, 2, 0x05}},
        {{U_REMOVE, 1, 0}, {wide, 7, 0x85}},
        {{U_MODEL | U_EVENT, 5, 0x07}, {allMoreBits | U_MODEL4 | U_EFFECTS8 | U_EFFECTS16, 7, 0x96}},
        {{U_ORIGIN2, 2, 0x66}},
        {{U_ORIGIN1, 1, 0x23}, {U_ANGLE3, 2, 0x24}},
        {{U_REMOVE | U_MOREBITS1 | U_NUMBER16, 300, 0}, {U_REMOVE, 9, 0}},
        {{allMoreBits | U_OLDORIGIN | U_ORIGIN1 | U_EVENT, 5, 0x07}},
    };
    const std::vector<std::int32_t> deltas = {-1, 1, 2, 1, 30, 5, 6, 4};
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const auto number = static_cast<std::int32_t>(i + 1);
        const std::uint16_t flags = i == 0 ? 0x7FFF : static_cast<std::uint16_t>(PS_M_ORIGIN << (i % 14));
        recording.block(
            Block()
                .frame(number, deltas[i], 34, {static_cast<std::uint8_t>(i), 0x0F})
                .playerInfo(flags, i == 0 ? 0xFFFFFFFFu : 1u << (i + 3), {static_cast<std::int16_t>(-7 * i)})
                .packetEntities(entities[i]));
    }
    recording.block(Block().serverData("second").spawnBaseline({U_MODEL, 1, 0x70}));
    recording.block(Block().frame(40, -1).playerInfo(0, 0).packetEntities({{U_ORIGIN3, 1, 0x71}}));
    recording.block(Block().frame(41, 40).playerInfo(PS_FOV, 0).packetEntities({}));
    return recording.bytes();
}

TEST(ClientState, FixtureFramesAreHeldAsTheClientHoldsThem) {
    const q2read::Demo demo = readRecording(fixtureRecording());
    ASSERT_TRUE(demo.ok()) << demo.error;
    const ModelRun run = runModel(demo, {7});
    expectModelAgrees(demo, run);
    ASSERT_EQ(run.frames.size(), 10u);
    // The delta from frame 30, which the client does not hold, gives a frame it does not use.
    EXPECT_FALSE(run.frames[4].valid);
    EXPECT_TRUE(run.frames[5].valid);
    // The status bar runs on into slots 6 and 7; slot 6's own string then cuts its view short.
    const ClientState &atLast = *run.kept.at(0);
    EXPECT_EQ(configString(atLast, 5), std::string(64, 'b') + "x");
    EXPECT_EQ(configString(atLast, 7), std::string(22, 'b'));
    EXPECT_EQ(configString(atLast, CS_PLAYERSKINS), "player\\male/grunt");
    // Frame 2 does not send entity 1: its old_origin is now its origin and its event is gone.
    const q2state::Frame &second = run.frames[1];
    ASSERT_EQ(second.entities.size(), 3u);
    EXPECT_EQ(second.entities[0].oldOrigin, second.entities[0].origin);
    EXPECT_EQ(run.frames[0].entities[1].event, 0x31);
    EXPECT_EQ(run.frames[0].entities[1].oldOrigin, (q2state::Triple{0x3131, 0x3131, 0x3131}));
    // The second level starts afresh: no config strings and only its own baseline.
    EXPECT_EQ(configString(*run.state, 5), "");
    EXPECT_EQ(run.state->baselines[300], EntityState{});
}

TEST(ClientState, FixtureFramesCodedAgainReadBackAsTheyWere) {
    const q2read::Demo demo = readRecording(fixtureRecording());
    ASSERT_TRUE(demo.ok()) << demo.error;
    expectCodedFramesReadBack(demo);
}

TEST(ClientState, AWholeFrameTooLargeForOneBlockIsSentInSeveral) {
    // 250 entities, each with its origin and an old_origin of the same value, every tenth with an
    // event: about 4500 bytes coded whole.
    std::vector<Entity> entities;
    for (std::int32_t n = 1; n <= 250; ++n)
        entities.push_back(
            {allMoreBits | U_ORIGIN1 | U_ORIGIN2 | U_ORIGIN3 | U_OLDORIGIN | (n % 10 == 0 ? U_EVENT : 0u), n,
             static_cast<std::uint8_t>(0x20 + n % 90)});
    q2::Recording recording;
    recording.block(Block().serverData("crowd").mapConfigString("q2dm1"));
    recording.block(Block().frame(12, -1).playerInfo(0x7FFF, 0x0F).packetEntities(entities));
    const q2read::Demo demo = readRecording(recording.bytes());
    ASSERT_TRUE(demo.ok()) << demo.error;
    const ModelRun run = runModel(demo, {0});
    expectModelAgrees(demo, run);

    const auto blocks = codeFrameBlocks(*run.kept[0], run.kept[0]->frame, nullptr, clientBlockLimit);
    ASSERT_GE(blocks.size(), 3u);
    const q2read::Demo clip = readRecording(clipOf(run.setups[0], blocks));
    ASSERT_TRUE(clip.ok()) << clip.error;
    EXPECT_LE(clip.longestBlock(), static_cast<std::size_t>(clientBlockLimit));
    EXPECT_EQ(q2read::firstUnusableDelta(clip), "");
    const q2state::Reading read = q2state::readStates(clip);
    ASSERT_EQ(read.frames.size(), blocks.size());
    EXPECT_EQ(asRead(read.frames.back(), run.frames[0]), run.frames[0]);
    // Each event fires once, in the last block's frame.
    for (std::size_t i = 0; i + 1 < read.frames.size(); ++i)
        for (const q2state::Entity &e : read.frames[i].entities) EXPECT_EQ(e.event, 0) << "entity " << e.number;
}

TEST(ClientState, RealRecordingsAreHeldAndCodedAgainAsTheClientHoldsThem) {
    const fs::path folder = testing_support::recordingsFolder();
    for (const char *name : {"libq2_test.dm2", "libq2_testduel.dm2"}) {
        SCOPED_TRACE(name);
        if (folder.empty() || !fs::exists(folder / name)) GTEST_SKIP() << "no real recordings here";
        const q2read::Demo demo = readRecording(testing_support::readBytes(folder / name));
        ASSERT_TRUE(demo.ok()) << demo.error;
        const ModelRun run = runModel(demo);
        ASSERT_FALSE(run.frames.empty());
        expectModelAgrees(demo, run);
        expectCodedFramesReadBack(demo);
    }
}

} // namespace
