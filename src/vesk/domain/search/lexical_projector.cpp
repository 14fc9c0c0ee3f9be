#include "vesk/domain/search/lexical_projector.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cstddef>
#include <optional>

#include "vesk/support/text.hpp"

namespace vesk::domain::LexicalProjector {

namespace {

enum class CharClass { CJK, COMBINING, WORD, SEPARATOR };

// The prolonged sound mark belongs to the Common script but lives inside
// Katakana words, so it must not cut a run.
constexpr char32_t kProlongedSoundMark = 0x30FC;

bool isCjkRunCharacter(char32_t cp) {
    if (cp == kProlongedSoundMark) return true;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
    if (U_FAILURE(status)) return false;
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           script == USCRIPT_HANGUL;
}

bool isCombining(char32_t cp) {
    auto type = u_charType(static_cast<UChar32>(cp));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

bool isDecimalDigit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

bool isWordCharacter(char32_t cp) { return support::isLetterOrDecimalDigit(cp); }

CharClass classify(char32_t cp) {
    if (isCjkRunCharacter(cp)) return CharClass::CJK;
    if (isCombining(cp)) return CharClass::COMBINING;
    if (isWordCharacter(cp)) return CharClass::WORD;
    return CharClass::SEPARATOR;
}

bool isLower(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE); }
bool isUpper(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE); }

// Whether an identifier boundary lies just before word[i] (i >= 1).
bool boundaryBefore(const std::u32string& word, std::size_t i) {
    char32_t current = word[i];
    if (isCombining(current)) return false;
    std::optional<char32_t> prev;
    for (std::size_t j = i; j-- > 0;) {
        if (!isCombining(word[j])) {
            prev = word[j];
            break;
        }
    }
    if (!prev) return false;
    std::optional<char32_t> next;
    for (std::size_t k = i + 1; k < word.size(); ++k) {
        if (!isCombining(word[k])) {
            next = word[k];
            break;
        }
    }
    if (isDecimalDigit(*prev) != isDecimalDigit(current)) return true;
    if (isLower(*prev) && isUpper(current)) return true;
    return isUpper(*prev) && isUpper(current) && next && isLower(*next);
}

class Tokenizer {
public:
    explicit Tokenizer(std::vector<std::string>& out) : out_(out) {}

    void feed(char32_t cp) {
        switch (classify(cp)) {
            case CharClass::CJK:
                endWord();
                run_.push_back(cp);
                break;
            case CharClass::COMBINING:
                if (!word_.empty()) {
                    word_.push_back(cp);
                } else if (!run_.empty()) {
                    run_.push_back(cp);
                }
                break;
            case CharClass::WORD:
                endRun();
                word_.push_back(cp);
                break;
            case CharClass::SEPARATOR:
                endWord();
                endRun();
                break;
        }
    }

    void finish() {
        endWord();
        endRun();
    }

private:
    void endWord() {
        if (word_.empty()) return;
        std::size_t start = 0;
        for (std::size_t i = 1; i < word_.size(); ++i) {
            if (boundaryBefore(word_, i)) {
                emitWordPiece(start, i);
                start = i;
            }
        }
        emitWordPiece(start, word_.size());
        word_.clear();
    }

    void emitWordPiece(std::size_t from, std::size_t to) {
        std::string piece = support::encodeUtf8(std::u32string_view(word_).substr(from, to - from));
        out_.push_back(support::toLowerRoot(piece));
    }

    void endRun() {
        if (run_.empty()) return;
        // A unit is one run character with the combining marks that follow it;
        // the run never starts with a mark.
        std::vector<std::string> units;
        for (char32_t cp : run_) {
            if (isCombining(cp) && !units.empty()) {
                support::appendUtf8(units.back(), cp);
            } else {
                units.emplace_back();
                support::appendUtf8(units.back(), cp);
            }
        }
        for (std::size_t width = 1; width <= 3; ++width) {
            for (std::size_t i = 0; i + width <= units.size(); ++i) {
                std::string gram;
                for (std::size_t k = i; k < i + width; ++k) gram += units[k];
                out_.push_back(std::move(gram));
            }
        }
        run_.clear();
    }

    std::vector<std::string>& out_;
    std::u32string word_;
    std::u32string run_;
};

}  // namespace

std::vector<std::string> tokens(std::string_view value) {
    std::vector<std::string> out;
    Tokenizer tokenizer(out);
    for (char32_t cp : support::decodeUtf8(support::nfkc(value))) tokenizer.feed(cp);
    tokenizer.finish();
    return out;
}

std::string toProjection(std::string_view text) {
    std::string projection;
    for (const std::string& token : tokens(text)) {
        if (!projection.empty()) projection.push_back(' ');
        projection += token;
    }
    return projection;
}

bool containsCjk(std::string_view value) {
    for (char32_t cp : support::decodeUtf8(support::nfkc(value))) {
        if (isCjkRunCharacter(cp)) return true;
    }
    return false;
}

}  // namespace vesk::domain::LexicalProjector
