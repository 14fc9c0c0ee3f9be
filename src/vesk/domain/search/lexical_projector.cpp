#include "vesk/domain/search/lexical_projector.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "vesk/support/text.hpp"

namespace vesk::domain::LexicalProjector {

namespace {

// The tokenizer sees every character of every indexed body, so it works on the
// bytes of the normalised text: ASCII is classified from a table, and words and
// CJK runs are byte ranges of the text (each is a contiguous stretch of it),
// appended to the output without intermediate strings.

enum class CharClass : unsigned char { CJK, COMBINING, WORD, SEPARATOR };

// The prolonged sound mark belongs to the Common script but lives inside
// Katakana words, so it must not cut a run.
constexpr char32_t kProlongedSoundMark = 0x30FC;
// Nothing below the Hangul Jamo block is Han, Hiragana, Katakana or Hangul.
constexpr char32_t kFirstCjkScriptCharacter = 0x1100;

bool isCjkRunCharacter(char32_t cp) {
    if (cp < kFirstCjkScriptCharacter) return false;
    if (cp == kProlongedSoundMark) return true;
    // Blocks whose every character is a run character skip the script lookup.
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x3041 && cp <= 0x3096) ||
        (cp >= 0x30A1 && cp <= 0x30FA)) {
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
    if (U_FAILURE(status)) return false;
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           script == USCRIPT_HANGUL;
}

bool isCombiningType(std::int8_t type) {
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

CharClass classifyNonAscii(char32_t cp) {
    if (isCjkRunCharacter(cp)) return CharClass::CJK;
    const std::int8_t type = u_charType(static_cast<UChar32>(cp));
    if (isCombiningType(type)) return CharClass::COMBINING;
    if (support::isLetterOrDecimalDigitCategory(type)) return CharClass::WORD;
    return CharClass::SEPARATOR;
}

constexpr bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr char asciiLower(unsigned char c) { return static_cast<char>(isAsciiUpper(c) ? c - 'A' + 'a' : c); }

// Below U+0080 only letters and digits are word characters; nothing is CJK or combining.
constexpr std::array<CharClass, 128> kAsciiClasses = [] {
    std::array<CharClass, 128> classes{};
    for (unsigned c = 0; c < 128; ++c) {
        const auto b = static_cast<unsigned char>(c);
        classes[c] = isAsciiDigit(b) || isAsciiUpper(b) || isAsciiLower(b) ? CharClass::WORD : CharClass::SEPARATOR;
    }
    return classes;
}();

// Decodes the code point at `pos` of text that is known to be valid UTF-8.
char32_t decodeValid(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    auto continuation = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F);
    };
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return (static_cast<char32_t>(lead & 0x1F) << 6) | continuation(1);
    }
    if (lead < 0xF0) {
        length = 3;
        return (static_cast<char32_t>(lead & 0x0F) << 12) | (continuation(1) << 6) | continuation(2);
    }
    length = 4;
    return (static_cast<char32_t>(lead & 0x07) << 18) | (continuation(1) << 12) | (continuation(2) << 6) |
           continuation(3);
}

// The NFKC form of the value, or the value itself when it is already in that
// form (the usual case). The result is always valid UTF-8: ill-formed input
// goes through the full normalisation, which replaces what cannot be decoded.
std::string_view normalized(std::string_view value, std::string& storage) {
    if (support::isNfkc(value)) return value;
    storage = support::nfkc(value);
    return storage;
}

// Appends the root lower-case mapping of one piece of a word. Characters that
// do not change when lower-cased are copied; a piece holding any other
// non-ASCII character goes through the full (context-aware) mapping.
void appendLowerCase(std::string& out, std::string_view piece, bool ascii) {
    if (!ascii) {
        for (std::size_t pos = 0; pos < piece.size();) {
            std::size_t length = 0;
            const char32_t cp = decodeValid(piece, pos, length);
            if (cp >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CHANGES_WHEN_LOWERCASED)) {
                out += support::toLowerRoot(piece);
                return;
            }
            pos += length;
        }
    }
    for (char c : piece) out.push_back(asciiLower(static_cast<unsigned char>(c)));
}

// Where tokens go: the blank-separated projection, or a list of strings.
struct ProjectionSink {
    std::string& out;
    std::string& next() {
        if (!out.empty()) out.push_back(' ');
        return out;
    }
};

struct TokenListSink {
    std::vector<std::string>& out;
    std::string& next() { return out.emplace_back(); }
};

template <class Sink>
class Tokenizer {
public:
    Tokenizer(std::string_view text, Sink sink) : text_(text), sink_(sink) {}

    void run() {
        std::size_t pos = 0;
        while (pos < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[pos]);
            std::size_t length = 1;
            CharClass type;
            if (byte < 0x80) {
                type = kAsciiClasses[byte];
            } else {
                type = classifyNonAscii(decodeValid(text_, pos, length));
            }
            switch (type) {
                case CharClass::CJK:
                    endWord(pos);
                    if (runStart_ == kNone) runStart_ = pos;
                    unitStarts_.push_back(pos);
                    break;
                case CharClass::COMBINING:
                    // Joins the word or the run unit before it; dropped when neither is open.
                    if (wordStart_ != kNone) wordAscii_ = false;
                    break;
                case CharClass::WORD:
                    endRun(pos);
                    if (wordStart_ == kNone) {
                        wordStart_ = pos;
                        wordAscii_ = true;
                    }
                    if (byte >= 0x80) wordAscii_ = false;
                    break;
                case CharClass::SEPARATOR:
                    endWord(pos);
                    endRun(pos);
                    break;
            }
            pos += length;
        }
        endWord(pos);
        endRun(pos);
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    struct WordCharacter {
        std::size_t offset;
        bool combining;
        bool digit;
        bool lower;
        bool upper;
    };

