// The messages that carry text: svc_print and svc_centerprint copied, svc_stufftext with its
// dropped "cmd" commands and blanked "precache" arguments, svc_configstring and the map name.
#include "quake2/text_messages.h"
#include "tests/quake2_walk_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace walk_support;
using q2::Block;
using q2::Bytes;

// Adds nothing to HandlerTest; it only gives these tests a suite name of their own.
class Quake2TextMessages : public HandlerTest {};

// Bytes put after the message under test. A handler that reads too few or too many bytes would
// leave the walk at the wrong place, and these would no longer come out unchanged.
const Bytes trailer = {0x01, 0x34, 0x12, 0x07};

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each text is tried twice: through the handler alone, which shows where reading stops, and
// through a full walk, which shows that the block goes out unchanged.
TEST_F(Quake2TextMessages, CopiedTextsTakeTheirTextAndZeroByte) {
    struct Case {
        std::string name;
        Bytes message;
        // Bytes the handler must consume: the command byte, any fixed fields, the text and its
        // zero byte. An empty svc_print takes 3 because of its level byte, an empty
        // svc_configstring 4 because of its two-byte index.
        std::size_t read;
    };
    // The svc_stufftext entries are near misses that must be copied: "cmd" later in the text or
    // after a blank, texts shorter than the keyword, and keywords with a wrong or missing last
    // letter.
    const std::vector<Case> cases = {
        {"empty svc_print", Block().print(2, "").data(), 3},
        {"empty svc_centerprint", Block().centerPrint("").data(), 2},
        {"empty svc_configstring", Block().configString(5, "").data(), 4},
        {"empty svc_stufftext", Block().stuffText("").data(), 2},
        {"svc_print", Block().print(3, "Player entered the game\n").data(), 3 + 24},
        {"svc_centerprint", Block().centerPrint("Go!").data(), 2 + 3},
        {"svc_configstring", Block().configString(-1, "models/a.md2").data(), 4 + 12},
        {"svc_stufftext", Block().stuffText("echo cmd\n").data(), 2 + 9},
        {"svc_stufftext cm", Block().stuffText("cm").data(), 2 + 2},
        {"svc_stufftext c", Block().stuffText("c").data(), 2 + 1},
        {"svc_stufftext leading blank", Block().stuffText(" cmd").data(), 2 + 4},
        {"svc_stufftext cmx", Block().stuffText("cmx").data(), 2 + 3},
        {"svc_stufftext precach", Block().stuffText("precach\n").data(), 2 + 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the expected count against the built message first, so that a miscounted case
        // stops here and isn't blamed on the handler.
        ASSERT_EQ(c.message.size(), c.read);
        const Bytes input = concat(c.message, trailer);
        auto state = stateFor(input);
        EXPECT_EQ(runHandler(*state), "");
        // The handler takes one message only, so the read index stops at the first trailer byte.
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(c.read));
        EXPECT_EQ(writtenData(*state), c.message);

        // The first run has moved the read and write positions, so the walk needs a fresh state.
        state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    }
}

// The match ignores case and looks at the first three characters only, so "Cmdlist" and
// "cmdprecache x" are dropped as well.
TEST_F(Quake2TextMessages, StuffTextBeginningWithCmdIsDropped) {
    for (const std::string text : {"cmd", "CMD", "cMd", "cmd say hello\n", "Cmdlist\n", "cmdprecache x\n", "cmd\x01"}) {
        SCOPED_TRACE(text);
        const Bytes message = Block().stuffText(text).data();
        // A byte ahead of the message shows that dropping removes just the message and keeps what
        // was already written.
        const Bytes input = concat(concat({6}, message), trailer);
        auto state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenData(*state), concat({6}, trailer));
        // n + 2 bytes (command byte, text, zero byte) come off the length field.
        EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(input.size() - (text.size() + 2)));
        // The length field doesn't count its own 4 bytes. For "cmd" the input is 1 + 5 + 4 = 10
        // bytes, 5 are dropped, the field says 5 and the write index is 9.
        EXPECT_EQ(state->out.lengthField(), state->out.writeIndex() - 4);

        state = stateFor(concat(message, trailer));
        runHandler(*state);
        EXPECT_EQ(state->in.readIndex(), static_cast<std::int32_t>(text.size() + 2));
        // Nothing but the 4-byte length field is left in the output, so the command byte is gone
        // too, while the input was still read past the zero byte.
        EXPECT_EQ(state->out.writeIndex(), 4);
    }
}

