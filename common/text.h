// Byte and text helpers shared by both splitters: little-endian numbers as the demo formats
// store them, keyword comparisons that ignore the case of ASCII letters, and times as the lines
// tell them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A function kept out of line where the compiler would take it in: the rare path of a handler
// that runs for nearly every block, so that its common path saves no registers for calls it
// never makes.
#if defined(__GNUC__)
#define MAPCARVE_OUT_OF_LINE __attribute__((noinline))
#else
#define MAPCARVE_OUT_OF_LINE
#endif

inline std::uint16_t littleEndian16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t littleEndian32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The float whose bits the number holds, as std::bit_cast gives it (the page's older standard
// library has no std::bit_cast).
inline float floatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The bits of the float, the other way round.
inline std::uint32_t bitsOfFloat(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline void storeLittleEndian32(std::uint8_t *p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

// A to Z as a to z; no other character is folded.
constexpr unsigned char foldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// True when text begins with keyword, over exactly the keyword's length, ignoring the case of
// ASCII letters. A text shorter than the keyword never matches.
constexpr bool startsWithKeyword(std::string_view text, std::string_view keyword) {
    if (text.size() < keyword.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (foldCase(static_cast<unsigned char>(text[i])) != foldCase(static_cast<unsigned char>(keyword[i])))
            return false;
    return true;
}

inline bool startsWithKeyword(std::span<const std::uint8_t> text, std::string_view keyword) {
    return startsWithKeyword(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()), keyword);
}

// True when text ends with keyword, ignoring the case of ASCII letters: a name's ending.
constexpr bool endsWithKeyword(std::string_view text, std::string_view keyword) {
    return text.size() >= keyword.size() && startsWithKeyword(text.substr(text.size() - keyword.size()), keyword);
}

// The line that follows every line about a failed system call: "  Reason: " and the system's
// reason.
inline std::string reasonLine(int error) { return std::string("  Reason: ") + std::strerror(error) + "\n"; }

// Appends what vprintf would print for the format and its arguments, however long.
inline void appendFormatted(std::string &to, const char *format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return;
    const std::size_t start = to.size();
    to.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&to[start], static_cast<std::size_t>(length) + 1, format, arguments);
    to.resize(start + static_cast<std::size_t>(length));
}

// What printf would print for the format and its arguments, however long.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
formattedText(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text;
    appendFormatted(text, format, arguments);
    va_end(arguments);
    return text;
}

// A count with its noun, singular for one: "1 recording", "4 recordings".
inline std::string counted(long long count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Whole seconds as h:mm:ss, the hours as many digits as they take: "0:01:20".
inline std::string hoursMinutesSeconds(long long whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

// A time read from a recording, at least 0 and at most a billion seconds: a damaged recording's
// times may be anything.
inline double boundedSeconds(double seconds) {
    constexpr double longest = 1e9;
    return seconds >= 0 ? std::min(seconds, longest) : 0;
}

// A level time as "-c" takes it, h:mm:ss with hundredths: "0:01:20.50".
inline std::string clipTimeText(double seconds) {
    const auto hundredths = static_cast<long long>(std::llround(boundedSeconds(seconds) * 100));
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%02lld", hundredths % 100);
    return hoursMinutesSeconds(hundredths / 100) + fraction;
}