    void emitLowerCase(std::size_t from, std::size_t to, bool ascii) {
        appendLowerCase(sink_.next(), text_.substr(from, to - from), ascii);
    }

    // Ends the word that stretches from wordStart_ to `end`: one token per
    // piece between identifier boundaries.
    void endWord(std::size_t end) {
        if (wordStart_ == kNone) return;
        const std::size_t start = wordStart_;
        wordStart_ = kNone;
        if (wordAscii_) {
            endAsciiWord(start, end);
        } else {
            endUnicodeWord(start, end);
        }
    }

    void endAsciiWord(std::size_t start, std::size_t end) {
        const std::string_view word = text_.substr(start, end - start);
        std::size_t pieceStart = 0;
        for (std::size_t i = 1; i < word.size(); ++i) {
            const auto prev = static_cast<unsigned char>(word[i - 1]);
            const auto current = static_cast<unsigned char>(word[i]);
            const bool boundary = isAsciiDigit(prev) != isAsciiDigit(current) ||
                                  (isAsciiLower(prev) && isAsciiUpper(current)) ||
                                  (isAsciiUpper(prev) && isAsciiUpper(current) && i + 1 < word.size() &&
                                   isAsciiLower(static_cast<unsigned char>(word[i + 1])));
            if (boundary) {
                emitLowerCase(start + pieceStart, start + i, true);
                pieceStart = i;
            }
        }
        emitLowerCase(start + pieceStart, end, true);
    }

    // Boundaries as in the ASCII case, but combining characters never start a
    // piece and the case and digit tests look past them to the nearest base.
    void endUnicodeWord(std::size_t start, std::size_t end) {
        characters_.clear();
        for (std::size_t pos = start; pos < end;) {
            std::size_t length = 1;
            const auto byte = static_cast<unsigned char>(text_[pos]);
            if (byte < 0x80) {
                characters_.push_back({pos, false, isAsciiDigit(byte), isAsciiLower(byte), isAsciiUpper(byte)});
            } else {
                const auto cp = static_cast<UChar32>(decodeValid(text_, pos, length));
                const std::int8_t type = u_charType(cp);
                characters_.push_back({pos, isCombiningType(type), type == U_DECIMAL_DIGIT_NUMBER,
                                       static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_LOWERCASE)),
                                       static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_UPPERCASE))});
            }
            pos += length;
        }
        std::size_t pieceStart = start;
        std::size_t lastBase = kNone;
        for (std::size_t i = 0; i < characters_.size(); ++i) {
            const WordCharacter& current = characters_[i];
            if (current.combining) continue;
            if (lastBase != kNone) {
                const WordCharacter& prev = characters_[lastBase];
                if (prev.digit != current.digit || (prev.lower && current.upper) ||
                    (prev.upper && current.upper && nextBaseIsLower(i))) {
                    emitLowerCase(pieceStart, current.offset, false);
                    pieceStart = current.offset;
                }
            }
            lastBase = i;
        }
        emitLowerCase(pieceStart, end, false);
    }

    bool nextBaseIsLower(std::size_t i) const {
        for (std::size_t k = i + 1; k < characters_.size(); ++k) {
            if (!characters_[k].combining) return characters_[k].lower;
        }
        return false;
    }

    // Ends the run that stretches from runStart_ to `end`: every unit, then
    // every two and every three adjacent units, as they appear in the text.
    void endRun(std::size_t end) {
        if (runStart_ == kNone) return;
        const std::size_t units = unitStarts_.size();
        auto unitEnd = [&](std::size_t unit) { return unit + 1 < units ? unitStarts_[unit + 1] : end; };
        for (std::size_t width = 1; width <= 3; ++width) {
            for (std::size_t i = 0; i + width <= units; ++i) {
                const std::size_t from = unitStarts_[i];
                sink_.next().append(text_.substr(from, unitEnd(i + width - 1) - from));
            }
        }
        runStart_ = kNone;
        unitStarts_.clear();
    }

    std::string_view text_;
    Sink sink_;
    std::size_t wordStart_ = kNone;
    bool wordAscii_ = true;
    std::size_t runStart_ = kNone;
    std::vector<std::size_t> unitStarts_;
    std::vector<WordCharacter> characters_;
};

}  // namespace

std::vector<std::string> tokens(std::string_view value) {
    std::string storage;
    std::vector<std::string> out;
    Tokenizer<TokenListSink>(normalized(value, storage), TokenListSink{out}).run();
    return out;
}

std::string toProjection(std::string_view text) {
    std::string storage;
    const std::string_view source = normalized(text, storage);
    std::string projection;
    projection.reserve(source.size() + source.size() / 8);
    Tokenizer<ProjectionSink>(source, ProjectionSink{projection}).run();
    return projection;
}

bool containsCjk(std::string_view value) {
    std::string storage;
    const std::string_view text = normalized(value, storage);
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        if (static_cast<unsigned char>(text[pos]) >= 0x80 && isCjkRunCharacter(decodeValid(text, pos, length))) {
            return true;
        }
        pos += length;
    }
    return false;
}

}  // namespace vesk::domain::LexicalProjector
