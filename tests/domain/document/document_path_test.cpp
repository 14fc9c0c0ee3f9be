/*
 * Pins how raw text becomes a document path or a virtual path, and which inputs are refused. Table
 * tests pair an input with the stored value or with the exact error text, so separator handling,
 * the order of the rules and the wording are fixed together. Equality is then checked directly and
 * through unordered sets, where hash and equality must both work on the normalised text.
 * VirtualPath::parseInput is held to a looser contract: odd or empty text still yields fields
 * instead of an exception.
 */
#include "vesk/domain/document/document_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "vesk/domain/document/virtual_path.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

using namespace std::string_literals;

// These texts are compared character by character in the rejection table, so rewording a message
// in the class needs the same change here.
constexpr const char* kEmpty = "Document path must not be empty";
constexpr const char* kNul = "Document path must not contain NUL";
constexpr const char* kDrive = "Document path must not include a Windows drive";
constexpr const char* kRelative = "Document path must identify a relative file";
constexpr const char* kSegment = "Document path contains an invalid segment";

struct AcceptedCase {
    std::string input;
    std::string value;
};

TEST(DocumentPathTest, AcceptsRelativeFilePathsWithSlashSeparators) {
    // Only a segment that is exactly "." or ".." is refused, which is why "...", "..b" and "c."
    // pass unchanged. Backslashes become slashes even when both kinds are mixed in one path.
    const AcceptedCase cases[] = {
        {"notes/a.md", "notes/a.md"},
        {"docs\\a.md", "docs/a.md"},
        {"a\\b/c\\d.txt", "a/b/c/d.txt"},
        {"1:x", "1:x"},  // a digit is no drive letter
        {"\xC3\xA9", "\xC3\xA9"},  // a single é
        {"...", "..."},
        {".hidden", ".hidden"},
        {"a/..b/c.", "a/..b/c."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DocumentPath(c.input).value(), c.value);
    }
}

struct RejectedCase {
    // A std::string, so that a NUL can sit inside the input. The s suffix on those literals keeps
    // the bytes after the NUL, which a plain literal would lose in the conversion.
    std::string input;
    const char* message;
};