// For a text of n characters, positions 8 to n - 2 become blanks and the last character stays,
// whatever it is. "precache 1234\n" has n = 14, so positions 8 to 12 are blanked and the newline
// at 13 remains. With n of 9 or less the range is empty.
TEST_F(Quake2TextMessages, PrecacheArgumentIsBlankedUpToTheLastCharacter) {
    const auto blanks = [](std::size_t count) { return std::string(count, ' '); };
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"precache", "precache"},                           // n = 8
        {"precache\n", "precache\n"},                       // n = 9
        {"precache 5", "precache 5"},                       // n = 10: only the blank at position 8
        {"precache12", "precache 2"},                       // n = 10
        {"precache 1234\n", "precache" + blanks(5) + "\n"}, // n = 14
        {"PRECACHE 1234\n", "PRECACHE" + blanks(5) + "\n"}, // capitals
        {"PreCache 77\n", "PreCache" + blanks(3) + "\n"},
        // The keyword need not be a whole word.
        {"precaches 1 2 3 4\n", "precache" + blanks(9) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes message = Block().stuffText(c.text).data();
        const Bytes input = concat(message, trailer);
        const auto state = stateFor(input);
        EXPECT_EQ(walk(*state), "");
        EXPECT_EQ(writtenData(*state), concat(Block().stuffText(c.written).data(), trailer));
        // Blanking overwrites characters in place, so the length stays that of the input, unlike
        // with a dropped "cmd".
        EXPECT_EQ(state->out.lengthField(), static_cast<std::int32_t>(input.size()));
        EXPECT_EQ(inputData(*state), input) << "only the output block's copy is blanked";
    }
}

// The prefix "maps/" is matched without regard to case, but the name after it keeps its own. The
// slash must be a forward one and the prefix must open the text.
TEST_F(Quake2TextMessages, MapNameComesFromMapsConfigStringsOnceCaptureIsOn) {
    struct Case {
        std::string text;
        std::string mapName; // the name taken, or "old" when the text gives none
    };
    const std::vector<Case> cases = {
        {"maps/base1.bsp", "base1.bsp"},
        {"MAPS/Base2.BSP", "Base2.BSP"},
        {"Maps/q2dm1", "q2dm1"},
        {"maps/", ""},
        {"maps/../up/x.bsp", "../up/x.bsp"}, // made harmless where the file is named, not here
        {"maps", "old"},
        {"map", "old"},
        {"maps\\base1.bsp", "old"},
        {"models/maps/x", "old"},
        {"", "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes input = concat(Block().configString(33, c.text).data(), trailer);
        const auto state = stateFor(input);
        state->captureMapName = true;
        // A marker that no case yields as a name, so "maps/", which sets an empty name and still
        // prints its line, can be told from a text that sets nothing.
        state->mapName = "old";
        const std::string printed = walk(*state);
        EXPECT_EQ(state->mapName, c.mapName);
        EXPECT_EQ(printed, c.mapName == "old" ? "" : "    Demo mapname: " + c.mapName + "\n");
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
    }
}

// A new state starts with capture off, so the config string is copied but neither stored nor
// printed.
TEST_F(Quake2TextMessages, MapNameIsNotTakenBeforeTheFirstServerData) {
    const Bytes input = Block().mapConfigString("base1.bsp").data();
    const auto state = stateFor(input);
    state->mapName = "old";
    EXPECT_EQ(walk(*state), "");
    EXPECT_EQ(state->mapName, "old");
    EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input));
}

