// The extract phase over an in-process index and extractor: what is asked of
// the index and in which order, how each document ends (extracted, failed,
// skipped) with its progress lines, and the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/extraction_index.hpp"
#include "vesk/app/system/content_extraction.hpp"
#include "vesk/domain/document/virtual_path.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using domain::FileType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The extraction side of the index: a work list, the call log, and what was
// published or failed.
class FakeExtractionIndex : public ExtractionIndex {
public:
    // Only the four set-up calls are logged here, in the order they arrive. Publishing and failing
    // are kept in their own members below, so a test can compare the set-up sequence exactly
    // without document results mixed in.
    std::vector<std::string> calls;
    std::vector<ExtractionWork> work;
    std::map<FileType, std::string> invalidatedWith;
    // Keyed by document id, each value is the content hash followed by the body. A second publish
    // of the same id overwrites the first, so the size counts documents and not calls.
    std::map<std::int64_t, std::pair<std::string, std::string>> published;
    std::vector<std::int64_t> failed;

    void openExistingForWrite(const fs::path&, const WriteLock::Token&) override {
        calls.push_back("openExistingForWrite");
    }
    void rebuildLexicalIndexForRecipe(const std::string&) override { calls.push_back("rebuildLexicalIndexForRecipe"); }
    void invalidateExtractionForRecipeChanges(const std::map<FileType, std::string>& desired) override {
        calls.push_back("invalidateExtractionForRecipeChanges");
        invalidatedWith = desired;
    }
    std::vector<ExtractionWork> extractionWork() override {
        calls.push_back("extractionWork");
        return work;
    }
    void publishExtraction(std::int64_t id, const std::string& contentHash, const std::string& body) override {
        published[id] = {contentHash, body};
    }
    void failExtraction(std::int64_t id) override { failed.push_back(id); }
};

class FakeExtractor : public ContentExtractor {
public:
    // Keyed by file name; an absent entry returns the file's digest and "text of <name>".
    std::map<std::string, std::function<Extraction(const fs::path&)>> behaviour;
    // VIDEO is hashed under AUDIO's name, so both types get one and the same id, which the first
    // test expects to find in the desired recipes. A test may replace the whole function to make
    // ids change during a run.
    std::function<std::string(FileType)> recipe = [](FileType type) {
        return support::Hashing::sha256Hex(std::string(domain::name(type == FileType::VIDEO ? FileType::AUDIO : type)));
    };
    std::vector<fs::path> extracted;

    Extraction extract(const fs::path& source, FileType) override {
        // The source is recorded before any scripted behaviour runs, so a call that ends in an
        // exception is still listed.
        extracted.push_back(source);
        const auto found = behaviour.find(source.filename().string());
        if (found != behaviour.end()) return found->second(source);
        // The default result hashes the file as it is on disk now. That equals the digest stored
        // by pending() as long as the file was not changed in between, so the document counts as
        // unchanged.
        return {support::Hashing::sha256Hex(source), "text of " + source.filename().string()};
    }
    std::string recipeId(FileType type) override { return recipe(type); }
};

class ContentExtractionTest : public ::testing::Test {
protected:
    // Each clock read returns 1,000,000 more than the last, starting from 0. The reports print
    // that step as 1ms, so an expected "in 1ms" holds when start and end are two consecutive
    // reads; an additional read between them would change the messages.
    ContentExtractionTest() : extraction(&store, &index, &extractor, [this] { return clockReads++ * 1'000'000LL; }) {
        store.stored = domain::VeskConfig(
            1, {domain::ProjectConfig(domain::ProjectName("docs"), tree.root() / "docs", {"**/*"}, {}, true, true)}, {});
    }

    // A pending document whose file holds `bytes`, with the digest the scan saw.
    void pending(std::int64_t id, const std::string& path, FileType type, const std::string& bytes,
                 const std::string& project = "docs") {
        // The project name doubles as the folder name under the tree. Only "docs" is configured,
        // so any other project gives a real file that belongs to no known project.
        const fs::path file = tree.write(fs::path(project) / path, bytes);
        // The digest is taken after the write, from the file itself, and stands for what the scan
        // recorded. A test simulates a later edit by having the extractor return a different
        // digest.
        index.work.push_back({id, project, path, type, support::Hashing::sha256Hex(file)});
    }

