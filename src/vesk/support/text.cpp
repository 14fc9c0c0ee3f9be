/*
 * Works on UTF-8 text: classifies, trims, maps case, normalises to NFKC, escapes, and measures or
 * orders text in UTF-16 units. The measuring, comparing and converting functions step through
 * non-ASCII text with decodeAt(), so they share its treatment of ill-formed bytes. Case mapping
 * and normalisation answer ASCII early and otherwise go to UTF-16, through ICU and back in
 * transformUtf16(). No function here keeps state of its own between calls.
 */
#include "vesk/support/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::support {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;
    std::size_t length;  // bytes consumed, at least 1
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One code point at `pos`. Ill-formed input yields U+FFFD for each maximal
// subpart of a valid sequence (the practice Unicode recommends, and what Java
// and ICU decoders do), so every byte belongs to exactly one decoded unit and
// a non-continuation byte always starts one.
Decoded decodeAt(std::string_view text, std::size_t pos) {
    // `pos` must be below text.size(). For E2 82 AC, need is 2 and cp starts at 0x02; 82 makes it
    // 0x82 and AC makes it 0x20AC, the euro sign, with length 3.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;        // overlong
        else if (lead == 0xED) hi = 0x9F;   // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;        // overlong
        else if (lead == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        // Bytes 80..BF cannot lead, C0 and C1 could only begin overlong forms, and F5..FF would
        // pass U+10FFFF; such a byte is replaced alone.
        return {kReplacement, 1};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= text.size()) return {kReplacement, i};
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        // Only the second byte has a narrowed range. In ED A0 80 the A0 exceeds 9F, so ED is
        // consumed alone and the next two bytes each become their own U+FFFD.
        const bool ok = i == 1 ? (byte >= lo && byte <= hi) : isContinuation(byte);
        if (!ok) return {kReplacement, i};
        cp = (cp << 6) | (byte & 0x3F);
    }
    return {cp, need + 1};
}

std::size_t utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string toUtf16(std::string_view text) {
    // A UTF-8 text never has more UTF-16 units than bytes; writing into a
    // presized buffer keeps this loop free of capacity checks.
    std::u16string out(text.size(), u'\0');
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            out[n++] = byte;
            ++pos;
            continue;
        }
        const Decoded d = decodeAt(text, pos);
        pos += d.length;
        if (d.cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out[n++] = static_cast<char16_t>(0xD800 + ((d.cp - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((d.cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(d.cp);
        }
    }
    out.resize(n);
    return out;
}

std::string fromUtf16(const std::u16string& text) {
    // At most three bytes per unit: a surrogate pair gives four bytes for two units.
    std::string out(text.size() * 3, '\0');
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            out[n++] = static_cast<char>(cp);
            continue;
        }
        // Joins a pair only when a low surrogate follows: D83D DE00 gives 0x10000 + 0xF400 + 0x200
        // = U+1F600. The extra ++i skips the second half, which would otherwise be taken for a
        // lone surrogate.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // a lone surrogate
        }
        if (cp < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (cp >> 6));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (cp >> 12));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (cp >> 18));
            out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out.resize(n);
    return out;
}

// Runs an ICU UTF-16 transformation that reports the needed size on overflow.
template <class Fn>
std::string transformUtf16(std::string_view text, Fn fn, const char* what) {
    // Ill-formed bytes become U+FFFD here, so the result is valid UTF-8 even when the input was
    // not.
    const std::u16string source = toUtf16(text);
    std::u16string dest(source.size() + source.size() / 2 + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = fn(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                                  reinterpret_cast<const UChar*>(source.data()),
                                  static_cast<int32_t>(source.size()), &status);
        // On overflow ICU returns the full length needed, so the second attempt has exactly enough
        // room. The missing terminator is then only a warning, which U_FAILURE ignores.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            dest.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status)) throw IllegalState(std::string(what) + " failed: " + u_errorName(status));
        dest.resize(static_cast<std::size_t>(length));
        return fromUtf16(dest);
    }
    throw IllegalState(std::string(what) + " failed: buffer size changed");
}

std::string asciiCase(std::string_view text, bool lower) {
    std::string out(text);
    for (char& c : out) {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// UTF-16 code units sort supplementary characters (surrogates D800..DFFF)
// below U+E000..U+FFFF, unlike code point order.
char32_t utf16SortKey(char32_t cp) {
    // U+10000 maps to 0xD800 and U+10FFFF to 0x10D7FF, while U+E000 maps to 0x10E000 below, so the
    // ranges never overlap.
    if (cp >= 0x10000) return 0xD800 + (cp - 0x10000);  // keeps order among supplementaries
    if (cp >= 0xE000) return cp + 0x100000;             // above every supplementary key
    return cp;
}

}  // namespace

bool isWhitespace(char32_t cp) {
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    // These no-break spaces are in the space separator category yet must not count as white, so
    // they are turned away before the category test.
    if (cp == 0x00A0 || cp == 0x2007 || cp == 0x202F) return false;
    if (cp > 0x10FFFF) return false;
    const auto type = u_charType(static_cast<UChar32>(cp));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Empty text is blank. Ill-formed bytes decode to U+FFFD, which is not white, so they make the
// text non-blank.
bool isBlank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeAt(text, pos);
        if (!isWhitespace(d.cp)) return false;
        pos += d.length;
    }
    return true;
}

