// The level list of "-l": its rows say exactly what a run then writes (names, blocks, bytes), and
// the list run itself creates, changes and removes nothing.
#include "common/list_text.h"
#include "tests/quake2_demo_writer.h"
#include "tests/quake2_reader.h"
#include "tests/quake_demo_writer.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q2::Block;
using q2::Bytes;
using q2::Recording;
using testing_support::afterBanner;
using testing_support::filesHere;
using testing_support::readBytes;
using testing_support::ScopedWorkDir;

// Every file under the current directory with its bytes: what a list run must leave as it is.
std::map<std::string, Bytes> snapshot() {
    std::map<std::string, Bytes> files;
    for (const auto &entry : fs::recursive_directory_iterator("."))
        files[entry.path().generic_string()] = entry.is_regular_file() ? readBytes(entry.path()) : Bytes{};
    return files;
}

// A row of the Quake II list, by its columns.
struct Row {
    std::string level, file, map, offset, time;
    long long walked = 0, written = 0, bytes = 0;
    std::string cut, left, players, title;
};

// The rows of a list output, the total row last; lines that are no rows are left out.
std::vector<Row> quake2Rows(const std::string &lines) {
    std::vector<Row> rows;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Row row;
        if (!(words >> row.level >> row.file >> row.map >> row.offset >> row.time >> row.walked >> row.written >>
              row.bytes >> row.cut >> row.left >> row.players))
            continue;
        std::getline(words >> std::ws, row.title);
        rows.push_back(row);
    }
    return rows;
}

Block levelStart(const std::string &title, const std::string &map, std::int32_t protocol = 34) {
    return Block().serverData(title, protocol).configString(0, "").mapConfigString(map);
}

Block frameBlock(std::int32_t n) {
    Block block;
    block.gameFrame(n, n - 1);
    for (int j = 0; j < n % 3; ++j) block.nop();
    return block;
}

const std::string shortPause = std::string(18, 'x') + "pause";

// A recording with what a run cuts and leaves out, over three levels, two on one map.
Recording mixedRecording() {
    Recording r;
    r.block(levelStart("The Outer Base", "base1.bsp"));
    for (int n = 1; n <= 30; ++n) {
        Block block = frameBlock(n);
        if (n == 3) block.layout("client 0 0 0 0 0 0 0 0 0 0");
        if (n == 4) block.stuffText("cmd configstrings 1 0\n");
        if (n == 5) block.download(10);
        r.block(block);
        if (n == 10) r.block(Block().layout(shortPause));
    }
    r.block(levelStart("Installation", "base2.bsp"));
    for (int n = 31; n <= 60; ++n) r.block(n > 40 && n < 55 ? Block().gameFrame(n, n - 1) : frameBlock(n));
    r.block(levelStart("The Outer Base", "base1.bsp"));
    for (int n = 61; n <= 70; ++n) r.block(frameBlock(n));
    return r;
}

struct ListCase {
    std::string what;
    Recording recording;
    std::vector<std::string> options;
};

std::vector<ListCase> listCases() {
    std::vector<ListCase> cases;
    const Recording mixed = mixedRecording();
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{}, {"-t"}, {"-s2"}, {"-t", "-s1"}})
        cases.push_back({"mixed, " + std::to_string(options.size()) + " options", mixed, options});
    Recording damaged = mixed;
    damaged.length(100).raw(Block().gameFrame(71, 70).print(1, "cut").data());
    cases.push_back({"a damaged end", damaged, {"-t"}});
    Recording unsupported = mixed;
    unsupported.block(levelStart("Elsewhere", "q2dm1.bsp", 56)).block(frameBlock(80));
    cases.push_back({"an unsupported protocol later on", unsupported, {}});
    cases.push_back({"an empty recording", Recording(), {}});
    const Bytes sample = readBytes(fs::path(MAPCARVE_EXAMPLES) / "sample.dm2");
    cases.push_back({"examples/sample.dm2 -t -s2", Recording().raw(sample), {"-t", "-s2"}});
    return cases;
}