    OperationReport run() {
        // Neither path needs to exist for the index, as the fake ignores the one it is given. Only
        // the message of each progress event is kept, in order of arrival.
        return extraction.extractPending("/cfg/main.yml", "/state/main.sqlite", token,
                                         [this](const ProgressEvent& event) { events.push_back(event.message); });
    }

    testing::TempTree tree;
    testing::MemoryConfigStore store;
    FakeExtractionIndex index;
    FakeExtractor extractor;
    testing::FakeToken token;
    std::int64_t clockReads = 0;
    std::vector<std::string> events;
    // Declared last because it holds pointers to the members above and its clock reads clockReads:
    // they are built before it and destroyed after it.
    ContentExtraction extraction;
};

TEST_F(ContentExtractionTest, WithoutPendingDocumentsOnlyTheRecipesAreBroughtUpToDate) {
    const OperationReport report = run();
    EXPECT_EQ(report.message(), "No pending rich/media extractions in 1ms.");
    EXPECT_EQ(report.action(), "extract");
    // An empty run reports only "processed"; the extracted, failed and skipped counts are left
    // out, not reported as zero.
    EXPECT_EQ(report.counts(), (OperationReport::Counts{{"processed", 0}}));
    EXPECT_THAT(events, IsEmpty());
    // The order matters: the index is opened before anything else, and outdated extractions are
    // invalidated before the work list is read, so that documents made pending by a recipe change
    // can be picked up in the same run.
    EXPECT_THAT(index.calls, ElementsAre("openExistingForWrite", "invalidateExtractionForRecipeChanges",
                                         "rebuildLexicalIndexForRecipe", "extractionWork"));
    EXPECT_EQ(index.invalidatedWith.size(), 6u);
    EXPECT_EQ(index.invalidatedWith.at(FileType::AUDIO), index.invalidatedWith.at(FileType::VIDEO));
    // Plain text has no extraction recipe, so it must not appear among the desired ids.
    EXPECT_EQ(index.invalidatedWith.count(FileType::TEXT), 0u);
}

TEST_F(ContentExtractionTest, EachDocumentIsExtractedFailedOrSkippedWithTwoProgressLines) {
    pending(1, "a.pdf", FileType::PDF, "pdf bytes");
    pending(2, "b.docx", FileType::OFFICE, "docx bytes");
    pending(3, "c.epub", FileType::EPUB, "epub bytes");
    // The surrounding whitespace includes U+2003, an em space, so trimming only ASCII blanks would
    // leave it in the published body and fail the comparison with "Heron text" below.
    extractor.behaviour["a.pdf"] = [](const fs::path& source) {
        return ContentExtractor::Extraction{support::Hashing::sha256Hex(source), "\n  Heron text \u2003\n"};
    };
    extractor.behaviour["b.docx"] = [](const fs::path&) -> ContentExtractor::Extraction {
        // The exception's message is expected word for word after "Failed: " in the progress line,
        // and the run has to go on to the third document.
        throw AppException(AppError::Code::OPERATION_FAILED, "Managed extraction command exited with code 21.",
                           std::nullopt);
    };
    extractor.behaviour["c.epub"] = [](const fs::path&) {
        // This digest differs from the one pending() stored for c.epub, so the text is dropped and
        // the document is reported as a changed source.
        return ContentExtractor::Extraction{std::string(64, '0'), "edited since the scan"};
    };

    const OperationReport report = run();
    EXPECT_EQ(report.message(), "Processed 3 rich/media document(s): 1 extracted, 1 failed, 1 skipped in 1ms.");
    EXPECT_EQ(report.counts(), (OperationReport::Counts{{"skipped", 1}, {"extracted", 1}, {"processed", 3}, {"failed", 1}}));
    // The order in which the counts are iterated is checked separately. It is neither alphabetical
    // nor the order used in the message, so sorting or regrouping the keys would show up here.
    const std::vector<std::string> order = {"skipped", "extracted", "processed", "failed"};
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.counts()) keys.push_back(key);
    EXPECT_EQ(keys, order);
    EXPECT_THAT(events, ElementsAre("[1/3] vesk://docs/a.pdf - Extracting", "[1/3] vesk://docs/a.pdf - Extracted",
                                    "[2/3] vesk://docs/b.docx - Extracting",
                                    "[2/3] vesk://docs/b.docx - Failed: Managed extraction command exited with code 21.",
                                    "[3/3] vesk://docs/c.epub - Extracting",
                                    "[3/3] vesk://docs/c.epub - Skipped: source changed"));
    ASSERT_EQ(index.published.size(), 1u);
    EXPECT_EQ(index.published.at(1).second, "Heron text");
    // The published hash covers the trimmed text and not the bytes of the source file, whose
    // digest only serves to detect changes.
    EXPECT_EQ(index.published.at(1).first, support::Hashing::sha256HexUtf8("Heron text"));
    // Only the document that threw is marked failed. The skipped one, id 3, is neither published
    // nor failed, so a changed source is not recorded as an error.
    EXPECT_THAT(index.failed, ElementsAre(2));
}

