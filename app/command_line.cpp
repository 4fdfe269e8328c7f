// Options, banner, usage text and the dispatch to the Quake splitter or the Quake II rewriter.
#include "app/command_line.h"

#include "batch/batch_run.h"
#include "common/level_file.h"
#include "common/platform.h"
#include "common/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

void printBanner() {
    std::printf("Mapcarve Version %s\n\n", versionText);
    std::printf("Written by the Mapcarve developers.\n");
    std::printf("For updates and information, see:\n");
    std::printf("https://mapcarve.example.org/\n\n");
}

void printUsage() {
    printBanner();
    std::printf("Usage:  MAPCARVE [options] <filename>\n");
    std::printf("\n");
    std::printf("Splits Quake 1 or 2 demo files into individual level demos.\n");
    std::printf("Also adds extra effects to the output demo.\n");
    std::printf("Output files are named the same as the map file.\n");
    std::printf("\nOptions:\n");
    std::printf("  -t turn on level time in bottom right corner\n");
    std::printf("  -s<n> turn on slow motion where n is the number of times to\n");
    std::printf("    duplicate each frame.\n");
    std::printf("  -o<folder> write the level demos into that folder (also -o <folder>)\n");
    std::printf("  -l list the levels and what would be written, write nothing\n");
    std::printf("  --json with -l, the list as JSON, one line per recording\n");
    std::printf("  -L<list> write only these levels: -L3, -L2,5, -L2-4, -L3-\n");
    std::printf("  -c<from>-<to> write only that stretch of level time: -c1:20-2:05, -c1:20-\n");
    std::printf("  -j<n> split up to n recordings at once (default: one per processor)\n");
    std::printf("  -p write each recording's levels into a folder of its own\n");
    std::printf("  -q print only what went wrong and the summary\n");
    std::printf("  Several files, folders (their .dem, .dm2 and .gz recordings) and - (standard\n");
    std::printf("  input) may be given; -- ends the options.\n");
    std::printf("  --help, --version\n");
}

void printHelp() {
    printUsage();
    std::printf("\nTimes of -c: seconds (75, 75.5), m:ss (1:15) or h:mm:ss (0:01:15), fractions allowed;\n");
    std::printf("  either end may be left out: -c1:20-2:05, -c1:20-, -c-2:05.\n");
    std::printf("\nExit codes:\n");
    std::printf("  0  every level written (or the help or version shown)\n");
    std::printf("  1  an input could not be opened, or an argument or the output folder was refused\n");
    std::printf("  2  a level's file could not be written, or the output folder takes no file\n");
    std::printf("  3  nothing to split: no level, an empty recording, or a protocol not supported\n");
    std::printf("  4  not a Quake or a Quake II recording\n");
    std::printf("  5  split, but the recording's bytes were damaged\n");
    std::printf("  128+n  interrupted by signal n (130 for Ctrl+C)\n");
    std::printf("\nExamples:\n");
    std::printf("  mapcarve -t run.dm2                 split, with the level clock\n");
    std::printf("  mapcarve -l --json archive/         list every recording in a folder, as JSON\n");
    std::printf("  mapcarve -q -p -olevels archive/    split a folder, each recording's levels apart\n");
}

bool readClipTime(std::string_view text, double &seconds) {
    // The parts between ':' are whole numbers, the last may have a fraction.
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (parts.size() > 3) return false;
    double total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const bool last = i + 1 == parts.size();
        const std::size_t dot = last ? part.find('.') : std::string_view::npos;
        const std::string_view whole = part.substr(0, dot);
        if (whole.empty() || whole.size() > 9) return false;
        for (const char c : whole)
            if (c < '0' || c > '9') return false;
        double value = 0;
        for (const char c : whole) value = value * 10 + (c - '0');
        // After the first part, minutes and seconds are two digits below 60.
        if (i > 0 && (whole.size() != 2 || value >= 60)) return false;
        if (dot != std::string_view::npos) {
            const std::string_view fraction = part.substr(dot + 1);
            if (fraction.empty() || fraction.size() > 9) return false;
            double scale = 0.1;
            for (const char c : fraction) {
                if (c < '0' || c > '9') return false;
                value += (c - '0') * scale;
                scale /= 10;
            }
        }
        total = total * 60 + value;
    }
    seconds = total;
    return true;
}

int readClipRange(const char *text, double &from, double &to) {
    const std::string_view range(text);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos || range.find('-', dash + 1) != std::string_view::npos) return 1;
    const std::string_view start = range.substr(0, dash), end = range.substr(dash + 1);
    from = 0;
    to = -1;
    if (!start.empty() && !readClipTime(start, from)) return 1;
    if (!end.empty() && !readClipTime(end, to)) return 1;
    if (!end.empty() && to < from) return 2;
    return 0;
}

