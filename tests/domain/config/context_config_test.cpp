/*
 * Checks how ContextConfig turns a path and a text into stored values. Tables of paths go straight
 * to the static path check, and the last test builds whole objects to cover the text and the order
 * of the two checks. Where a refusal is expected, the message is compared as well, since it tells
 * which rule fired.
 */
#include "vesk/domain/config/context_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk/support/errors.hpp"

namespace vesk::domain {
namespace {

using namespace std::string_literals;

// Backslashes become slashes, spaces stay where they are, and "..." is an ordinary segment, unlike
// "." and "..".
TEST(ContextConfigTest, NormalisesAcceptedPaths) {
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {"/", "/"},
        {"/docs", "/docs"},
        {"\\docs\\notes", "/docs/notes"},
        {"/docs/a.md", "/docs/a.md"},
        {"/a b/ c", "/a b/ c"},
        {"/...", "/..."},
    };
    for (const auto& c : cases) EXPECT_EQ(ContextConfig::normalizeAndValidatePath(c.given), c.stored) << c.given;
}

// Some paths break two rules, and the expected message fixes which is tested first: "//" also has
// an empty segment but is reported for its ending. "\docs\" gets that message too, so backslashes
// are converted before the check. A leading space is not trimmed, so " /docs" does not start with
// a slash. The s suffix keeps the NUL in "/a\0b"; a plain literal would end there and leave the
// acceptable "/a".
TEST(ContextConfigTest, RefusesBadPathsInCheckOrder) {
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"", "Context path is required"},
        {" \t", "Context path is required"},
        {"/a\0b"s, "Context path must not contain NUL"},
        {"docs", "Context path must start with '/'"},
        {" /docs", "Context path must start with '/'"},
        {"/docs/", "Context path must not end with '/'"},
        {"//", "Context path must not end with '/'"},
        {"\\docs\\", "Context path must not end with '/'"},
        {"/a//b", "Context path contains an invalid segment"},
        {"/a/./b", "Context path contains an invalid segment"},
        {"/a/../b", "Context path contains an invalid segment"},
        {"/..", "Context path contains an invalid segment"},
    };
    for (const auto& c : cases) {
        try {
            ContextConfig::normalizeAndValidatePath(c.path);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const support::InvalidArgument& error) {
            EXPECT_EQ(error.what(), c.message) << c.path;
        }
    }
}

TEST(ContextConfigTest, KeepsTheTextUnchangedAndRefusesABlankOne) {
    const ContextConfig context(std::nullopt, "\\docs", "  Notes\n");
    EXPECT_EQ(context.path(), "/docs");
    EXPECT_EQ(context.text(), "  Notes\n");
    EXPECT_FALSE(context.project().has_value());
    for (const std::string text : {"", " ", "\n\t"}) {
        try {
            ContextConfig(ProjectName("p"), "/", text);
            ADD_FAILURE() << "accepted a blank text";
        } catch (const support::InvalidArgument& error) {
            EXPECT_STREQ(error.what(), "Context text is required");
        }
    }
    // The path is checked before the text.
    try {
        ContextConfig(std::nullopt, "docs", "");
        FAIL();
    } catch (const support::InvalidArgument& error) {
        EXPECT_STREQ(error.what(), "Context path must start with '/'");
    }
}

}  // namespace
}  // namespace vesk::domain