TEST_F(ContentExtractionTest, DocumentsThatCannotBeExtractedAreMarkedFailedWithTheReason) {
    struct Case {
        std::string project;
        std::string path;
        // Runs after pending() has written the file and queued the document, so it can delete the
        // file or script the extractor for that name.
        std::function<void()> arrange;
        std::string status;
    };
    const Case cases[] = {
        {"gone", "a.pdf", [] {}, "Failed: Project is not configured."},
        {"docs", "../outside.pdf", [] {}, "Failed: Source file is missing."},
        {"docs", "deleted.pdf", [this] { fs::remove(tree.root() / "docs" / "deleted.pdf"); },
         "Failed: Source file is missing."},
        {"docs", "blank.pdf",
         [this] {
             extractor.behaviour["blank.pdf"] = [](const fs::path& source) {
                 return ContentExtractor::Extraction{support::Hashing::sha256Hex(source), " \n\t"};
             };
         },
         "Failed: Extraction produced no searchable text."},
        {"docs", "silent.pdf",
         [this] {
             // The exception text is only blanks, so it gives no usable reason and the status
             // falls back to the general "Processing failed".
             extractor.behaviour["silent.pdf"] = [](const fs::path&) -> ContentExtractor::Extraction {
                 throw std::runtime_error("  ");
             };
         },
         "Failed: Processing failed"},
    };
    for (const Case& c : cases) {
        // The fixture is shared by all cases, so the per-case lists are emptied here. The
        // published map and the list of extracted sources are left to build up, because they are
        // checked once after the loop.
        index.work.clear();
        index.failed.clear();
        events.clear();
        pending(7, c.path, FileType::PDF, "bytes", c.project);
        // "../outside.pdf" of docs lands beside the project root, where the file does exist.
        c.arrange();
        const OperationReport report = run();
        EXPECT_EQ(report.counts().get("failed"), 1) << c.path;
        EXPECT_THAT(index.failed, ElementsAre(7)) << c.path;
        // A hard stop is needed here, since the next line reads the second event by index.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], "[1/1] " + domain::VirtualPath(c.project, c.path).toString() + " - " + c.status);
    }
    EXPECT_TRUE(index.published.empty());
    // The file outside the project root exists, so the missing-file status alone does not prove
    // that it was left unread. This shows that its path never reached the extractor.
    for (const fs::path& source : extractor.extracted) EXPECT_NE(source.filename(), "outside.pdf");
}

TEST_F(ContentExtractionTest, ARecipeThatChangesDuringTheRunLeavesTheDocumentPending) {
    pending(1, "a.pdf", FileType::PDF, "bytes");
    // Captured by reference and counted across all types, so the switch to "v2" depends on the
    // total number of recipe questions. If the number of types with a recipe changes from six, the
    // threshold below has to change with it.
    int asked = 0;
    extractor.recipe = [&asked](FileType type) {
        // The first six answers build the desired ids; the tool version changes after that.
        return support::Hashing::sha256Hex(std::string(domain::name(type)) + (asked++ < 6 ? "v1" : "v2"));
    };
    const OperationReport report = run();
    EXPECT_EQ(report.counts().get("skipped"), 1);
    EXPECT_EQ(events.back(), "[1/1] vesk://docs/a.pdf - Skipped: artifacts changed");
    // With neither a publish nor a failure recorded, the index keeps the document's earlier state,
    // and a later run can extract it under the new recipe.
    EXPECT_TRUE(index.published.empty());
    EXPECT_TRUE(index.failed.empty());
}

}  // namespace
}  // namespace vesk::app
