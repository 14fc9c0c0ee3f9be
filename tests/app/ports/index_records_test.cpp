// The index port's own rules: the DocID, the virtual path of hits and
// documents, and the JSON forms of the records that reach users.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/ports/index_records.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {
namespace {

using domain::ExtractionStatus;
using domain::FileType;

// The DocID case spells out the first six characters, 3f8a9c, and the JSON cases splice the whole
// string into their expected text, so a change here also needs a change to the "@3f8a9c"
// expectation.
const std::string kHash = "3f8a9c0d1e2b4a5968778695a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5";

// The cases sit on both sides of the length limit. Six characters are enough, so "abcdef" gives
// "@abcdef", while the five of "abcde" give no DocID at all rather than a shorter one. An empty
// hash and an absent hash give the same answer.
TEST(WorkspaceIndexDocId, IsAnAtSignAndTheFirstSixCharactersOfTheHash) {
    struct Case {
        std::optional<std::string> hash;
        std::optional<std::string> docId;
    };
    const Case cases[] = {
        {kHash, "@3f8a9c"},
        {"abcdef", "@abcdef"},
        {"abcde", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The placeholder keeps a failing absent hash apart from a failing empty one in the test
        // output.
        SCOPED_TRACE(c.hash.value_or("<absent>"));
        EXPECT_EQ(docId(c.hash), c.docId);
    }
}

TEST(WorkspaceIndexRecords, VirtualPathsTurnBackslashesIntoSlashes) {
    SearchHit hit;
    hit.project = "notes";
    hit.path = "2024\\plan.md";
    EXPECT_EQ(hit.virtualPath(), "vesk://notes/2024/plan.md");

    // A document read follows the same path rule as a search hit, and a path that already has
    // slashes passes through unchanged.
    DocumentRead document;
    document.project = "notes";
    document.path = "a/b.md";
    EXPECT_EQ(document.virtualPath(), "vesk://notes/a/b.md");
}

TEST(WorkspaceIndexRecords, EmbeddingWritesCompareTheirVectorsByValue) {
    // The two records own separate allocations with equal contents, so a comparison of the shared
    // pointers themselves would call them different.
    EmbeddingWrite a{7, 1, 12, std::make_shared<const std::vector<float>>(std::vector<float>{1.0f, 2.0f})};
    EmbeddingWrite b{7, 1, 12, std::make_shared<const std::vector<float>>(std::vector<float>{1.0f, 2.0f})};
    EXPECT_EQ(a, b);
    // Only the second element differs, which shows that the comparison reads past the first one.
    b.vector = std::make_shared<const std::vector<float>>(std::vector<float>{1.0f, 3.0f});
    EXPECT_NE(a, b);
    // A null vector on one side must compare as unequal without being dereferenced.
    b.vector = nullptr;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.toString(), "EmbeddingWrite[documentId=7, chunkIndex=1, inputTokenCount=12, vector=[1.0, 2.0]]");
}

// The overloads for DocumentRead and ProjectStats let the tests below write json(record) and
// compare the complete text, so field order counts as well as content.
std::string json(const DocumentRead& document) {
    support::JsonWriter writer;
    document.writeJson(writer);
    return writer.take();
}

std::string json(const ProjectStats& stats) {
    support::JsonWriter writer;
    stats.writeJson(writer);
    return writer.take();
}

// Absent or empty hash, title and body drop their key entirely instead of writing null or "".
// Numbers behave differently: a size, time or body size of 0 is still written, as the pending PDF
// shows.
TEST(WorkspaceIndexJson, DocumentReadWritesItsFieldsInOrderAndLeavesOutEmptyTexts) {
    struct Case {
        const char* name;
        DocumentRead document;
        std::string expected;
    };
    const Case cases[] = {
        {"ready text document with its body",
         {"notes", "a.md", kHash, "Plan", 120, 1700000000000000000, FileType::TEXT, ExtractionStatus::READY, 5, "hello"},
         R"({"project":"notes","path":"a.md","contentHash":")" + kHash +
             R"(","title":"Plan","sizeBytes":120,"modifiedTimeNs":1700000000000000000,"fileType":"TEXT",)"
             R"("status":"READY","bodySizeBytes":5,"body":"hello"})"},
        {"listed pending document without title",
         {"notes", "scan.pdf", std::nullopt, "", 0, 0, FileType::PDF, ExtractionStatus::PENDING, 0, std::nullopt},
         R"({"project":"notes","path":"scan.pdf","sizeBytes":0,"modifiedTimeNs":0,"fileType":"PDF",)"
         R"("status":"PENDING","bodySizeBytes":0})"},
        {"empty body and hash texts count as absent",
         {"notes", "e.md", "", "t", 1, 2, FileType::OTHER, ExtractionStatus::FAILED, 0, ""},
         R"({"project":"notes","path":"e.md","title":"t","sizeBytes":1,"modifiedTimeNs":2,"fileType":"OTHER",)"
         R"("status":"FAILED","bodySizeBytes":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json(c.document), c.expected);
    }
}

TEST(WorkspaceIndexJson, ProjectStatsWriteEveryCountAndTheUpdateTimeWhenKnown) {
    // Zero counts are all written, and only updatedAt disappears when it is not known.
    EXPECT_EQ(json(ProjectStats::empty()),
              R"({"documents":0,"ready":0,"pending":0,"failed":0,"lexical":0,"chunks":0,"embeddings":0,"vectors":0})");
    // The values are assigned by position, so reordering the fields of ProjectStats would silently
    // change what this line means. The order is the one seen in the JSON below.
    ProjectStats stats{9, 6, 2, 1, 6, 40, 38, 38, "2026-01-02 03:04:05"};
    EXPECT_EQ(json(stats),
              R"({"documents":9,"ready":6,"pending":2,"failed":1,"lexical":6,"chunks":40,"embeddings":38,)"
              R"("vectors":38,"updatedAt":"2026-01-02 03:04:05"})");
    EXPECT_EQ(stats.toString(),
              "ProjectStats[documents=9, ready=6, pending=2, failed=1, lexical=6, chunks=40, embeddings=38, "
              "vectors=38, updatedAt=2026-01-02 03:04:05]");
}

}  // namespace
}  // namespace vesk::app