bool readLevelList(const char *text, std::vector<std::pair<int, int>> &levels) {
    levels.clear();
    // A level number: digits alone, from 1 on.
    const auto number = [](const char *&at, int &value) {
        if (*at < '0' || *at > '9') return false;
        long long read = 0;
        for (; *at >= '0' && *at <= '9'; ++at)
            if (read <= 1000000000) read = read * 10 + (*at - '0');
        if (read < 1 || read > 1000000000) return false;
        value = static_cast<int>(read);
        return true;
    };
    const char *at = text;
    for (;;) {
        int from = 0;
        int to = 0;
        if (!number(at, from)) return false;
        to = from;
        if (*at == '-') {
            ++at;
            to = 0; // "3-": to the last
            if (*at != ',' && *at != '\0' && (!number(at, to) || to < from)) return false;
        }
        levels.emplace_back(from, to);
        if (*at == '\0') return true;
        if (*at++ != ',') return false;
    }
}

std::int32_t readRepeatCount(const char *text) {
    const auto isSpace = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (isSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Accumulate in 64 bits and stop growing once past the 32-bit range, so any run of digits
    // saturates instead of overflowing.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value <= limit) value = value * 10 + (*text - '0');
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

namespace {

// An argument beginning with '/' is a file name when it names something that is there
// ("/demos", "/tmp") or holds a second '/' (a path from the root, "/tmp/x.dm2", "//x.dem"); any
// other ("/t", "/s2") is the option it spells. "-" alone is standard input, not an option.
bool isOption(const char *argument) {
    if (argument[0] == '-') return argument[1] != '\0';
    if (argument[0] != '/' || std::strchr(argument + 1, '/') != nullptr) return false;
    std::error_code error;
    return !std::filesystem::exists(argument, error);
}

// The command line as far as it has been read.
struct ArgumentParse {
    CommandLine commandLine;
    bool optionsEnded = false;  // after "--" every argument is a file name
    bool standardInput = false; // "-" has been named
};

// Help and version are asked for by the first of them given.
void askFor(ArgumentParse &parse, Request request) {
    if (parse.commandLine.request == Request::split) parse.commandLine.request = request;
}

// The first refused argument is the one told.
void refuse(ArgumentParse &parse, Refusal refusal, std::string argument) {
    if (parse.commandLine.refusal != Refusal::none) return;
    parse.commandLine.refusal = refusal;
    parse.commandLine.refusedArgument = std::move(argument);
}

// The long options, by their whole text; any other argument beginning with "--" is refused.
struct LongOption {
    std::string_view name;
    void (*take)(ArgumentParse &parse);
};
constexpr LongOption longOptions[] = {
    {"--help", [](ArgumentParse &parse) { askFor(parse, Request::help); }},
    {"--version", [](ArgumentParse &parse) { askFor(parse, Request::version); }},
    {"--json",
     [](ArgumentParse &parse) {
         parse.commandLine.settings.json = true;
         parse.commandLine.settings.listOnly = true;
     }},
    {"--", [](ArgumentParse &parse) { parse.optionsEnded = true; }},
};

void takeLongOption(ArgumentParse &parse, const char *argument) {
    for (const LongOption &option : longOptions) {
        if (option.name == argument) {
            option.take(parse);
            return;
        }
    }
    refuse(parse, Refusal::unknownOption, argument);
}

// "-s<n>": a whole number, read like strtol (white space, a sign, digits) and nothing after it.
void takeRepeats(ArgumentParse &parse, const std::string &spelled, const char *value) {
    const char *digits = value;
    while (*digits == ' ' || (*digits >= 0x09 && *digits <= 0x0D)) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    const bool number = *digits >= '0' && *digits <= '9' && std::strspn(digits, "0123456789") == std::strlen(digits);
    if (!number) {
        refuse(parse, Refusal::badRepeatCount, spelled);
        return;
    }
    Settings &settings = parse.commandLine.settings;
    settings.slowMotionRepeats = readRepeatCount(value);
    // A typo such as -s99999999999 would write every frame billions of times over.
    if (settings.slowMotionRepeats > maxSlowMotionRepeats) refuse(parse, Refusal::slowMotionTooSlow, spelled);
}

// "-j<n>": a count of recordings at once, at least 1.
void takeJobs(ArgumentParse &parse, const std::string &spelled, const char *value) {
    char *end = nullptr;
    const long jobs = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || jobs < 1)
        refuse(parse, Refusal::badJobCount, spelled);
    else
        parse.commandLine.settings.jobs = static_cast<int>(std::min<long>(jobs, maxJobs));
}

void takeClipRange(ArgumentParse &parse, const std::string &spelled, const char *value) {
    Settings &settings = parse.commandLine.settings;
    switch (readClipRange(value, settings.clipFrom, settings.clipTo)) {
    case 0:
        settings.clipping = true;
        break;
    case 1:
        refuse(parse, Refusal::badClipRange, spelled);
        break;
    default:
        refuse(parse, Refusal::clipEndsTooSoon, spelled);
        break;
    }
}

void takeLevelList(ArgumentParse &parse, const std::string &spelled, const char *value) {
    Settings &settings = parse.commandLine.settings;
    if (!readLevelList(value, settings.levelsWanted)) refuse(parse, Refusal::badLevelList, spelled);
    settings.levelList = spelled.substr(0, 2) + value;
}

// The option letters. One that takes no value may stand with others in one argument ("-qt");
// one that takes a value takes the rest of its argument ("-s3"), or the next argument when
// nothing follows the letter ("-s 3").
struct ShortOption {
    char letter;
    void (*take)(ArgumentParse &parse);                                                     // no value
    void (*takeValue)(ArgumentParse &parse, const std::string &spelled, const char *value); // a value
};
constexpr ShortOption shortOptions[] = {
    {'h', [](ArgumentParse &parse) { askFor(parse, Request::help); }, nullptr},
    {'?', [](ArgumentParse &parse) { askFor(parse, Request::help); }, nullptr},
    {'t', [](ArgumentParse &parse) { parse.commandLine.settings.levelClockEnabled = 1; }, nullptr},
    {'l', [](ArgumentParse &parse) { parse.commandLine.settings.listOnly = true; }, nullptr},
    {'p', [](ArgumentParse &parse) { parse.commandLine.settings.folderPerRecording = true; }, nullptr},
    {'q', [](ArgumentParse &parse) { parse.commandLine.settings.quiet = true; }, nullptr},
    {'s', nullptr, takeRepeats},
    {'o', nullptr,
     [](ArgumentParse &parse, const std::string &, const char *value) {
         parse.commandLine.settings.outputFolder = value;
     }},
    {'j', nullptr, takeJobs},
    {'c', nullptr, takeClipRange},
    {'L', nullptr, takeLevelList},
};

const ShortOption *findShortOption(char letter) {
    for (const ShortOption &option : shortOptions)
        if (option.letter == letter) return &option;
    return nullptr;
}

// The letters of the option argument argv[i], and the value of the last one in the next argument
// when it takes one and nothing follows it (i then stands on that argument). Options are
// case-sensitive: a letter the table lacks is refused.
void takeShortOptions(ArgumentParse &parse, int &i, int argc, const char *const *argv) {
    const char *argument = argv[i];
    for (const char *at = argument + 1; *at != '\0'; ++at) {
        const std::string option{argument[0], *at}; // "-s", or "/s"
        const ShortOption *known = findShortOption(*at);
        if (known == nullptr) {
            refuse(parse, Refusal::unknownOption, option);
            return;
        }
        if (known->take != nullptr) {
            known->take(parse);
            continue;
        }
        // The option is told as it was given: "-s500", or "-s 500".
        if (at[1] != '\0') {
            known->takeValue(parse, option + (at + 1), at + 1);
            return;
        }
        if (i + 1 >= argc) {
            refuse(parse, *at == 'j' ? Refusal::badJobCount : Refusal::missingValue, option);
            return;
        }
        const char *value = argv[++i]; // whatever comes next, as GNU tools read it
        known->takeValue(parse, option + " " + value, value);
        return;
    }
}

void takeFileName(ArgumentParse &parse, const char *argument) {
    // Two readers of one pipe would each see part of it, and both damage.
    if (std::strcmp(argument, "-") == 0) {
        if (parse.standardInput) refuse(parse, Refusal::standardInputTwice, argument);
        parse.standardInput = true;
    }
    parse.commandLine.settings.inputs.emplace_back(argument);
}

} // namespace

CommandLine parseArguments(int argc, const char *const *argv) {
    ArgumentParse parse;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (parse.optionsEnded || !isOption(argument))
            takeFileName(parse, argument);
        else if (argument[0] == '-' && argument[1] == '-')
            takeLongOption(parse, argument);
        else
            takeShortOptions(parse, i, argc, argv);
    }
    // The JSON list of nothing would be no line at all, which a script cannot tell from a crash.
    if (parse.commandLine.settings.json && parse.commandLine.settings.inputs.empty())
        refuse(parse, Refusal::jsonWithoutInput, "--json");
    if (parse.commandLine.request == Request::split && parse.commandLine.refusal != Refusal::none)
        parse.commandLine.request = Request::refused;
    return parse.commandLine;
}

