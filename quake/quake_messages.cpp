// The Quake message reader: the dispatch table over all 256 command bytes, one reader per
// message, and the walk over a block. Each reader takes its message's length from its command
// byte and its bits as the FitzQuake family's clients read protocols 15, 666 and 999; a reader
// of a message that sets state reads the whole message before it changes anything, so that a
// message cut off by the block's end changes nothing.
#include "quake/quake_messages.h"

#include "common/text.h"

#include <algorithm>
#include <bit>
#include <span>

namespace {

using namespace quake;

// More names than any level sets; a damaged level cannot make the list grow without end.
constexpr std::size_t levelPlayersMost = 1024;
// More bytes of static entities, static sounds and baselines than a level sends (a baseline or a
// static entity takes some 15 to 35 bytes); a damaged level cannot make them grow without end.
constexpr std::size_t spawnBytesMost = std::size_t{1} << 22;

enum class Step {
    next, // go on with the next message
    time, // an svc_time was read
    stop, // a type or a protocol the reader does not know: the walk ends here
};

struct Reading {
    BlockReader &in;
    QuakeClientState &state;
    QuakeBlockWalk &walk;
    std::uint8_t command;
    std::int32_t start; // the index of the command byte
};

// Entered with readIndex just past the command byte; leaves it just past the message.
using MessageReader = Step (*)(Reading &);

struct MessageKind {
    const char *name = nullptr;
    MessageReader read = nullptr; // nullptr: no Quake client reads a message of this byte
};

bool extendedBits(const QuakeClientState &state) {
    return state.protocol == PROTOCOL_FITZQUAKE || state.protocol == PROTOCOL_RMQ;
}
std::int32_t coords(const Reading &r, std::int32_t count) { return count * coordBytes(r.state.protocolFlags); }
std::int32_t angles(const Reading &r, std::int32_t count) { return count * angleBytes(r.state.protocolFlags); }

// Adds one as the client's 32-bit counters do, wrapping rather than overflowing.
std::int32_t plusOne(std::int32_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u); }

std::string textOf(std::span<const std::uint8_t> field) {
    // The field holds the zero byte that ends it; a failed read gives an empty field.
    return field.empty() ? std::string() : std::string(reinterpret_cast<const char *>(field.data()), field.size() - 1);
}

Step readNothing(Reading &) { return Step::next; }

template <std::int32_t bytes> Step readFixed(Reading &r) {
    r.in.bytes(bytes);
    return Step::next;
}

Step readString(Reading &r) {
    r.in.stringField();
    return Step::next;
}

Step readUpdateStat(Reading &r) {
    const std::uint8_t stat = r.in.byte();
    const auto value = static_cast<std::int32_t>(r.in.longValue());
    if (r.in.failed() || stat >= MAX_CL_STATS) return Step::next;
    r.state.stats[stat] = value;
    r.state.statsSet.set(stat);
    return Step::next;
}

Step readVersion(Reading &r) {
    const auto protocol = static_cast<std::int32_t>(r.in.longValue());
    if (r.in.failed()) return Step::next;
    if (!isKnownProtocol(protocol)) {
        r.walk.end = QuakeWalkEnd::unknownProtocol;
        r.walk.value = protocol;
        return Step::stop;
    }
    r.state.protocol = protocol;
    return Step::next;
}

Step readSetView(Reading &r) {
    const std::int16_t entity = r.in.shortValue();
    if (r.in.failed()) return Step::next;
    r.state.viewEntity = entity;
    r.state.viewEntitySet = true;
    return Step::next;
}

Step readSound(Reading &r) {
    const std::uint8_t flags = r.in.byte();
    std::int32_t bytes = coords(r, 3);
    if (flags & SND_VOLUME) bytes += 1;
    if (flags & SND_ATTENUATION) bytes += 1;
    bytes += (flags & SND_LARGEENTITY) ? 3 : 2; // entity and channel: a short and a byte, or one short
    bytes += (flags & SND_LARGESOUND) ? 2 : 1;
    r.in.bytes(bytes);
    return Step::next;
}

Step readTime(Reading &r) {
    const float time = floatFromBits(r.in.longValue());
    if (r.in.failed()) return Step::next;
    if (!r.state.timeRead) r.state.firstTime = time;
    r.state.timeRead = true;
    r.state.lastTime = time;
    return Step::time;
}

Step readSetAngle(Reading &r) {
    r.in.bytes(angles(r, 3));
    return Step::next;
}