// An absent value counts as blank. The explicit view is needed to pick the other overload, since a
// string converts to both parameter types and the call would be ambiguous.
bool isBlank(const std::optional<std::string>& text) { return !text || isBlank(std::string_view(*text)); }

std::string strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decodeAt(text, begin);
        if (!isWhitespace(d.cp)) break;
        begin += d.length;
    }
    // Decoding runs forwards only, so the end is remembered rather than searched from the back:
    // for "  a b " begin is 2 and end moves to 3, then 5, giving "a b". Text that is all white
    // leaves begin equal to end and gives an empty string.
    std::size_t end = begin;  // end of the last non-white unit
    for (std::size_t pos = begin; pos < text.size();) {
        const Decoded d = decodeAt(text, pos);
        pos += d.length;
        if (!isWhitespace(d.cp)) end = pos;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string toLowerRoot(std::string_view text) {
    if (isAscii(text)) return asciiCase(text, true);
    return transformUtf16(
        text,
        [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
            return u_strToLower(dest, cap, src, len, "", status);
        },
        "Lower-case mapping");
}

// Upper-casing can lengthen text: sharp s becomes SS, so the result may need more room than the
// source.
std::string toUpperRoot(std::string_view text) {
    if (isAscii(text)) return asciiCase(text, false);
    return transformUtf16(
        text,
        [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
            return u_strToUpper(dest, cap, src, len, "", status);
        },
        "Upper-case mapping");
}

namespace {

const UNormalizer2* nfkcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status)) throw IllegalState(std::string("NFKC is unavailable: ") + u_errorName(status));
    return normalizer;
}

}  // namespace

bool isNfkc(std::string_view text) {
    if (isAscii(text)) return true;
    // Ill-formed input is reported as not normalised, so nfkc() goes on to the conversion, which
    // replaces the bad bytes.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) || !isValidUtf8(text)) {
        return false;
    }
    // Checked on the UTF-8 bytes: most text is already normalised, and this
    // spares it the round trip through UTF-16.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw IllegalState(std::string("NFKC is unavailable: ") + u_errorName(status));
    const bool normalized =
        normalizer->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
    return U_SUCCESS(status) && normalized;
}

std::string nfkc(std::string_view text) {
    // Text already normalised is returned byte for byte. Otherwise compatibility forms are folded:
    // the ligature U+FB01 becomes the two letters fi.
    if (isNfkc(text)) return std::string(text);
    const UNormalizer2* normalizer = nfkcInstance();
    return transformUtf16(
        text,
        [normalizer](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
            return unorm2_normalize(normalizer, src, len, dest, cap, st);
        },
        "NFKC normalisation");
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeAt(text, pos);
        out.push_back(d.cp);
        pos += d.length;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    // Checked first, because a surrogate would otherwise be written as three bytes that decodeAt()
    // rejects.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) appendUtf8(out, cp);
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[pos]);
        if (byte < 0x80) {
            ++pos;
            continue;
        }
        // The lead byte is tested as well as the length because a cut-off four-byte sequence, F0
        // 9F 98, also gives U+FFFD with length 3.
        const Decoded d = decodeAt(bytes, pos);
        // A well-formed sequence never decodes to U+FFFD except U+FFFD itself (3 bytes).
        if (d.cp == kReplacement && !(d.length == 3 && byte == 0xEF)) return false;
        pos += d.length;
    }
    return true;
}

