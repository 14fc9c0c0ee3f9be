// The tokenizers of a scan's workers: a tokenizer instance is never used by
// two threads at once, so no two holders share one.
#include "vesk/infra/sqlite/sqlite_full_text_pipeline.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vesk::testing {
namespace {

using infra::FullTextTokenizer;
using infra::FullTextTokenizers;

TEST(FullTextTokenizers, EveryHolderHasOneOfItsOwnAndThoseGivenBackAreLentAgain) {
    FullTextTokenizers tokenizers;
    std::set<const FullTextTokenizer*> lent;
    {
        const FullTextTokenizers::Lease first = tokenizers.lend();
        const FullTextTokenizers::Lease second = tokenizers.lend();
        const FullTextTokenizers::Lease third = tokenizers.lend();
        lent = {&*first, &*second, &*third};
        EXPECT_EQ(lent.size(), 3u);
    }
    // Given back: the next holders take those rather than new ones.
    const FullTextTokenizers::Lease again = tokenizers.lend();
    const FullTextTokenizers::Lease another = tokenizers.lend();
    EXPECT_NE(&*again, &*another);
    EXPECT_EQ(lent.count(&*again) + lent.count(&*another), 2u);

    infra::FullTextTokens tokens;
    EXPECT_TRUE((*again).tokenize("Running runners ran", tokens));
}

}  // namespace
}  // namespace vesk::testing