// Begins a level: the client clears its state and keeps what the serverinfo says.
Step readServerInfo(Reading &r) {
    const auto protocol = static_cast<std::int32_t>(r.in.longValue());
    if (r.in.failed()) return Step::next;
    if (!isKnownProtocol(protocol)) {
        r.walk.end = QuakeWalkEnd::unknownProtocol;
        r.walk.value = protocol;
        return Step::stop;
    }
    const std::uint32_t flags = protocol == PROTOCOL_RMQ ? r.in.longValue() : 0;
    const std::uint8_t maxClients = r.in.byte();
    r.in.byte();        // game type
    r.in.stringField(); // title
    // The model names, then the sound names, each list ended by an empty string. A failed read
    // gives an empty field and ends the loop.
    while (r.in.stringField().size() > 1) {
    }
    while (r.in.stringField().size() > 1) {
    }
    if (r.in.failed()) return Step::next;
    r.state = QuakeClientState{};
    r.state.protocol = protocol;
    r.state.protocolFlags = flags;
    r.state.maxClients = maxClients;
    r.state.serverInfoRead = true;
    return Step::next;
}

Step readLightStyle(Reading &r) {
    const std::uint8_t style = r.in.byte();
    const auto pattern = r.in.stringField();
    if (r.in.failed() || style >= MAX_LIGHTSTYLES) return Step::next;
    r.state.lightStyles[style] = textOf(pattern);
    r.state.lightStylesSet.set(style);
    return Step::next;
}

Step readUpdateName(Reading &r) {
    const std::uint8_t player = r.in.byte();
    const auto field = r.in.stringField();
    if (r.in.failed() || player >= MAX_SCOREBOARD) return Step::next;
    std::string name = textOf(field);
    std::vector<std::string> &seen = r.state.levelPlayers;
    if (!name.empty() && seen.size() < levelPlayersMost && std::find(seen.begin(), seen.end(), name) == seen.end())
        seen.push_back(name);
    r.state.players[player].name = std::move(name);
    r.state.namesSet.set(player);
    return Step::next;
}

Step readUpdateFrags(Reading &r) {
    const std::uint8_t player = r.in.byte();
    const std::int16_t frags = r.in.shortValue();
    if (r.in.failed() || player >= MAX_SCOREBOARD) return Step::next;
    r.state.players[player].frags = frags;
    r.state.fragsSet.set(player);
    return Step::next;
}

Step readUpdateColors(Reading &r) {
    const std::uint8_t player = r.in.byte();
    const std::uint8_t colors = r.in.byte();
    if (r.in.failed() || player >= MAX_SCOREBOARD) return Step::next;
    r.state.players[player].colors = colors;
    r.state.colorsSet.set(player);
    return Step::next;
}

// svc_clientdata's one-byte fields by bit, in the order they stand; the items (a long) stand
// after the velocities and the health, ammo and the four ammo counts and the weapon (eight
// bytes) after SU_WEAPON, whatever the bits, and the extension's high bytes last.
constexpr std::uint32_t clientDataBytesBefore =
    SU_VIEWHEIGHT | SU_IDEALPITCH | SU_PUNCH1 | SU_VELOCITY1 | SU_PUNCH2 | SU_VELOCITY2 | SU_PUNCH3 | SU_VELOCITY3;
constexpr std::int32_t clientDataItemsBytes = 4;
constexpr std::uint32_t clientDataBytesMiddle = SU_WEAPONFRAME | SU_ARMOR | SU_WEAPON;
constexpr std::int32_t clientDataStatusBytes = 8;
constexpr std::uint32_t clientDataBytesAfter = SU_WEAPON2 | SU_ARMOR2 | SU_AMMO2 | SU_SHELLS2 | SU_NAILS2 |
                                               SU_ROCKETS2 | SU_CELLS2 | SU_WEAPONFRAME2 | SU_WEAPONALPHA;

Step readClientData(Reading &r) {
    std::uint32_t bits = static_cast<std::uint16_t>(r.in.shortValue());
    if (bits & SU_EXTEND1) bits |= static_cast<std::uint32_t>(r.in.byte()) << 16;
    if (bits & SU_EXTEND2) bits |= static_cast<std::uint32_t>(r.in.byte()) << 24;
    const std::int32_t bytes = std::popcount(bits & clientDataBytesBefore) + clientDataItemsBytes +
                               std::popcount(bits & clientDataBytesMiddle) + clientDataStatusBytes +
                               std::popcount(bits & clientDataBytesAfter);
    r.in.bytes(bytes);
    return Step::next;
}

Step readParticle(Reading &r) {
    r.in.bytes(coords(r, 3) + 3 + 2); // origin, direction, count and colour
    return Step::next;
}

Step readDamage(Reading &r) {
    r.in.bytes(2 + coords(r, 3)); // armour, blood, origin
    return Step::next;
}