TEST(LevelList, Quake2RowsAreWhatTheRunThenWritesAndTheListTouchesNoFile) {
    for (const ListCase &c : listCases()) {
        SCOPED_TRACE(c.what);
        ScopedWorkDir dir;
        c.recording.save("rec.dm2");
        testing_support::writeBytes("base1.dm2", {'o', 'l', 'd'}); // a file of the user's, taken
        testing_support::writeBytes("demo.tmp", {'m', 'i', 'n', 'e'});
        const auto before = snapshot();

        std::vector<std::string> listArguments = c.options;
        listArguments.push_back("-l");
        listArguments.push_back("rec.dm2");
        const auto list = testing_support::runMapcarve(listArguments);
        EXPECT_EQ(snapshot(), before) << "the list run changed the directory";

        std::vector<std::string> runArguments = c.options;
        runArguments.push_back("rec.dm2");
        const auto run = testing_support::runMapcarve(runArguments);
        EXPECT_EQ(list.exitCode, run.exitCode);

        std::vector<Row> rows = quake2Rows(afterBanner(list.output));
        ASSERT_FALSE(rows.empty());
        const Row total = rows.back();
        rows.pop_back();
        EXPECT_EQ(total.level, "total");
        long long blocks = 0, bytes = 0;
        std::vector<std::string> listed;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.file);
            listed.push_back(row.file);
            ASSERT_TRUE(fs::exists(row.file));
            // The bytes are the file's, its end marker included; its blocks are without it.
            EXPECT_EQ(static_cast<long long>(fs::file_size(row.file)), row.bytes);
            const q2read::Demo demo = q2read::readDemo(readBytes(row.file));
            EXPECT_TRUE(demo.ok()) << demo.error;
            EXPECT_EQ(static_cast<long long>(demo.blocks.size()), row.written);
            blocks += row.written;
            bytes += row.bytes;
        }
        EXPECT_EQ(total.written, blocks);
        EXPECT_EQ(total.bytes, bytes);
        // The run wrote exactly the files the list named, beside the user's.
        std::vector<std::string> written;
        for (const std::string &name : testing_support::filesHere())
            if (name != "rec.dm2" && name != "demo.tmp" && name != "base1.dm2") written.push_back(name);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(written, listed);
        EXPECT_EQ(readBytes("base1.dm2"), (Bytes{'o', 'l', 'd'}));
    }
}

TEST(LevelList, Quake2ListOfASmallRecording) {
    ScopedWorkDir dir;
    mixedRecording().save("rec.dm2");
    const auto list = testing_support::runMapcarve({"-l", "rec.dm2"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(afterBanner(list.output),
              "level file        map        offset    time walked written   bytes   cut  left players title\n"
              "    1 base1.dm2   base1.bsp       4 0:00:01     32      21     867  11+0 1+1+1 - The Outer Base\n"
              "    2 base2.dm2   base2.bsp    1359 0:00:03     31      28    1131   0+3 0+0+0 - Installation\n"
              "    3 base1_1.dm2 base1.bsp    2603 0:00:01     11      11     464   0+0 0+0+0 - The Outer Base\n"
              "total -           -               - 0:00:05     74      60    2462  11+3 1+1+1 -\n");
    EXPECT_EQ(testing_support::filesHere(), std::vector<std::string>{"rec.dm2"});
}

// A row of the Quake list: number, file, map, start offset, time, bytes, monsters, secrets,
// players, then the title.
struct QuakeRow {
    std::string level, file, map, start, time;
    long long bytes = 0;
    std::string monsters, secrets, players, title;
};

std::vector<QuakeRow> quakeRows(const std::string &lines) {
    std::vector<QuakeRow> rows;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        QuakeRow row;
        if (!(words >> row.level >> row.file >> row.map >> row.start >> row.time >> row.bytes >> row.monsters >>
              row.secrets >> row.players))
            continue;
        std::getline(words >> std::ws, row.title);
        rows.push_back(row);
    }
    return rows;
}

TEST(LevelList, QuakeRowsAreWhatTheRunThenWritesAndTheListTouchesNoFile) {
    q1::Level second;
    second.title = "Castle of the Damned";
    second.mapName = "e1m2";
    const q1::Recording recording = q1::buildRecording({q1::Level{}, second, q1::Level{}});
    for (const bool withGreeting : {true, false}) {
        SCOPED_TRACE(withGreeting ? "three levels" : "no greeting");
        ScopedWorkDir dir;
        if (withGreeting)
            recording.save("rec.dem");
        else
            q1::Recording().block(q1::gameMessages(1)).save("rec.dem");
        testing_support::writeBytes("e1m1.dem", {'o', 'l', 'd'});
        const auto before = snapshot();
        const auto list = testing_support::runMapcarve({"-l", "rec.dem"});
        EXPECT_EQ(snapshot(), before) << "the list run changed the directory";
        const auto run = testing_support::runMapcarve({"rec.dem"});
        EXPECT_EQ(list.exitCode, run.exitCode);

        std::vector<QuakeRow> rows = quakeRows(afterBanner(list.output));
        ASSERT_FALSE(rows.empty());
        const QuakeRow total = rows.back();
        rows.pop_back();
        EXPECT_EQ(total.level, "total");
        long long bytes = 0;
        for (const QuakeRow &row : rows) {
            SCOPED_TRACE(row.file);
            ASSERT_TRUE(fs::exists(row.file));
            EXPECT_EQ(static_cast<long long>(fs::file_size(row.file)), row.bytes);
            bytes += row.bytes;
        }
        EXPECT_EQ(total.bytes, bytes);
        EXPECT_EQ(rows.size(), withGreeting ? 3u : 0u);
        EXPECT_EQ(filesHere().size(), 2 + rows.size());
    }

    // The whole list of a small recording, as a reader sees it.
    ScopedWorkDir dir;
    recording.save("rec.dem");
    const auto list = testing_support::runMapcarve({"-l", "rec.dem"});
    EXPECT_EQ(afterBanner(list.output),
              "level file          map      offset    time    bytes monsters secrets players title\n"
              "    1 e1m1.dem      e1m1          3 0:00:00      362      0/0     0/0 - the Slipgate Complex\n"
              "    2 e1m2.dem      e1m2        362 0:00:00      362      0/0     0/0 - Castle of the Damned\n"
              "    3 e1m1_1.dem    e1m1        721 0:00:00      362      0/0     0/0 - the Slipgate Complex\n"
              "total -             -             - 0:00:01     1086        -       - -\n");
}

} // namespace