namespace {

// The error number that keeps the output folder from being found, or 0 when something is there.
int outputFolderError(const std::string &folder) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (std::filesystem::exists(status)) return 0;
    // The system's own reason where it gave one (a missing part of the path, no access).
    const std::error_condition condition = error.default_error_condition();
    if (error && condition.category() == std::generic_category()) return condition.value();
    return ENOENT;
}

// The error number that keeps level files out of the folder that is there: not a folder, or
// one the user may not write.
int folderUnwritable(const std::string &folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return ENOTDIR;
    return folderWriteError(folder.c_str());
}

// With "--json", standard output holds the JSON lines alone: every other line goes to standard
// error.
std::FILE *linesOut(const Settings &settings) { return settings.json ? stderr : stdout; }

} // namespace

std::string refusalLine(const CommandLine &commandLine) {
    const char *argument = commandLine.refusedArgument.c_str();
    switch (commandLine.refusal) {
    case Refusal::none:
        return "";
    case Refusal::unknownOption:
        return formattedText("Unknown option %s; see --help.\n", argument);
    case Refusal::missingValue: {
        // What each option takes, as its help names it.
        const char letter = commandLine.refusedArgument.back();
        const char *what = letter == 'o'   ? "a folder"
                           : letter == 's' ? "a number"
                           : letter == 'L' ? "a level list"
                                           : "a range of times";
        const char *form = letter == 'o'   ? "<folder>"
                           : letter == 's' ? "<n>"
                           : letter == 'L' ? "<list>"
                                           : "<from>-<to>";
        return formattedText("Option %s needs %s after it: %s%s or %s %s.\n", argument, what, argument, form, argument,
                             form);
    }
    case Refusal::badRepeatCount:
        return formattedText("Slow motion %s is not a number of repeats: give it as -s2 or -s 2 (at most -s%d).\n",
                             argument, static_cast<int>(maxSlowMotionRepeats));
    case Refusal::badJobCount:
        return "Option -j takes a number of recordings to split at once, 1 or more: -j4 or -j 4.\n";
    case Refusal::badClipRange:
        return formattedText("Clip range %s is not one: give times as s, m:ss or h:mm:ss, either end may be left "
                             "out (-c1:20-2:05, -c1:20-, -c-2:05).\n",
                             argument);
    case Refusal::clipEndsTooSoon:
        return formattedText("Clip range %s ends before it begins.\n", argument);
    case Refusal::badLevelList:
        return formattedText("Level list %s is not one: give levels as -L3, -L2,5, -L2-4 or -L3- (counting from 1).\n",
                             argument);
    case Refusal::slowMotionTooSlow:
        return formattedText("Slow motion %s is too slow: at most -s%d.\n", argument,
                             static_cast<int>(maxSlowMotionRepeats));
    case Refusal::standardInputTwice:
        return "Standard input (-) may be named only once: it can be read once.\n";
    case Refusal::jsonWithoutInput:
        return "Option --json lists recordings: give one or more (mapcarve --json <input>...).\n";
    }
    return "";
}

