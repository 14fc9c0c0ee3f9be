/*
 * Turns the value of a Range header and a file's size into the stretch of bytes to send.
 * answerRange() cuts the text at "=" and "-" and lets number() judge each side; a form it cannot
 * read, or a list of ranges, falls back to the default answer, which the server sends as the whole
 * file. Only a readable range that holds no byte of the file is unsatisfiable. Nothing is kept
 * between calls.
 */
#include "vesk/http/byte_range.hpp"

#include <charconv>

namespace vesk::http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Digits only; absent for anything else, an empty text or an overflow.
std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stores no value on overflow, so UINT64_MAX stands in: as a start it lies past the
    // file, as an end it is cut to the last byte.
    if (error == std::errc::result_out_of_range) {
        // Larger than any file: only its being large matters.
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        return UINT64_MAX;
    }
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Lowers only `a`, so `b` must be given in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

ByteRangeAnswer answerRange(std::optional<std::string_view> rangeHeader, std::uint64_t size) {
    const ByteRangeAnswer whole;
    if (!rangeHeader) return whole;
    std::string_view text = trim(*rangeHeader);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || !equalsIgnoringCase(trim(text.substr(0, equals)), "bytes")) return whole;
    std::string_view spec = trim(text.substr(equals + 1));
    // Several ranges would need a multipart answer; the whole file is a valid answer too.
    if (spec.find(',') != std::string_view::npos) return whole;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view firstText = trim(spec.substr(0, dash));
    std::string_view lastText = trim(spec.substr(dash + 1));

    ByteRangeAnswer partial;
    partial.kind = ByteRangeAnswer::Kind::Partial;
    if (firstText.empty()) {
        // The last n bytes.
        std::optional<std::uint64_t> suffix = number(lastText);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {ByteRangeAnswer::Kind::Unsatisfiable, 0, 0};
        // For 1000 bytes, "bytes=-200" gives first 800 and length 200; "bytes=-5000" is cut to all
        // 1000.
        partial.length = *suffix < size ? *suffix : size;
        partial.first = size - partial.length;
        return partial;
    }
    std::optional<std::uint64_t> first = number(firstText);
    if (!first) return whole;
    std::uint64_t last = UINT64_MAX;
    if (!lastText.empty()) {
        std::optional<std::uint64_t> given = number(lastText);
        if (!given || *given < *first) return whole;
        last = *given;
    }
    if (*first >= size) return {ByteRangeAnswer::Kind::Unsatisfiable, 0, 0};
    // With size 1000, "900-5000" ends at 999 and has length 100. The check above has ruled out
    // size 0, so size - 1 cannot wrap.
    if (last >= size) last = size - 1;
    partial.first = *first;
    partial.length = last - *first + 1;
    return partial;
}

}  // namespace vesk::http
