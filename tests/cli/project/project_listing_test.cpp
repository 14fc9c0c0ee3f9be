/*
 * Checks how project and file listings are turned into text and JSON and read back, then how the
 * project files command picks its documents. The first tests build ProjectList and ProjectFiles by
 * hand and compare exact output, so a change in property order or column spacing fails them. The
 * command tests fill the index of a ReadCommandHarness and look at the printed text and at the
 * result object the run hands back.
 */
#include "vesk/cli/project/project_listing.hpp"

#include <gtest/gtest.h>

#include "cli/read_command_harness.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {
namespace {

// Ready, pending and failed add up to the 12 documents, and 40 chunks against 38 embeddings keeps
// those two columns apart.
app::ProjectStats stats() {
    app::ProjectStats s;
    s.documents = 12;
    s.ready = 10;
    s.pending = 1;
    s.failed = 1;
    s.lexical = 10;
    s.chunks = 40;
    s.embeddings = 38;
    s.vectors = 38;
    s.updatedAt = "2026-12-18 01:00:00";
    return s;
}

// Passing std::nullopt gives a view without statistics, which the list layout has to cope with.
app::ProjectView view(std::optional<app::ProjectStats> s) {
    return app::ProjectView("docs", "C:/Users/me/docs", {"**/*.md", "*.txt"}, {"drafts/**"}, false, false, std::move(s));
}

// The second constructor argument picks the detailed layout and is written to JSON as "show", so
// reading the JSON back restores the layout too. The updatedAt value appears in the JSON but not
// in the text.
TEST(ProjectListTest, ShowLayoutCarriesStatisticsAndEveryJsonProperty) {
    const ProjectList shown({view(stats())}, true);
    app::BufferWriter out;
    shown.render(app::OutputFormat::text, out);
    EXPECT_EQ(out.text(), "Project: docs\n"
                          "  Root:                 C:/Users/me/docs\n"
                          "  Include:              **/*.md, *.txt\n"
                          "  Exclude:              drafts/**\n"
                          "  Ignore-files:         no\n"
                          "  Default search scope: no\n"
                          "  Documents:      12 total, 10 ready, 1 pending, 1 failed\n"
                          "  Index:          10 lexical, 40 chunks, 38 embeddings, 38 vectors\n");

    support::JsonWriter json;
    shown.writeJson(json);
    EXPECT_EQ(json.str(),
              R"({"projects":[{"name":"docs","root":"C:/Users/me/docs","include":["**/*.md","*.txt"],)"
              R"("exclude":["drafts/**"],"defaultSearch":false,"ignoreFiles":false,"stats":{"documents":12,"ready":10,)"
              R"("pending":1,"failed":1,"lexical":10,"chunks":40,"embeddings":38,"vectors":38,)"
              R"("updatedAt":"2026-12-18 01:00:00"}}],"show":true})");
    EXPECT_EQ(ProjectList::fromJson(support::parseJsonStrict(json.str())), shown);
}

TEST(ProjectListTest, ListLayoutWritesAbsentStatisticsAsNullAndRefusesOtherFormats) {
    const ProjectList listed({view(std::nullopt)}, false);
    support::JsonWriter json;
    listed.writeJson(json);
    // Absent statistics are written as an explicit null; the property is not left out.
    EXPECT_NE(json.str().find(R"("stats":null}],"show":false})"), std::string::npos) << json.str();
    EXPECT_EQ(ProjectList::fromJson(support::parseJsonStrict(json.str())), listed);

    support::JsonWriter empty;
    ProjectList({}, false).writeJson(empty);
    EXPECT_EQ(empty.str(), R"({"projects":[],"show":false})");

    // Rendering accepts text only. JSON is refused here as well, since it goes through writeJson,
    // and the throw has to come before any output is written.
    for (app::OutputFormat format : {app::OutputFormat::json, app::OutputFormat::csv, app::OutputFormat::md,
                                     app::OutputFormat::paths}) {
        app::BufferWriter out;
        EXPECT_THROW(listed.render(format, out), support::InvalidArgument);
        EXPECT_EQ(out.text(), "");
    }
}

TEST(ProjectFilesTest, TextListsVirtualPathsAndJsonNeverCarriesBodies) {
    app::DocumentRead ready;
    ready.project = "docs";
    ready.path = "guides/a.md";
    ready.contentHash = "abc123";
    ready.title = "A";
    ready.sizeBytes = 9;
    ready.modifiedTimeNs = 7;
    // Copying keeps project, size and modification time, so the second file differs only in the
    // fields set below.
    app::DocumentRead pending = ready;
    pending.path = "scan.pdf";
    // A missing hash and an empty title are dropped from the JSON instead of being written as null
    // or "".
    pending.contentHash.reset();
    pending.title = "";
    pending.fileType = domain::FileType::PDF;
    pending.status = domain::ExtractionStatus::PENDING;
    const ProjectFiles files({ready, pending});

    app::BufferWriter out;
    files.render(app::OutputFormat::text, out);
    EXPECT_EQ(out.text(), "vesk://docs/guides/a.md\nvesk://docs/scan.pdf\n");
    support::JsonWriter json;
    files.writeJson(json);
    // The first file's TEXT, READY and body size of 0 are the defaults of DocumentRead, as the
    // test does not set them.
    EXPECT_EQ(json.str(),
              R"({"files":[{"project":"docs","path":"guides/a.md","contentHash":"abc123","title":"A","sizeBytes":9,)"
              R"("modifiedTimeNs":7,"fileType":"TEXT","status":"READY","bodySizeBytes":0},)"
              R"({"project":"docs","path":"scan.pdf","sizeBytes":9,"modifiedTimeNs":7,"fileType":"PDF",)"
              R"("status":"PENDING","bodySizeBytes":0}]})");
    EXPECT_EQ(ProjectFiles::fromJson(support::parseJsonStrict(json.str())), files);

    support::JsonWriter empty;
    ProjectFiles({}).writeJson(empty);
    EXPECT_EQ(empty.str(), R"({"files":[]})");
    // An empty listing prints nothing at all, not even a newline.
    app::BufferWriter nothing;
    ProjectFiles({}).render(app::OutputFormat::text, nothing);
    EXPECT_EQ(nothing.text(), "");
    EXPECT_THROW(ProjectFiles::fromJson(support::parseJsonStrict(R"({"files":[{"fileType":"SVG"}]})")),
                 support::JsonParseError);
}

}  // namespace
}  // namespace vesk::cli

namespace vesk::cli {
namespace {

TEST(ProjectFilesCommandTest, SelectsOneFolderAndHandsTheRunEndpointItsJson) {
    testing::ReadCommandHarness h;
    // The names docs and docs2, like the folders guides and guides2, share a beginning, so a plain
    // prefix comparison would select too much.
    h.configure({"docs", "docs2"});
    h.index.ready("docs", "guides/a.md", "a");
    h.index.ready("docs", "guides/B.md", "b");
    h.index.ready("docs", "guides2/c.md", "c");
    h.index.ready("docs2", "guides/d.md", "d");

    const testing::CommandRun run = h.run({"project", "files", "vesk://docs/guides"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Paths come in byte order, where the capital B (0x42) sorts before the small a (0x61).
    EXPECT_EQ(run.out, "vesk://docs/guides/B.md\nvesk://docs/guides/a.md\n");
    support::JsonWriter json;
    run.result->writeJson(json);
    const support::Json parsed = support::parseJsonStrict(json.str());
    ASSERT_EQ(parsed["files"].size(), 2u);
    EXPECT_EQ(parsed["files"][0]["path"], "guides/B.md");
    // Each stored body is one byte long, yet a listing reports 0 because the index clears body and
    // size before handing documents out.
    EXPECT_EQ(parsed["files"][1]["bodySizeBytes"], 0);
    EXPECT_FALSE(parsed["files"][1].contains("body"));
    // Listing files only reads, so the write lock must not be requested.
    EXPECT_TRUE(h.lock.owners.empty());
}

}  // namespace
}  // namespace vesk::cli

namespace vesk::cli {
namespace {

TEST(ProjectFilesCommandTest, ATextNoFileSystemTakesIsAnInvalidRequestWithItsReason) {
    testing::ReadCommandHarness h;
    h.configure({"docs"});
    // Built in pieces because a plain literal would end at the NUL when converted to a string. The
    // result has six characters, and the error must repeat all of them.
    const std::string text = std::string("docs") + '\0' + "x";
    const testing::CommandRun run = h.run({"project", "files", text});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "INVALID_REQUEST: Invalid filesystem path: " + text + " the path contains a NUL character\n");
}

}  // namespace
}  // namespace vesk::cli