namespace {

bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

void appendHexByte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

std::string escapeBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[pos]);
        if (byte < 0x80) {
            // Backslash is doubled so that the output stays unambiguous: a newline byte gives
            // \x0a, while the four literal characters \x0a give \\x0a.
            if (byte == '\\') out += "\\\\";
            else if (isControl(byte)) appendHexByte(out, byte);
            else out += static_cast<char>(byte);
            ++pos;
            continue;
        }
        const Decoded d = decodeAt(bytes, pos);
        // A genuine U+FFFD in the input is three bytes starting with EF and is kept; any other
        // replacement means bad bytes, which are shown in hex one by one.
        const bool wellFormed = d.cp != kReplacement || (d.length == 3 && byte == 0xEF);
        if (!wellFormed || isControl(d.cp)) {
            for (std::size_t i = 0; i < d.length; ++i) appendHexByte(out, static_cast<unsigned char>(bytes[pos + i]));
        } else {
            out.append(bytes.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    // Input before `copied` is already in `out`, as itself or as an escape. Untouched runs are
    // appended in one piece when an escape is met, and the last one after the loop.
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        std::size_t length = 1;
        std::string escape;
        if (byte < 0x80) {
            // Tab, line feed and carriage return stay, so the text keeps its layout. Backslash is
            // not doubled, so unlike with escapeBytes() an escape cannot be told from the same
            // characters in the input.
            if (isControl(byte) && byte != '\t' && byte != '\n' && byte != '\r') appendHexByte(escape, byte);
        } else if (byte == 0xC2 && pos + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[pos + 1]);
            length = 2;
            if (next >= 0x80 && next <= 0x9F) {
                static constexpr char kHex[] = "0123456789abcdef";
                escape = std::string("\\u00") + kHex[next >> 4] + kHex[next & 0x0F];
            }
        }
        if (!escape.empty()) {
            out.append(text.substr(copied, pos - copied));
            out += escape;
            copied = pos + length;
        }
        pos += length;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++units;
            ++pos;
            continue;
        }
        const Decoded d = decodeAt(text, pos);
        // A replaced ill-formed subpart counts as one unit, matching what toUtf16() writes for it.
        units += utf16Units(d.cp);
        pos += d.length;
    }
    return units;
}

// For the letter a, U+1F600 and the letter b, offset 1 gives byte 1, offset 2 falls inside the
// pair and also gives 1, and offset 3 gives 5. Offsets past the end give text.size().
std::size_t utf16OffsetToByteOffset(std::string_view text, std::size_t utf16Offset) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decodeAt(text, pos);
        const std::size_t next = units + utf16Units(d.cp);
        if (next > utf16Offset) break;  // an offset inside a surrogate pair rounds down
        units = next;
        pos += d.length;
    }
    return pos;
}

// For the letter a followed by U+1F600, byte 3 lies inside the four-byte sequence and gives 1,
// while byte 5 gives 3. Offsets past the end give the length of the whole text in units.
std::size_t byteOffsetToUtf16Offset(std::string_view text, std::size_t byteOffset) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decodeAt(text, pos);
        if (pos + d.length > byteOffset) break;  // an offset inside a sequence rounds down
        units += utf16Units(d.cp);
        pos += d.length;
    }
    return units;
}

int compareUtf16(std::string_view a, std::string_view b) {
    // Equal bytes decode equally, so start at the first differing byte, backed
    // up to the start of its decoded unit (a non-continuation byte).
    std::size_t start = 0;
    const std::size_t common = std::min(a.size(), b.size());
    while (start < common && a[start] == b[start]) ++start;
    if (start == a.size() && start == b.size()) return 0;
    // Bytes before `start` are equal in both texts, so the position found in `a` serves `b` too.
    // At least one step back is taken, since the difference may lie inside a sequence.
    while (start > 0) {
        --start;
        if (!isContinuation(static_cast<unsigned char>(a[start]))) break;
    }
    std::size_t pa = start, pb = start;
    while (pa < a.size() && pb < b.size()) {
        const Decoded da = decodeAt(a, pa);
        const Decoded db = decodeAt(b, pb);
        // Byte order would differ: U+FF5E (EF BD 9E) precedes U+1F600 (F0 9F 98 80) in bytes, but
        // its key 0x10FF5E exceeds 0x1CE00, so the result is 1.
        if (da.cp != db.cp) return utf16SortKey(da.cp) < utf16SortKey(db.cp) ? -1 : 1;
        pa += da.length;
        pb += db.length;
    }
    const bool aDone = pa >= a.size();
    const bool bDone = pb >= b.size();
    // Different bytes can still compare equal: FE and FF both decode to U+FFFD.
    if (aDone && bDone) return 0;
    return aDone ? -1 : 1;
}

std::string utf16Prefix(std::string_view text, std::size_t utf16Units) {
    // Never splits a surrogate pair: two units of the letter a followed by U+1F600 give just the
    // a.
    return std::string(text.substr(0, utf16OffsetToByteOffset(text, utf16Units)));
}

bool isLetterOrDecimalDigit(char32_t cp) { return isLetterOrDecimalDigitCategory(u_charType(static_cast<UChar32>(cp))); }

bool isLetterOrDecimalDigitCategory(std::int8_t category) {
    // Letter numbers such as U+2167 and other numbers such as U+00B2 fall to the default and are
    // left out.
    switch (category) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
            return true;
        default:
            return false;
    }
}

std::u16string toUtf16Units(std::string_view text) { return toUtf16(text); }

std::string fromUtf16Units(std::u16string_view units) { return fromUtf16(std::u16string(units)); }

}  // namespace vesk::support