// A baseline: model, frame, colormap and skin, then origin and angle by turns.
std::int32_t baselineBytes(const Reading &r, std::uint8_t bits) {
    std::int32_t bytes = 2 + coords(r, 3) + angles(r, 3);
    bytes += (bits & B_LARGEMODEL) ? 2 : 1;
    bytes += (bits & B_LARGEFRAME) ? 2 : 1;
    if (bits & B_ALPHA) bytes += 1;
    if (bits & B_SCALE) bytes += 1;
    return bytes;
}

// Keeps the message just read whole, from its command byte on, among the spawns.
Step keepSpawn(Reading &r) {
    if (r.in.failed()) return Step::next;
    const auto message = r.in.slice(r.start, r.in.readIndex() - r.start);
    std::vector<std::uint8_t> &spawns = r.state.spawns;
    if (spawns.size() + message.size() > spawnBytesMost) return Step::next;
    spawns.insert(spawns.end(), message.begin(), message.end());
    r.state.spawnEnds.push_back(spawns.size());
    return Step::next;
}

Step readSpawnStatic(Reading &r) {
    r.in.bytes(baselineBytes(r, 0));
    return keepSpawn(r);
}

Step readSpawnBaseline(Reading &r) {
    r.in.bytes(2 + baselineBytes(r, 0));
    return keepSpawn(r);
}

Step readSpawnStatic2(Reading &r) {
    const std::uint8_t bits = r.in.byte();
    r.in.bytes(baselineBytes(r, bits));
    return keepSpawn(r);
}

Step readSpawnBaseline2(Reading &r) {
    r.in.bytes(2); // entity
    const std::uint8_t bits = r.in.byte();
    r.in.bytes(baselineBytes(r, bits));
    return keepSpawn(r);
}

// Each temp entity type's payload: an entity short, coords and bytes.
struct TempEntityLayout {
    std::int32_t entityBytes;
    std::int32_t coordCount;
    std::int32_t extraBytes;
};
constexpr TempEntityLayout point = {0, 3, 0};
constexpr TempEntityLayout beam = {2, 6, 0};
constexpr std::array<TempEntityLayout, 14> tempEntityLayouts = {
    point,     // TE_SPIKE
    point,     // TE_SUPERSPIKE
    point,     // TE_GUNSHOT
    point,     // TE_EXPLOSION
    point,     // TE_TAREXPLOSION
    beam,      // TE_LIGHTNING1
    beam,      // TE_LIGHTNING2
    point,     // TE_WIZSPIKE
    point,     // TE_KNIGHTSPIKE
    beam,      // TE_LIGHTNING3
    point,     // TE_LAVASPLASH
    point,     // TE_TELEPORT
    {0, 3, 2}, // TE_EXPLOSION2: the colours
    beam,      // TE_BEAM
};

Step readTempEntity(Reading &r) {
    const std::uint8_t type = r.in.byte();
    if (r.in.failed()) return Step::next;
    if (type >= tempEntityLayouts.size()) {
        r.walk.end = QuakeWalkEnd::unknownTempEntity;
        r.walk.value = type;
        return Step::stop;
    }
    const TempEntityLayout &layout = tempEntityLayouts[type];
    r.in.bytes(layout.entityBytes + coords(r, layout.coordCount) + layout.extraBytes);
    return Step::next;
}

Step readSignonNum(Reading &r) {
    const std::uint8_t stage = r.in.byte();
    if (!r.in.failed()) r.state.signonStage = stage;
    return Step::next;
}

Step readKilledMonster(Reading &r) {
    r.state.killedMonsters = plusOne(r.state.killedMonsters);
    r.state.stats[STAT_MONSTERS] = plusOne(r.state.stats[STAT_MONSTERS]);
    r.state.statsSet.set(STAT_MONSTERS);
    return Step::next;
}

Step readFoundSecret(Reading &r) {
    r.state.foundSecrets = plusOne(r.state.foundSecrets);
    r.state.stats[STAT_SECRETS] = plusOne(r.state.stats[STAT_SECRETS]);
    r.state.statsSet.set(STAT_SECRETS);
    return Step::next;
}

Step readSetPause(Reading &r) {
    const std::uint8_t paused = r.in.byte();
    if (!r.in.failed()) r.state.paused = paused;
    return Step::next;
}

Step readSpawnStaticSound(Reading &r) {
    r.in.bytes(coords(r, 3) + 3); // origin, sound, volume, attenuation
    return keepSpawn(r);
}

Step readSpawnStaticSound2(Reading &r) {
    r.in.bytes(coords(r, 3) + 4); // origin, a short sound, volume, attenuation
    return keepSpawn(r);
}

