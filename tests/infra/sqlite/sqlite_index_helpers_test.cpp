// The validation and encoding helpers that the index stores and queries share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "index_test_support.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::testing {
namespace {

using infra::SqliteError;
using infra::SqliteWorkspaceIndex;
using Index = SqliteWorkspaceIndex;

// Turns the outcome of an action into one string, so that a table of cases can check success and
// refusal with a single comparison. The code and the remediation are checked here for each
// failure; these checks are non-fatal, so the message still reaches the caller's own comparison.
std::string failureMessage(const std::function<void()>& action) {
    auto failure = appFailure(action);
    if (!failure) return "<no failure>";
    EXPECT_EQ(failure->error().code, app::AppError::Code::OPERATION_FAILED);
    EXPECT_EQ(failure->error().remediation, "Run the corresponding `vesk system` command again.");
    return failure->error().message;
}

TEST(SqliteIndexHelpers, RequireNonBlankRefusesAbsentEmptyAndWhiteSpaceOnly) {
    struct Case {
        std::optional<std::string> value;
        bool accepted;
    };
    // The ideographic space U+3000 and the line separator U+2028 count as white space although
    // they are not ASCII. White space around other text does no harm: " x " passes.
    const Case cases[] = {
        {std::nullopt, false}, {"", false}, {" \t\r\n", false}, {"\u3000\u2028", false},
        {"x", true},           {" x ", true}, {"\u00a0", true},  // a no-break space is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        // The second argument is the word the message is built around, here "path".
        std::string message = failureMessage([&] { Index::requireNonBlank(c.value, "path"); });
        EXPECT_EQ(message, c.accepted ? "<no failure>" : "The path must not be blank.");
    }
}

TEST(SqliteIndexHelpers, RecipeIdsMustBeLowercaseSha256) {
    const std::string valid = support::Hashing::sha256Hex(std::string("recipe"));
    EXPECT_EQ(failureMessage([&] { Index::requireRecipeId(valid); }), "<no failure>");
    // Each value breaks one rule: absent, empty, 63 digits, 65 digits, 64 digits in upper case,
    // and 64 characters of which the last, "g", is no hexadecimal digit.
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(valid.substr(1)),
                                           std::optional<std::string>(valid + "0"),
                                           std::optional<std::string>(std::string(64, 'F')),
                                           std::optional<std::string>(std::string(63, 'a') + "g")}) {
        SCOPED_TRACE(bad.value_or("<absent>"));
        EXPECT_EQ(failureMessage([&] { Index::requireRecipeId(bad); }), "Recipe IDs must be lowercase SHA-256 values.");
    }
}

TEST(SqliteIndexHelpers, EmbeddingVectorsNeedExactly768FiniteValues) {
    const std::string wrongLength = "Embedding vectors must contain exactly 768 values.";
    const std::string notFinite = "Embedding vectors must contain only finite values.";
    // Changes the last of the 768 elements, so a check that stopped before the end of the vector
    // would let the bad value through.
    auto withValue = [](float value) {
        auto vector = unitVector();
        vector[767] = value;
        return vector;
    };
    struct Case {
        const char* name;
        std::vector<float> vector;
        std::string expected;
    };
    const Case cases[] = {
        {"768 values", unitVector(), "<no failure>"},
        {"largest finite values", withValue(std::numeric_limits<float>::max()), "<no failure>"},
        {"767 values", std::vector<float>(767, 0.5f), wrongLength},
        {"769 values", std::vector<float>(769, 0.5f), wrongLength},
        {"no values", {}, wrongLength},
        {"positive infinity", withValue(std::numeric_limits<float>::infinity()), notFinite},
        {"negative infinity", withValue(-std::numeric_limits<float>::infinity()), notFinite},
        {"not a number", withValue(std::nanf("")), notFinite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureMessage([&] { Index::validateEmbeddingVector(c.vector); }), c.expected);
        auto shared = std::make_shared<const std::vector<float>>(c.vector);
        // The overload taking a shared pointer has to reach the same verdict as the one taking the
        // vector itself.
        EXPECT_EQ(failureMessage([&] { Index::validateEmbeddingVector(shared); }), c.expected);
    }
    // A null pointer is refused as a vector of the wrong length rather than being dereferenced.
    EXPECT_EQ(failureMessage([] { Index::validateEmbeddingVector(std::shared_ptr<const std::vector<float>>()); }),
              wrongLength);
}

TEST(SqliteIndexHelpers, VectorsSerialiseAsLittleEndianSinglePrecision) {
    // 1.0f is 0x3f800000 and is written lowest byte first as 00 00 80 3f. The explicit length 8 is
    // needed because the literal begins with a zero byte, at which a plain C string would end.
    EXPECT_EQ(Index::serializeVectorAsBinary({1.0f, 2.0f}), std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8));
    // Negative zero keeps its sign bit, 0x80000000, which lands in the last byte.
    EXPECT_EQ(Index::serializeVectorAsBinary({-0.0f}), std::string("\x00\x00\x00\x80", 4));
    // 768 values of four bytes each make 3072 bytes.
    EXPECT_EQ(Index::serializeVectorAsBinary(unitVector()).size(), 3072u);
    EXPECT_EQ(Index::serializeVectorAsBinary({}), "");
}

TEST(SqliteIndexHelpers, PlaceholdersAndUniqueNames) {
    // One marker for each value with commas only in between, so a count of zero gives an empty
    // string.
    EXPECT_EQ(Index::parameterMarkers(0), "");
    EXPECT_EQ(Index::parameterMarkers(1), "?");
    EXPECT_EQ(Index::parameterMarkers(3), "?,?,?");

    // The first occurrence of a string fixes its place, so the order of the input survives the
    // removal of duplicates.
    EXPECT_EQ(Index::uniqueNonBlankStrings({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Index::uniqueNonBlankStrings({"B", "b"}), (std::vector<std::string>{"B", "b"})) << "case matters";
    EXPECT_TRUE(Index::uniqueNonBlankStrings({}).empty());
    // One blank element refuses the whole list instead of being left out of the result.
    EXPECT_EQ(failureMessage([] { Index::uniqueNonBlankStrings({"a", " "}); }), "The project must not be blank.");
}

TEST(SqliteIndexHelpers, SingleRowUpdatesAndStoredFileTypes) {
    EXPECT_NO_THROW(Index::requireSingleRowUpdated(1, "extraction document"));
    // Two updated rows are refused just like none, and with the same message. This is a
    // SqliteError rather than an application failure, so it is caught here and not through
    // failureMessage.
    for (std::int64_t rows : {0, 2}) {
        try {
            Index::requireSingleRowUpdated(rows, "extraction document");
            ADD_FAILURE() << rows << " rows accepted";
        } catch (const SqliteError& error) {
            EXPECT_STREQ(error.what(), "extraction document was not found");
        }
    }
    EXPECT_EQ(Index::parseFileType("text"), domain::FileType::TEXT);
    EXPECT_EQ(Index::parseFileType("office"), domain::FileType::OFFICE);
    // Upper and lower case are not told apart in a stored file type, but an unknown name is an
    // error and gets no default.
    EXPECT_EQ(Index::parseFileType("Video"), domain::FileType::VIDEO);
    EXPECT_THROW(Index::parseFileType("spreadsheet"), support::InvalidArgument);
}

}  // namespace
}  // namespace vesk::testing
