// LexicalProjector: the one tokenizer shared by the full-text index and lexical
// queries. NFKC, identifier splitting at case and letter-digit boundaries,
// root lower-casing, and CJK runs as unigrams, bigrams and trigrams. Pure
// functions, independent of locale; safe on every thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::domain::LexicalProjector {

// Word tokens (lower case) and CJK n-gram tokens, in text order; for each CJK
// run all unigrams first, then bigrams, then trigrams.
std::vector<std::string> tokens(std::string_view value);

// The tokens joined by single blanks; "" when there are none.
std::string toProjection(std::string_view text);

// Whether the NFKC form of the value holds a Han, Hiragana, Katakana or Hangul
// character (or U+30FC).
bool containsCjk(std::string_view value);

}  // namespace vesk::domain::LexicalProjector