// svc_intermission, svc_finale or svc_cutscene: the client's intermission is of its kind from
// now on, and the completed time is the client's clock, which the last svc_time set.
void complete(QuakeClientState &state, std::uint8_t command, std::string text) {
    state.completion = command;
    state.completionText = std::move(text);
    state.completedTime = state.lastTime;
}

Step readIntermission(Reading &r) {
    complete(r.state, r.command, {});
    return Step::next;
}

Step readCompletingText(Reading &r) {
    const auto text = r.in.stringField();
    if (!r.in.failed()) complete(r.state, r.command, textOf(text));
    return Step::next;
}

Step readCdTrack(Reading &r) {
    const std::uint8_t track = r.in.byte();
    const std::uint8_t loopTrack = r.in.byte();
    if (r.in.failed()) return Step::next;
    r.state.cdTrack = track;
    r.state.loopTrack = loopTrack;
    r.state.cdTrackSet = true;
    return Step::next;
}

Step readSkybox(Reading &r) {
    const auto name = r.in.stringField();
    if (r.in.failed()) return Step::next;
    r.state.skybox = textOf(name);
    r.state.skyboxSet = true;
    return Step::next;
}

// The fade time behind the colour is left out: the fog is kept as it stands once the fade is over.
Step readFog(Reading &r) {
    const auto fields = r.in.bytes(4);
    r.in.shortValue(); // the fade time
    if (r.in.failed()) return Step::next;
    std::copy(fields.begin(), fields.end(), r.state.fog.begin());
    r.state.fogSet = true;
    return Step::next;
}

Step readLocalSound(Reading &r) {
    const std::uint8_t flags = r.in.byte();
    r.in.bytes((flags & SND_LARGESOUND) ? 2 : 1);
    return Step::next;
}

// An entity update's fields by bit, in the order they stand behind the entity number.
enum class FieldSize { byte, coord, angle };
struct EntityField {
    std::uint32_t bit;
    FieldSize size;
};
constexpr std::array<EntityField, 11> entityFields = {{
    {U_MODEL, FieldSize::byte},
    {U_FRAME, FieldSize::byte},
    {U_COLORMAP, FieldSize::byte},
    {U_SKIN, FieldSize::byte},
    {U_EFFECTS, FieldSize::byte},
    {U_ORIGIN1, FieldSize::coord},
    {U_ANGLE1, FieldSize::angle},
    {U_ORIGIN2, FieldSize::coord},
    {U_ANGLE2, FieldSize::angle},
    {U_ORIGIN3, FieldSize::coord},
    {U_ANGLE3, FieldSize::angle},
}};
// Protocols 666 and 999 add one byte each behind them.
constexpr std::array<std::uint32_t, 5> extendedEntityFields = {U_ALPHA, U_SCALE, U_FRAME2, U_MODEL2, U_LERPFINISH};

Step readEntityUpdate(Reading &r) {
    std::uint32_t bits = r.command & ~U_SIGNAL;
    if (bits & U_MOREBITS) bits |= static_cast<std::uint32_t>(r.in.byte()) << 8;
    const bool extended = extendedBits(r.state);
    if (extended && (bits & U_EXTEND1)) bits |= static_cast<std::uint32_t>(r.in.byte()) << 16;
    if (extended && (bits & U_EXTEND2)) bits |= static_cast<std::uint32_t>(r.in.byte()) << 24;
    std::int32_t bytes = (bits & U_LONGENTITY) ? 2 : 1;
    const std::int32_t coord = coordBytes(r.state.protocolFlags);
    const std::int32_t angle = angleBytes(r.state.protocolFlags);
    for (const EntityField &field : entityFields) {
        if (!(bits & field.bit)) continue;
        bytes += field.size == FieldSize::byte ? 1 : (field.size == FieldSize::coord ? coord : angle);
    }
    if (extended)
        for (const std::uint32_t bit : extendedEntityFields)
            if (bits & bit) bytes += 1;
    r.in.bytes(bytes);
    return Step::next;
}

