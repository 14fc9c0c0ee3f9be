/*
 * Turns sizes, durations, scores, cells and lines into display text. Larger sizes, durations of a
 * few seconds and scores share one rounder, fixed, which works on decimal digits held as text
 * instead of on binary fractions. The text form of lineNumbers splits its input with splitLines
 * and passes the pieces to the list form.
 */
#include "vesk/app/common/display_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vesk::app::DisplayFormat {

namespace {

// Rounds the shortest decimal form of `value` (the one that reads back as the
// same double) to `decimals` places, halves away from zero. Rounding the
// exact binary value instead would print 1.25 KB as 1.2 and 9.95 s as 9.9.
std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";

    // The shortest scientific form of a double takes about two dozen characters at most, so 64 is
    // ample and ec is not consulted. The sign is dropped here and put back at the end.
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                   std::chars_format::scientific);
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // The exponent plus one is the number of digits before the decimal point. 1.25 gives digits
    // 125 and position 1; 0.05 is 5e-02, so position -1 and a fraction of "05"; 1500 is 1.5e+03,
    // so position 4 and two zeros appended.
    long pointPosition = std::strtol(std::string(scientific.substr(e + 1)).c_str(), nullptr, 10) + 1;

    std::string integerPart;
    std::string fraction;
    auto length = static_cast<long>(digits.size());
    if (pointPosition <= 0) {
        integerPart = "0";
        fraction = std::string(static_cast<std::size_t>(-pointPosition), '0') + digits;
    } else if (pointPosition >= length) {
        integerPart = digits + std::string(static_cast<std::size_t>(pointPosition - length), '0');
    } else {
        integerPart = digits.substr(0, static_cast<std::size_t>(pointPosition));
        fraction = digits.substr(static_cast<std::size_t>(pointPosition));
    }

    auto wanted = static_cast<std::size_t>(decimals);
    // The first digit to be dropped decides, so it must be read before resize cuts it off.
    bool roundUp = fraction.size() > wanted && fraction[wanted] >= '5';
    fraction.resize(wanted, '0');
    std::string number = integerPart + fraction;
    if (roundUp) {
        auto i = number.size();
        // Carries the increment leftwards through nines. 9.95 to one place starts as "99", turns
        // into "00" and gains a leading 1, giving "100".
        while (i > 0) {
            --i;
            if (number[i] == '9') {
                number[i] = '0';
            } else {
                ++number[i];
                break;
            }
            if (i == 0) number.insert(number.begin(), '1');
        }
    }
    std::string text = std::signbit(value) ? "-" : "";
    // The point is placed by counting from the right, so a digit gained by the carry lands in the
    // integer part: "100" becomes 10.0.
    text += number.substr(0, number.size() - wanted);
    if (wanted > 0) {
        text += '.';
        text += number.substr(number.size() - wanted);
    }
    return text;
}

}  // namespace

std::string bytes(std::int64_t size) {
    if (size < 0) return "unknown";
    if (size < 1024) return std::to_string(size) + " B";
    static constexpr std::array<const char*, 6> kUnits{"B", "KB", "MB", "GB", "TB", "PB"};
    auto value = static_cast<double>(size);
    std::size_t divisions = 0;
    // 1536 is divided once and prints as 1.5 KB. The limit of five keeps the index inside kUnits,
    // so the largest 64-bit size prints as 8192.0 PB.
    while (value >= 1024.0 && divisions < 5) {
        value /= 1024.0;
        ++divisions;
    }
    return fixed(value, 1) + " " + kUnits[divisions];
}

std::string csvCell(const std::optional<std::string>& value) {
    std::string cell = "\"";
    if (value) {
        for (char c : *value) {
            // An inner quote is doubled: say "hi" becomes "say ""hi""". Since the cell is always
            // quoted, commas and line breaks need no check, and an absent value looks the same as
            // an empty one.
            if (c == '"') cell += '"';
            cell += c;
        }
    }
    cell += '"';
    return cell;
}

std::string duration(std::int64_t milliseconds) {
    if (milliseconds < 1) milliseconds = 0;
    if (milliseconds < 1000) return std::to_string(milliseconds) + "ms";
    double seconds = static_cast<double>(milliseconds) / 1000.0;
    // Positive values only, so half away from zero is half up.
    std::int64_t s = std::llround(seconds);
    // The range is chosen after rounding, so 59600 ms counts as 60 seconds and prints as 1m 0s
    // instead of 60s.
    if (s < 60) {
        if (milliseconds >= 10000) return std::to_string(s) + "s";
        return fixed(seconds, 1) + "s";
    }
    if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
    // Leftover seconds are dropped, not rounded: 3725 seconds print as 1h 2m.
    return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t breakLength = 0;
        // Read as unsigned, since a signed char could never equal 0xC2 or 0xE2.
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == '\v' || c == '\f') {
            breakLength = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;  // U+0085
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;  // U+2028, U+2029
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    // The rest is added even when empty, so the result has at least one element: "a\n" gives "a"
    // and "".
    lines.emplace_back(text.substr(start));
    return lines;
}

std::string lineNumbers(const std::optional<std::string>& text, std::int32_t firstLineNumber) {
    // Without this return, empty text would become one empty line and print a lone number.
    if (!text || text->empty()) return "";
    auto pieces = splitLines(*text);
    std::vector<std::optional<std::string>> lines(pieces.begin(), pieces.end());
    return lineNumbers(lines, firstLineNumber);
}

std::string lineNumbers(const std::vector<std::optional<std::string>>& lines, std::int32_t firstLineNumber) {
    std::string text;
    // Counted in 64 bits so numbering near the top of the 32-bit range keeps climbing.
    std::int64_t number = firstLineNumber;
    for (std::size_t i = 0; i < lines.size(); ++i, ++number) {
        if (i > 0) text += '\n';
        text += std::to_string(number);
        text += ": ";
        text += lines[i] ? *lines[i] : std::string("null");
    }
    return text;
}

std::string score(double value) {
    std::string text = fixed(value, 4);
    // Only NaN and the infinities have no point here. In other values the point stops the
    // stripping, so 10.0000 becomes 10 and not 1.
    if (text.find('.') == std::string::npos) return text;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace vesk::app::DisplayFormat