namespace {

TEST(LevelList, EscapesKeepEveryNameAndTitleOnItsLine) {
    struct Case {
        std::string text;
        HighBit highBit;
        ListField field;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"", HighBit::escaped, ListField::last, "-"},
        {"urbanjungle\n by\n stan0x &  QuimBy", HighBit::escaped, ListField::last,
         "urbanjungle\\n by\\n stan0x &  QuimBy"},
        {"a\tb\\c\r\x7F\x01", HighBit::escaped, ListField::last, "a\\tb\\\\c\\x0D\\x7F\\x01"},
        {"caf\xC3\xA9", HighBit::escaped, ListField::last, "caf\\xC3\\xA9"},
        // Quake shows the high bit's bytes as their low seven bits; those may then need an escape.
        {"\xC4\xE1rk\x8A\x80", HighBit::shownCleared, ListField::last, "Dark\\n\\x00"},
        // In a column a blank and a comma are escaped too.
        {"Tim Ber,x", HighBit::escaped, ListField::column, "Tim\\x20Ber\\x2Cx"},
        {"Tim Ber,x", HighBit::escaped, ListField::last, "Tim Ber,x"},
    };
    for (const Case &c : cases) EXPECT_EQ(escapeListText(c.text, c.highBit, c.field), c.shown) << c.text;
    EXPECT_EQ(listNames({}, HighBit::escaped), "-");
    EXPECT_EQ(listNames({"a b", "\xC3"}, HighBit::shownCleared), "a\\x20b,C");
}

// A title with a line feed, a tab, a backslash and high-bit bytes stays on its row in both games,
// and the row's other columns still split at its blanks.
TEST(LevelList, ATitleWithControlAndHighBitBytesStaysOnItsRow) {
    {
        ScopedWorkDir dir;
        q2::Recording recording;
        recording.block(levelStart("jungle\n by\tst\xE9n \\o/", "jungle1.bsp"));
        for (int n = 1; n <= 5; ++n) recording.block(frameBlock(n));
        recording.save("rec.dm2");
        const auto list = testing_support::runMapcarve({"-l", "rec.dm2"});
        const std::vector<Row> rows = quake2Rows(afterBanner(list.output));
        ASSERT_EQ(rows.size(), 2u) << list.output;
        EXPECT_EQ(rows[0].file, "jungle1.dm2");
        EXPECT_EQ(rows[0].title, "jungle\\n by\\tst\\xE9n \\\\o/");
        EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), 6 + 3) << list.output;
    }
    {
        ScopedWorkDir dir;
        q1::Level level;
        level.title = "\xC4\xE1rk\x8A by\tme\\";
        q1::buildRecording({level}).save("rec.dem");
        const auto list = testing_support::runMapcarve({"-l", "rec.dem"});
        const std::vector<QuakeRow> rows = quakeRows(afterBanner(list.output));
        ASSERT_EQ(rows.size(), 2u) << list.output;
        EXPECT_EQ(rows[0].file, "e1m1.dem");
        EXPECT_EQ(rows[0].title, "Dark\\n by\\tme\\\\");
        EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), 6 + 3) << list.output;
    }
}

