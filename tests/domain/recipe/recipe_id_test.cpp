// Recipe identifiers: framing of the parts and the published values.
#include "vesk/domain/recipe/recipe_id.hpp"

#include <gtest/gtest.h>

#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::domain {
namespace {

TEST(RecipeIdTest, PublishedValues) {
    struct Case {
        std::vector<std::string> parts;
        const char* id;
    };
    // Fixed digests, so any change to the framing or the hash shows up as changed identifiers.
    // {"a", "bc"} and {"ab", "c"} join to the same letters but need different ids, because the
    // length of each part is hashed too.
    const Case cases[] = {
        {{"abc"}, "d04b72a650ce0f8ce4963330a53ee2832733d2baeffff3c1d8e256cca096d120"},
        {{"a", "bc"}, "b534ce16ac9c8b36823f39a395ce8e0e3c7ad9605b82b5444f18cadacd217a5d"},
        {{"ab", "c"}, "f2939f903016e5bb29b1e4a61cdbd376220ca03a24180b39995f2d50f2e0a647"},
        {{""}, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
    };
    for (const auto& c : cases) EXPECT_EQ(RecipeId::of(c.parts), c.id);
}

TEST(RecipeIdTest, FramesEachPartByItsUtf8ByteLength) {
    // Spells out the hashed bytes: a four-byte length with the high byte first, then the part. "é"
    // is one character but two UTF-8 bytes, so its length is 2, and the empty part adds four zero
    // bytes. The explicit count of 4 keeps the NULs in the strings.
    const std::string expected =
        support::Hashing::sha256Hex(std::string_view(std::string("\0\0\0\x02", 4) + "\u00E9" + std::string("\0\0\0\0", 4)));
    EXPECT_EQ(RecipeId::of({"\u00E9", ""}), expected);
    EXPECT_NE(RecipeId::of({"x", ""}), RecipeId::of({"x"}));  // an empty part still counts
    EXPECT_TRUE(support::Hashing::isLowercaseSha256(RecipeId::of({"lexical.projection", "v1"})));
}

TEST(RecipeIdTest, RefusesNoParts) {
    try {
        RecipeId::of({});
        // Reached only when an empty list is accepted, which must throw instead of giving the hash
        // of no input.
        ADD_FAILURE() << "no parts accepted";
    } catch (const support::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Recipe ID requires at least one part");
    }
}

}  // namespace
}  // namespace vesk::domain
