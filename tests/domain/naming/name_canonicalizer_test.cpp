#include <string>

#include <gtest/gtest.h>

#include "vesk/domain/naming/name_canonicalizer.hpp"

namespace vesk::domain {
namespace {

TEST(WorkspaceNameCanonicalizer, KeepsLettersDigitsUnderscoreHyphenAndJoinsOtherRunsByOneHyphen) {
    struct Case {
        std::string input;
        std::string canonical;
    };
    const Case cases[] = {
        {"main", "main"},
        {"My Notes (2024)", "My-Notes-2024"},
        {"Résumé dossier", "Résumé-dossier"},
        {"-Notes 2024!-", "Notes-2024"},
        {"__a__", "a"},
        {"a - b", "a---b"},  // the pending separator is written before "-" too
        {"a .-b", "a--b"},
        {"a_b", "a_b"},
        {"a\tb\nc", "a-b-c"},
        {"日本語 ノート", "日本語-ノート"},
        {"ǅemal ʰi", "ǅemal-ʰi"},        // titlecase and modifier letters survive
        {"x١٢", "x١٢"},                    // Arabic-Indic decimal digits survive
        {"a²b½c", "a-b-c"},              // other number categories do not
        {"a\xff" "b", "a-b"},            // an invalid byte is a separator
        {"???", ""},
        {"", ""},
        {"  ", ""},
        {"-_-", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameCanonicalizer::canonicalize(c.input), c.canonical) << c.input;
    }
}

}  // namespace
}  // namespace vesk::domain
