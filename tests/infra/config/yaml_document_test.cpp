/*
 * Checks how parseYaml turns text into a YamlNode tree, which texts it refuses with a YamlError,
 * and how emitYaml writes a tree back as text. Reading tests use valueAt to reach a node, and
 * refusal tests use parseError to look for part of the message. Several writing tests parse the
 * emitted text again, so the emitter and the parser have to change together.
 */
#include "vesk/infra/config/yaml_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::infra {
namespace {

using Kind = YamlNode::Kind;

// Folds both outcomes into one string: the YamlError message, or "(accepted)" when parsing
// succeeds. Exceptions of other types pass through and fail the calling test.
std::string parseError(const std::string& text, const YamlReadLimits& limits = {}) {
    try {
        parseYaml(text, limits);
    } catch (const YamlError& error) {
        return error.what();
    }
    return "(accepted)";
}

// A missing key throws, so the test fails with the key's name instead of dereferencing null. The
// reference points into the tree, so root has to stay alive while it is used.
const YamlNode& valueAt(const YamlNodePtr& root, const std::string& key) {
    const YamlNode* value = root->find(key);
    if (!value) throw std::runtime_error("no key " + key);
    return *value;
}

// Only JSON spellings resolve to a type, so yes, ~, True and 01 stay strings. Quotes, !!str and a
// lone ! force a string. An absent value is Null with empty text, while a written null keeps its
// spelling.
TEST(YamlDocumentTest, ResolvesScalarsWithTheJsonSchema) {
    const struct {
        std::string yaml;
        Kind kind;
        std::string text;
    } cases[] = {
        {"true", Kind::Boolean, "true"},   {"false", Kind::Boolean, "false"}, {"yes", Kind::String, "yes"},
        {"on", Kind::String, "on"},        {"True", Kind::String, "True"},    {"~", Kind::String, "~"},
        {"null", Kind::Null, "null"},      {"", Kind::Null, ""},              {"Null", Kind::String, "Null"},
        {"1", Kind::Integer, "1"},         {"-0", Kind::Integer, "-0"},       {"1.0", Kind::Float, "1.0"},
        {"1e3", Kind::Float, "1e3"},       {"-2.5E-1", Kind::Float, "-2.5E-1"}, {"01", Kind::String, "01"},
        {"1.", Kind::String, "1."},        {".5", Kind::String, ".5"},        {"+1", Kind::String, "+1"},
        {"0x1F", Kind::String, "0x1F"},    {".inf", Kind::String, ".inf"},    {"'true'", Kind::String, "true"},
        {"\"1\"", Kind::String, "1"},      {"''", Kind::String, ""},          {"!!str 1", Kind::String, "1"},
        {"!!int 7", Kind::Integer, "7"},   {"! 7", Kind::String, "7"},
    };
    for (const auto& c : cases) {
        const YamlNodePtr root = parseYaml("key: " + c.yaml + "\n");
        ASSERT_TRUE(root) << c.yaml;
        const YamlNode& value = valueAt(root, "key");
        EXPECT_EQ(value.kind(), c.kind) << c.yaml;
        EXPECT_EQ(value.text(), c.text) << c.yaml;
    }
}

TEST(YamlDocumentTest, NoDocumentGivesNothing) {
    for (const std::string text : {"", "# only a comment\n", "\n\n", "\xEF\xBB\xBF"}) EXPECT_EQ(parseYaml(text), nullptr);
    // The --- marker opens a document even with nothing after it, hence a Null node rather than a
    // null pointer.
    const YamlNodePtr explicitEmpty = parseYaml("---\n");
    ASSERT_TRUE(explicitEmpty);
    EXPECT_EQ(explicitEmpty->kind(), Kind::Null);
}

TEST(YamlDocumentTest, ByteOrderMarkIsSkipped) {
    const YamlNodePtr root = parseYaml("\xEF\xBB\xBFversion: 1\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(valueAt(root, "version").kind(), Kind::Integer);
}

TEST(YamlDocumentTest, RefusesBrokenDocumentsNamingLineAndKey) {
    // An alias inside its own anchored node, as in &x [*x], counts as undefined, which keeps
    // cycles out of the tree. The last two cases are a byte that never occurs in UTF-8 and the
    // encoded surrogate U+D800, which UTF-8 excludes.
    const struct {
        std::string text;
        // Only a fragment of the message, so a case can leave out the position. Lines and columns
        // count from 1: in "a: b: c" the second colon is the fifth character, hence column 5.
        std::string expected;
    } cases[] = {
        {"a: 1\nb: 2\na: 3\n", "duplicate key `a` (line 3, column 1)"},
        {"list:\n- name: x\n  name: y\n", "duplicate key `name` (line 3, column 3)"},
        // "null" and an empty explicit key are the same null key.
        {"null: 1\n? \n", "duplicate key ``"},
        {"a: 1\n---\nb: 2\n", "expected a single document in the stream but found another document (line 2, column 1)"},
        {"a: [1, 2\n", "line 2"},
        {"a: b: c\n", "mapping values are not allowed in this context (line 1, column 5)"},
        {"a: *nothing\n", "found undefined alias nothing (line 1, column 4)"},
        {"a: &x [*x]\n", "found undefined alias x"},
        {"a: !custom 1\n", "unsupported tag !custom (line 1, column 4)"},
        {"a: !!int x\n", "does not match its tag"},
        {"a: !!set {}\n", "unsupported tag tag:yaml.org,2002:set"},
        {"? [a]\n: 1\n", "collections are not supported as mapping keys (line 1, column 3)"},
        {"a: \xff\n", "the text is not valid UTF-8"},
        {"a: \xed\xa0\x80\n", "the text is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string message = parseError(c.text);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << " gave: " << message;
    }
}

TEST(YamlDocumentTest, ScalarKeysOfDifferentTypesAreDifferentKeys) {
    // The resolved type is part of a key's identity, so the integer 1 and the string '1' do not
    // collide although their text is equal.
    const YamlNodePtr root = parseYaml("1: a\n'1': b\ntrue: c\n'true': d\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->entries().size(), 4u);
}

TEST(YamlDocumentTest, AliasesShareNodesAndAreCappedForCollections) {
    std::string fifty = "base: &b [1, 2]\nuses:\n";
    for (int i = 0; i < 50; ++i) fifty += "- *b\n";
    const YamlNodePtr root = parseYaml(fifty);
    ASSERT_TRUE(root);
    const YamlNode& uses = valueAt(root, "uses");
    ASSERT_EQ(uses.items().size(), 50u);
    // Equal pointers show that an alias refers to the anchored node itself, not to a copy.
    EXPECT_EQ(uses.items().front().get(), uses.items().back().get());

    // This is the 51st alias to a collection. Aliases to scalars do not count, so the 200 below
    // pass.
    EXPECT_NE(parseError(fifty + "- *b\n").find("aliases to collections exceeds the limit of 50"), std::string::npos);

    std::string scalars = "s: &s text\nuses:\n";
    for (int i = 0; i < 200; ++i) scalars += "- *s\n";
    EXPECT_TRUE(parseYaml(scalars));
}

TEST(YamlDocumentTest, ExpansionBombIsRefusedWithoutExpanding) {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each level lists the previous one ten times: a holds 10 scalars, b stands for 100 and z for
    // 10 to the power 26. Copying nodes out could never finish, so the refusal has to come first.
    // Levels b to f already use 50 aliases, and g starts with the 51st.
    for (char level = 'b'; level <= 'z'; ++level) {
        const char previous = static_cast<char>(level - 1);
        bomb += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
        bomb += "]\n";
    }
    EXPECT_NE(parseError(bomb).find("exceeds the limit"), std::string::npos);
}

TEST(YamlDocumentTest, EnforcesSizeAndNestingLimits) {
    YamlReadLimits small;
    small.maxCodePoints = 10;
    EXPECT_EQ(parseError("a: ééééééé", small), "(accepted)");  // 10 code points, 17 bytes
    EXPECT_NE(parseError("a: éééééééé", small).find("longer than 10 code points"), std::string::npos);

    EXPECT_EQ(parseError(std::string(100, '[') + std::string(100, ']')), "(accepted)");
    EXPECT_NE(parseError(std::string(101, '[') + std::string(101, ']')).find("nesting depth exceeds the limit of 100"),
              std::string::npos);
    // With no closing brackets, the depth error has to come before the unfinished text is noticed.
    // A parser that recursed through all 200000 levels could run out of stack.
    EXPECT_NE(parseError(std::string(200000, '[')).find("nesting depth"), std::string::npos);
}

TEST(YamlDocumentTest, EmitsBlockStyleWithIndentlessSequencesAndFlowEmptyLists) {
    const YamlNodePtr root = YamlNode::mapping({
        {"version", YamlNode::integer(1)},
        {"items", YamlNode::sequence({YamlNode::mapping({{"a", YamlNode::string("x")},
                                                         {"list", YamlNode::sequence({YamlNode::string("y")})},
                                                         {"none", YamlNode::sequence({})},
                                                         {"flag", YamlNode::boolean(false)},
                                                         {"nothing", YamlNode::null()}})})},
    });
    // Entries keep the order in which they were given. The dashes of a sequence sit at the column
    // of its key, and an empty list has no dash to write, hence [].
    EXPECT_EQ(emitYaml(*root),
              "version: 1\n"
              "items:\n"
              "- a: x\n"
              "  list:\n"
              "  - y\n"
              "  none: []\n"
              "  flag: false\n"
              "  nothing: null\n");
}

// Quotes appear where plain text would resolve to another type (123), read as syntax (- x) or lose
// an edge space. Single quotes come first, with inner ones doubled, so 'q' x becomes '''q'' x'.
// Tab and bell need escapes, which only double quotes offer.
TEST(YamlDocumentTest, QuotesStringsOnlyWhenPlainTextWouldReadBackDifferently) {
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"notes", "notes"},
        {"yes", "yes"},
        {"~", "~"},
        {"01", "01"},
        {"Résumé", "Résumé"},
        {"C:/Users/me", "C:/Users/me"},
        {"true", "'true'"},
        {"null", "'null'"},
        {"123", "'123'"},
        {"1.5", "'1.5'"},
        {"1e5", "'1e5'"},
        {"", "''"},
        {"**/*", "'**/*'"},
        {"a: b", "'a: b'"},
        {"- x", "'- x'"},
        {"#x", "'#x'"},
        {" lead", "' lead'"},
        {"it's", "it's"},
        {"'q' x", "'''q'' x'"},
        {"tab\there", "\"tab\\there\""},
        {"bell\a", "\"bell\\a\""},
    };
    for (const auto& c : cases) {
        const std::string text = emitYaml(*YamlNode::mapping({{"k", YamlNode::string(c.value)}}));
        EXPECT_EQ(text, "k: " + c.written + "\n") << c.value;
        const YamlNodePtr back = parseYaml(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(valueAt(back, "k").kind(), Kind::String) << text;
        EXPECT_EQ(valueAt(back, "k").text(), c.value) << text;
    }
}

TEST(YamlDocumentTest, FoldsLongTextAtSpaces) {
    const std::string words = std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c') + " " +
                              std::string(30, 'd');
    // After the b run the row is 64 characters long and is not broken. After the c run it is 95,
    // so the next space becomes the line break, which reads back as one space.
    EXPECT_EQ(emitYaml(*YamlNode::mapping({{"k", YamlNode::string(words)}})),
              "k: " + std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c') + "\n  " +
                  std::string(30, 'd') + "\n");
}

TEST(YamlDocumentTest, LongAndMultiLineStringsReadBackUnchanged) {
    // Layout is not checked here, only the value read back. The cases are ones that folding could
    // damage: line breaks at either end, runs of spaces, and 100 letters without a space to fold
    // at.
    const std::string values[] = {
        std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c') + " " + std::string(30, 'd'),
        "first line\nsecond line",
        "trailing break\n",
        "two\n\nbreaks",
        "spaces   inside   and trailing ",
        "\nleading break",
        std::string(100, 'x'),
    };
    for (const std::string& value : values) {
        const std::string text = emitYaml(*YamlNode::mapping({{"k", YamlNode::string(value)}}));
        const YamlNodePtr back = parseYaml(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(valueAt(back, "k").text(), value) << text;
    }
}

}  // namespace
}  // namespace vesk::infra