int runMapcarve(int argc, const char *const *argv) {
    if (argc <= 1) {
        printUsage();
        return exitSuccess;
    }
    const CommandLine commandLine = parseArguments(argc, argv);
    if (commandLine.request == Request::help) {
        printHelp();
        return exitSuccess;
    }
    if (commandLine.request == Request::version) {
        std::printf("Mapcarve Version %s\n", versionText);
        return exitSuccess;
    }
    // The JSON list is nothing but its lines, so that a script reads it whole.
    // Quiet, a run prints only what went wrong, and no banner.
    if (!commandLine.settings.json && !commandLine.settings.quiet) printBanner();
    // An argument refused is told before anything is opened, so that nothing is read or written.
    if (commandLine.refusal != Refusal::none) {
        std::fputs(refusalLine(commandLine).c_str(), linesOut(commandLine.settings));
        return exitRefusedArgument;
    }
    const Settings &settings = commandLine.settings;

    // Looked at before any input is opened, so that a wrong folder ends the run with nothing
    // read (opening a FIFO would already wait for its writer), and a folder that takes no file is
    // told once rather than at every level. A list, which writes nothing, says what a run would.
    if (!settings.outputFolder.empty()) {
        if (const int error = outputFolderError(settings.outputFolder); error != 0) {
            std::fprintf(linesOut(settings), "Output folder %s does not exist.\n%s", settings.outputFolder.c_str(),
                         reasonLine(error).c_str());
            return exitCannotOpen;
        }
    }
    if (const int error = folderUnwritable(settings.outputFolder.empty() ? "." : settings.outputFolder); error != 0) {
        std::fputs(unwritableFolderLines(settings.outputFolder, error).c_str(), linesOut(settings));
        return exitLevelNotWritten;
    }
    return splitRecordings(settings);
}