// The player skin config strings name a Quake II level's players: the name before the first
// backslash, once each, in order of first appearance, for each level on its own.
TEST(LevelList, Quake2PlayersComeFromThePlayerSkins) {
    constexpr std::int16_t playerSkins = 1312;
    ScopedWorkDir dir;
    q2::Recording recording;
    recording.block(levelStart("duel", "q2dm1.bsp")
                        .configString(playerSkins, "Jal\\male/grunt")
                        .configString(playerSkins + 1, "Tim Ber\\female/athena")
                        .configString(playerSkins + 2, "")
                        .configString(playerSkins - 1, "item\\not a player")
                        .configString(playerSkins + 256, "general\\not a player"));
    for (int n = 1; n <= 5; ++n) {
        q2::Block block = frameBlock(n);
        if (n == 3) block.configString(playerSkins, "Jal\\male/grunt").configString(playerSkins + 255, "noskin");
        recording.block(block);
    }
    recording.block(levelStart("next", "q2dm2.bsp").configString(playerSkins + 4, "Tim Ber\\female/athena"));
    for (int n = 6; n <= 8; ++n) recording.block(frameBlock(n));
    recording.block(levelStart("empty", "q2dm3.bsp"));
    for (int n = 9; n <= 10; ++n) recording.block(frameBlock(n));
    recording.save("rec.dm2");
    const auto list = testing_support::runMapcarve({"-l", "rec.dm2"});
    const std::vector<Row> rows = quake2Rows(afterBanner(list.output));
    ASSERT_EQ(rows.size(), 4u) << list.output;
    EXPECT_EQ(rows[0].players, "Jal,Tim\\x20Ber,noskin");
    EXPECT_EQ(rows[0].title, "duel");
    EXPECT_EQ(rows[1].players, "Tim\\x20Ber");
    EXPECT_EQ(rows[2].players, "-");
    EXPECT_EQ(rows[3].players, "-");
}

// A row is never cut: ten hours and more of level time, and more players than fit a screen line.
TEST(LevelList, LongLevelsAndManyPlayersKeepTheirRowsWhole) {
    constexpr std::int16_t playerSkins = 1312;
    constexpr int players = 200;
    std::string expectedPlayers;
    for (int p = 0; p < players; ++p) {
        if (p > 0) expectedPlayers += ',';
        expectedPlayers += "player" + std::to_string(p);
    }
    ScopedWorkDir dir;

    q2::Recording quake2;
    q2::Block start = levelStart("long", "q2dm1.bsp");
    for (int p = 0; p < players; ++p)
        start.configString(static_cast<std::int16_t>(playerSkins + p), "player" + std::to_string(p) + "\\male/grunt");
    quake2.block(start);
    for (int n = 1; n <= 360010; ++n) quake2.block(frameBlock(n)); // ten hours and a second
    quake2.save("long.dm2");
    const std::vector<Row> rows = quake2Rows(afterBanner(testing_support::runMapcarve({"-l", "long.dm2"}).output));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].time, "10:00:01");
    EXPECT_EQ(rows[0].players, expectedPlayers);
    EXPECT_EQ(rows[1].time, "10:00:01");

    q1::Level level;
    level.blocks = 0;
    q1::Messages names;
    for (int p = 0; p < players; ++p) names.updateName(p % 16, "player" + std::to_string(p));
    q1::Recording quake;
    quake.level(level).block(q1::Messages().time(1)).block(names).block(q1::Messages().time(36002.5f));
    quake.save("long.dem");
    const std::vector<QuakeRow> quakeRowsRead =
        quakeRows(afterBanner(testing_support::runMapcarve({"-l", "long.dem"}).output));
    ASSERT_EQ(quakeRowsRead.size(), 2u);
    EXPECT_EQ(quakeRowsRead[0].time, "10:00:01");
    EXPECT_EQ(quakeRowsRead[0].players, expectedPlayers);
}

