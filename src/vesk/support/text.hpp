// The one set of text helpers: the product's white-space set, blank and strip,
// locale-independent case mapping and NFKC (ICU), UTF-8 decoding and the
// UTF-16 code-unit view of UTF-8 strings (lengths, offsets, ordering).
// Stateless; safe on every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support {

// Line separator of the platform for text that results write.
inline constexpr std::string_view kLineSeparator = "\n";

// Tab, LF, VT, FF, CR, U+001C..U+001F and Unicode space/line/paragraph
// separators except the no-break spaces U+00A0, U+2007, U+202F.
bool isWhitespace(char32_t cp);

// Absent, empty or only white space.
bool isBlank(std::string_view text);
bool isBlank(const std::optional<std::string>& text);
inline bool isBlank(const std::string& text) { return isBlank(std::string_view(text)); }
inline bool isBlank(const char* text) { return text == nullptr || isBlank(std::string_view(text)); }

// Removes white space (isWhitespace) at both ends.
std::string strip(std::string_view text);

// A letter of any script (general categories Lu, Ll, Lt, Lm, Lo) or a decimal digit (Nd).
bool isLetterOrDecimalDigit(char32_t cp);
// The same test on a general category already looked up (ICU's u_charType value).
bool isLetterOrDecimalDigitCategory(std::int8_t category);

// Locale-independent (root) case mapping and NFKC normalisation.
std::string toLowerRoot(std::string_view text);
std::string toUpperRoot(std::string_view text);
std::string nfkc(std::string_view text);
// Whether `text` is well-formed UTF-8 already in NFKC form, so nfkc would return it unchanged.
bool isNfkc(std::string_view text);

// UTF-8 decoding: each maximal ill-formed subpart decodes as one U+FFFD (the
// Unicode practice Java and ICU follow): "\xE2\x82A" is U+FFFD, "A".
std::u32string decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t cp);
std::string encodeUtf8(std::u32string_view text);
bool isValidUtf8(std::string_view bytes);

// Bytes that may be anything (a file name, say) as readable text that names
// them exactly: a byte that is not part of well-formed UTF-8, a control
// character (C0, DEL, C1) and the backslash itself become "\xNN" or "\\".
std::string escapeBytes(std::string_view bytes);
// Text for a terminal: control characters other than tab, line feed and
// carriage return (C0, DEL and C1, which start escape sequences) become
// visible escapes ("\x1b", "\u009b"); everything else stays as it is.
std::string escapeControlCharacters(std::string_view text);

// UTF-16 view: length in code units, offset conversion (clamped to the text),
// and ordering by UTF-16 code units (what Java's String.compareTo gives).
std::size_t utf16Length(std::string_view text);
std::size_t utf16OffsetToByteOffset(std::string_view text, std::size_t utf16Offset);
std::size_t byteOffsetToUtf16Offset(std::string_view text, std::size_t byteOffset);
int compareUtf16(std::string_view a, std::string_view b);
// The first `utf16Units` code units of text (never splits a code point).
std::string utf16Prefix(std::string_view text, std::size_t utf16Units);
// The text as UTF-16 code units (ill-formed parts as U+FFFD), and back (a lone
// surrogate as U+FFFD), for work that must index text by code units.
std::u16string toUtf16Units(std::string_view text);
std::string fromUtf16Units(std::u16string_view units);

}  // namespace vesk::support