TEST(DocumentPathTest, RejectsWithTheFirstFailingRule) {
    // Several inputs break more than one rule, and the expected message shows which is tested
    // first. "/.." has both a leading slash and a ".." segment, and must report the leading slash.
    const RejectedCase cases[] = {
        {"", kEmpty},
        {"a\0b"s, kNul},
        {"/a\0"s, kNul},  // NUL is tested before the leading slash
        {"C:x", kDrive},
        {"c:\\temp\\a.md", kDrive},
        {"x:", kDrive},
        {"\xC3\xA9:x", kDrive},          // é is a letter of any script
        {"\xE4\xB8\xAD:x", kDrive},      // a Han letter (Lo)
        {"\xCA\xB0:x", kDrive},          // a modifier letter (Lm)
        {"/a", kRelative},
        {"a/", kRelative},
        {"\\a", kRelative},
        {"/", kRelative},
        {"/..", kRelative},  // the relative-file rule comes before segments
        {"a//b", kSegment},
        {"a\\\\b", kSegment},
        {"a/./b", kSegment},
        {"a/../b", kSegment},
        {"a\\..\\b", kSegment},
        {"./a", kSegment},
        {"a/..", kSegment},
        {".", kSegment},
        {"..", kSegment},
    };
    for (const auto& c : cases) {
        // PrintToString escapes NUL and other unprintable bytes, so the trace stays readable for
        // these inputs.
        SCOPED_TRACE(testing::PrintToString(c.input));
        try {
            DocumentPath path(c.input);
            // Reached only if the constructor did not throw. ADD_FAILURE records the failure and
            // lets the loop go on to the remaining cases.
            ADD_FAILURE() << "accepted as " << path.value();
        } catch (const support::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(DocumentPathTest, EqualityAndHashingFollowTheNormalisedValue) {
    EXPECT_EQ(DocumentPath("a\\b.md"), DocumentPath("a/b.md"));
    // Normalising touches separators but not letter case.
    EXPECT_NE(DocumentPath("a/b.md"), DocumentPath("a/B.md"));
    // Both spellings end up as "a/b.md", so the second insert finds the first and the set keeps
    // one entry. This fails if the hash is taken from the raw input.
    std::unordered_set<DocumentPath> set{DocumentPath("a\\b.md"), DocumentPath("a/b.md")};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(DocumentPath("docs\\a.md").toString(), "DocumentPath[value=docs/a.md]");
}

TEST(VirtualPathTest, PrintsSchemeProjectAndSlashSeparatedPath) {
    EXPECT_EQ(VirtualPath("notes", "a\\b.md").toString(), "vesk://notes/a/b.md");
    EXPECT_EQ(VirtualPath("notes", "2024/plan.md").toString(), "vesk://notes/2024/plan.md");
    EXPECT_EQ(VirtualPath("notes", "").toString(), "vesk://notes/");
    // The slash between project and path is written even when both are empty: two slashes from the
    // scheme plus that one make three.
    EXPECT_EQ(VirtualPath("", "").toString(), "vesk:///");
    EXPECT_EQ(VirtualPath("notes", "a b/%20.md").toString(), "vesk://notes/a b/%20.md");  // no escaping
}

TEST(VirtualPathTest, EqualityAndHashingUseBothFields) {
    EXPECT_EQ(VirtualPath("n", "a\\b"), VirtualPath("n", "a/b"));
    EXPECT_NE(VirtualPath("n", "a"), VirtualPath("m", "a"));
    // "ab" + "c" and "a" + "bc" must not collide as a key.
    EXPECT_NE(VirtualPath("ab", "c"), VirtualPath("a", "bc"));
    // The first two entries normalise to the same project and path, while the third differs only
    // in project, so two remain.
    std::unordered_set<VirtualPath> set{VirtualPath("n", "a\\b"), VirtualPath("n", "a/b"), VirtualPath("m", "a/b")};
    EXPECT_EQ(set.size(), 2u);
}

struct InputCase {
    std::string input;
    // The braces in the table give the fields in the order toString prints them: explicit,
    // project, path, hasPathSeparator.
    VirtualPath::Input expected;
};

TEST(VirtualPathTest, ParseInputSplitsWithAndWithoutScheme) {
    const InputCase cases[] = {
        {"vesk://notes/a/b.md", {true, "notes", "a/b.md", true}},
        {"notes/a/b.md", {false, "notes", "a/b.md", true}},
        {"notes", {false, "notes", "", false}},
        {"vesk://", {true, "", "", false}},
        {"vesk://notes", {true, "notes", "", false}},
        {"vesk://notes/", {true, "notes", "", true}},
        {"notes\\a.md", {false, "notes", "a.md", true}},
        {"vesk://notes\\dir\\a.md", {true, "notes", "dir/a.md", true}},
        {"VESK://notes/a", {false, "VESK:", "/notes/a", true}},  // the scheme is case-sensitive
        {"vesk:/notes", {false, "vesk:", "notes", true}},
        {"", {false, "", "", false}},
        {"/a", {false, "", "a", true}},
        {"vesk:///x//y", {true, "", "x//y", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The text form is streamed so that a mismatch shows the fields that were parsed.
        EXPECT_EQ(VirtualPath::parseInput(c.input), c.expected) << VirtualPath::parseInput(c.input).toString();
    }
}

TEST(VirtualPathTest, InputTextForm) {
    EXPECT_EQ(VirtualPath::parseInput("vesk://notes/a.md").toString(),
              "Input[explicit=true, project=notes, path=a.md, hasPathSeparator=true]");
    EXPECT_EQ(VirtualPath::parseInput("notes").toString(),
              "Input[explicit=false, project=notes, path=, hasPathSeparator=false]");
}

}  // namespace
}  // namespace vesk::domain