// A Quake level's time runs from its first svc_time to its last; its monsters and secrets are
// the counters as the level's last messages leave them (svc_killedmonster and svc_foundsecret
// add one, svc_updatestat sets a counter or a total), its players the names it sets.
TEST(LevelList, QuakeLevelsShowTheirTimeScoreAndPlayers) {
    q1::Level level;
    level.blocks = 0;
    q1::Recording recording;
    recording.level(level)
        .block(q1::Messages()
                   .time(10.5f)
                   .updateStat(q1::STAT_TOTALMONSTERS, 12)
                   .updateStat(q1::STAT_TOTALSECRETS, 3)
                   .updateName(0, "Ranger")
                   .updateName(1, ""))
        .block(q1::Messages().time(11).killedMonster().killedMonster().foundSecret().updateName(1, "\xC6iend"))
        .block(q1::Messages().time(40).killedMonster().updateStat(q1::STAT_MONSTERS, 5).killedMonster())
        .block(q1::Messages().time(3672).updateName(0, "Ranger").updateName(2, "Shub Niggurath"));
    // A second level starts afresh: its own time and counters, no players.
    q1::Level second;
    second.mapName = "e1m2";
    second.blocks = 0;
    recording.level(second).block(q1::Messages().time(2)).block(q1::Messages().time(3.5f).foundSecret());
    ScopedWorkDir dir;
    recording.save("rec.dem");
    const auto list = testing_support::runMapcarve({"-l", "rec.dem"});
    EXPECT_EQ(list.exitCode, 0);
    const std::vector<QuakeRow> rows = quakeRows(afterBanner(list.output));
    ASSERT_EQ(rows.size(), 3u) << list.output;
    EXPECT_EQ(rows[0].time, "1:01:01"); // 3661.5 seconds
    EXPECT_EQ(rows[0].monsters, "6/12");
    EXPECT_EQ(rows[0].secrets, "1/3");
    EXPECT_EQ(rows[0].players, "Ranger,Fiend,Shub\\x20Niggurath");
    EXPECT_EQ(rows[1].time, "0:00:01");
    EXPECT_EQ(rows[1].monsters, "0/0");
    EXPECT_EQ(rows[1].secrets, "1/0");
    EXPECT_EQ(rows[1].players, "-");
    EXPECT_EQ(rows[2].level, "total");
    EXPECT_EQ(rows[2].time, "1:01:03");
    // A run writes the same levels whole, though it reads only up to each level's first svc_time.
    const auto run = testing_support::runMapcarve({"rec.dem"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(readBytes("e1m1.dem"), recording.levelFile(0));
    EXPECT_EQ(readBytes("e1m2.dem"), recording.levelFile(1));
}

} // namespace

namespace {

// The first word of every row of a list, the total left out: the level numbers it shows.
std::vector<std::string> rowNumbers(const std::string &lines) {
    std::vector<std::string> numbers;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second;
        if (words >> first >> second && first != "total" && first != "level" &&
            std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
            numbers.push_back(first);
    }
    return numbers;
}

} // namespace

// With a clip or a level list, every level of a recording keeps its row, those written and those
// left out alike, the one that holds no frame among them; and the JSON list has as many levels.
TEST(LevelList, EveryLevelKeepsItsRowWithClipsAndLevelLists) {
    Recording quake2;
    quake2.block(levelStart("One", "base1.bsp"));
    for (int n = 1; n <= 30; ++n) quake2.block(frameBlock(n));
    quake2.block(levelStart("Loading", "base2.bsp")).block(Block().configString(40, "x")); // no frame
    quake2.block(levelStart("Three", "base3.bsp"));
    for (int n = 31; n <= 60; ++n) quake2.block(frameBlock(n));
    q1::Level loading;
    loading.title = "Loading";
    loading.mapName = "e1m2";
    loading.blocks = 0;
    const q1::Recording quake = q1::buildRecording({q1::Level{}, loading, q1::Level{}});
    const std::vector<std::string> everyLevel = {"1", "2", "3"};
    for (const std::vector<std::string> &options : std::vector<std::vector<std::string>>{
             {}, {"-c0.5-"}, {"-L1"}, {"-L3"}, {"-c0.5-", "-L2"}, {"-c99-"}, {"-c-0.2"}}) {
        for (const bool isQuake : {false, true}) {
            SCOPED_TRACE((isQuake ? "Quake " : "Quake II ") + (options.empty() ? "" : options[0]));
            ScopedWorkDir dir;
            const std::string name = isQuake ? "rec.dem" : "rec.dm2";
            if (isQuake)
                testing_support::writeBytes(name, quake.bytes());
            else
                quake2.save(name);
            std::vector<std::string> arguments = options;
            arguments.insert(arguments.begin(), "-l");
            arguments.push_back(name);
            const auto list = testing_support::runMapcarve(arguments);
            EXPECT_EQ(rowNumbers(afterBanner(list.output)), everyLevel) << list.output;
            arguments.insert(arguments.begin(), "--json");
            const auto json = testing_support::runMapcarve(arguments);
            const nlohmann::json object = nlohmann::json::parse(json.output);
            std::vector<std::string> listed;
            for (const auto &level : object["levels"]) listed.push_back(std::to_string(level["level"].get<int>()));
            EXPECT_EQ(listed, everyLevel) << json.output;
        }
    }
}