TEST_F(Quake2TextMessages, ServerDataSwitchesMapNameCaptureOn) {
    Block block;
    block.mapConfigString("early.bsp").serverData("The Outer Base").mapConfigString("base1.bsp");
    const auto state = stateFor(block.data());
    const std::string printed = walk(*state);
    EXPECT_EQ(state->mapName, "base1.bsp");
    // The two counts together prove that the only name line is the one for base1.bsp, so early.bsp
    // was passed over, whatever else the walk prints.
    EXPECT_EQ(countOf(printed, "Demo mapname:"), 1u);
    EXPECT_EQ(countOf(printed, "    Demo mapname: base1.bsp\n"), 1u);
}

// Capture stays on after a name is taken, so the last one wins. The svc_print text shows that
// "maps/" counts only in a config string.
TEST_F(Quake2TextMessages, EveryMapsConfigStringReplacesTheMapName) {
    Block block;
    block.mapConfigString("base1.bsp").print(1, "maps/not.bsp").configString(0, "x").mapConfigString("base2.bsp");
    const auto state = stateFor(block.data());
    state->captureMapName = true;
    EXPECT_EQ(walk(*state), "    Demo mapname: base1.bsp\n    Demo mapname: base2.bsp\n");
    EXPECT_EQ(state->mapName, "base2.bsp");
    EXPECT_TRUE(state->captureMapName);
}

TEST_F(Quake2TextMessages, LongMapNamesAreCutTo51Characters) {
    const std::string name51 = std::string(47, 'a') + ".bsp";
    ASSERT_EQ(name51.size(), 51u);
    // Lengths 51, 52 and 300: the longest name kept whole, one that loses just its final "x", and
    // one far over the limit.
    for (const std::string &name : {name51, name51 + "x", std::string(300, 'm')}) {
        SCOPED_TRACE(name.size());
        const Bytes input = Block().mapConfigString(name).data();
        const auto state = stateFor(input);
        state->captureMapName = true;
        const std::string cut = name.substr(0, 51);
        EXPECT_EQ(walk(*state), "    Demo mapname: " + cut + "\n");
        EXPECT_EQ(state->mapName, cut);
        EXPECT_EQ(writtenBlock(*state), q2::demoBlock(input)) << "the config string itself goes out whole";
    }
}

TEST_F(Quake2TextMessages, TextsCutShortAreKeptAsTheyStand) {
    struct Cut {
        std::string name;
        Bytes message;
    };
    // The three svc_stufftext entries cover its separate paths: dropped, blanked and plainly
    // copied.
    const std::vector<Cut> cuts = {
        {"svc_print", Block().print(2, "hello\n").data()},
        {"svc_centerprint", Block().centerPrint("centre").data()},
        {"svc_stufftext", Block().stuffText("cmd say hi\n").data()},
        {"svc_stufftext", Block().stuffText("precache 1234\n").data()},
        {"svc_stufftext", Block().stuffText("echo\n").data()},
        {"svc_configstring", Block().mapConfigString("base1.bsp").data()},
    };
    const Bytes shortened = Block().stuffText("cmd x").data();
    for (const Cut &cut : cuts) {
        expectCleanCuts({}, {}, cut.message, cut.name);
        expectCleanCuts(shortened, {}, cut.message, cut.name);
    }
}

TEST_F(Quake2TextMessages, MapsConfigStringCutShortGivesNoMapName) {
    const Bytes whole = Block().mapConfigString("base1.bsp").data();
    // All of the name is there and only its end mark is missing, yet the name must not be taken:
    // the walk prints the damage line alone and mapName keeps its old value.
    const auto state = stateFor(Bytes(whole.begin(), whole.end() - 1)); // without its zero byte
    state->captureMapName = true;
    state->mapName = "old";
    EXPECT_EQ(walk(*state), damagedLine("svc_configstring"));
    EXPECT_EQ(state->mapName, "old");
}

} // namespace