constexpr std::array<MessageKind, 256> makeMessageKinds() {
    std::array<MessageKind, 256> kinds{};
    const auto set = [&kinds](std::uint8_t command, const char *name, MessageReader read) {
        kinds[command] = {name, read};
    };
    set(svc_nop, "svc_nop", readNothing);
    set(svc_disconnect, "svc_disconnect", readNothing);
    set(svc_updatestat, "svc_updatestat", readUpdateStat);
    set(svc_version, "svc_version", readVersion);
    set(svc_setview, "svc_setview", readSetView);
    set(svc_sound, "svc_sound", readSound);
    set(svc_time, "svc_time", readTime);
    set(svc_print, "svc_print", readString);
    set(svc_stufftext, "svc_stufftext", readString);
    set(svc_setangle, "svc_setangle", readSetAngle);
    set(svc_serverinfo, "svc_serverinfo", readServerInfo);
    set(svc_lightstyle, "svc_lightstyle", readLightStyle);
    set(svc_updatename, "svc_updatename", readUpdateName);
    set(svc_updatefrags, "svc_updatefrags", readUpdateFrags);
    set(svc_clientdata, "svc_clientdata", readClientData);
    set(svc_stopsound, "svc_stopsound", readFixed<2>);
    set(svc_updatecolors, "svc_updatecolors", readUpdateColors);
    set(svc_particle, "svc_particle", readParticle);
    set(svc_damage, "svc_damage", readDamage);
    set(svc_spawnstatic, "svc_spawnstatic", readSpawnStatic);
    set(svc_spawnbaseline, "svc_spawnbaseline", readSpawnBaseline);
    set(svc_temp_entity, "svc_temp_entity", readTempEntity);
    set(svc_setpause, "svc_setpause", readSetPause);
    set(svc_signonnum, "svc_signonnum", readSignonNum);
    set(svc_centerprint, "svc_centerprint", readString);
    set(svc_killedmonster, "svc_killedmonster", readKilledMonster);
    set(svc_foundsecret, "svc_foundsecret", readFoundSecret);
    set(svc_spawnstaticsound, "svc_spawnstaticsound", readSpawnStaticSound);
    set(svc_intermission, "svc_intermission", readIntermission);
    set(svc_finale, "svc_finale", readCompletingText);
    set(svc_cdtrack, "svc_cdtrack", readCdTrack);
    set(svc_sellscreen, "svc_sellscreen", readNothing);
    set(svc_cutscene, "svc_cutscene", readCompletingText);
    set(svc_skybox, "svc_skybox", readSkybox);
    set(svc_bf, "svc_bf", readNothing);
    set(svc_fog, "svc_fog", readFog);
    set(svc_spawnbaseline2, "svc_spawnbaseline2", readSpawnBaseline2);
    set(svc_spawnstatic2, "svc_spawnstatic2", readSpawnStatic2);
    set(svc_spawnstaticsound2, "svc_spawnstaticsound2", readSpawnStaticSound2);
    set(svc_achievement, "svc_achievement", readString);
    set(svc_localsound, "svc_localsound", readLocalSound);
    for (int command = U_SIGNAL; command < 256; ++command)
        kinds[static_cast<std::size_t>(command)] = {"entity update", readEntityUpdate};
    return kinds;
}

constexpr std::array<MessageKind, 256> messageKinds = makeMessageKinds();

} // namespace

QuakeBlockWalk readQuakeMessages(BlockReader &in, QuakeClientState &state, QuakeReadExtent extent) {
    QuakeBlockWalk walk;
    while (in.remaining() > 0) {
        const std::int32_t start = in.readIndex();
        const std::uint8_t command = in.peek();
        const MessageKind &kind = messageKinds[command];
        walk.index = start;
        walk.commandByte = command;
        if (kind.read == nullptr) {
            walk.end = QuakeWalkEnd::unknownCommand;
            return walk;
        }
        in.byte();
        Reading reading{in, state, walk, command, start};
        const Step step = kind.read(reading);
        if (in.failed()) {
            walk.end = QuakeWalkEnd::pastEnd;
            return walk;
        }
        if (step == Step::stop) {
            in.restartAt(start);
            return walk;
        }
        if (step == Step::time) {
            walk.timeRead = true;
            if (extent == QuakeReadExtent::untilTime) break;
        }
    }
    walk.index = in.readIndex();
    walk.commandByte = 0;
    return walk;
}

const char *quakeMessageName(std::uint8_t commandByte) { return messageKinds[commandByte].name; }

QuakeLevelFigures quakeLevelFigures(const QuakeClientState &state) {
    QuakeLevelFigures figures;
    figures.timed = state.timeRead;
    if (state.timeRead) {
        figures.seconds = static_cast<double>(state.lastTime) - static_cast<double>(state.firstTime);
        figures.start = static_cast<double>(state.firstTime);
    }
    figures.monsters = state.stats[STAT_MONSTERS];
    figures.monstersTotal = state.stats[STAT_TOTALMONSTERS];
    figures.secrets = state.stats[STAT_SECRETS];
    figures.secretsTotal = state.stats[STAT_TOTALSECRETS];
    figures.players = state.levelPlayers;
    return figures;
}
