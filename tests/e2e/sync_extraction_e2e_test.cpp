// vesk sync, system extract and system clean end to end: a project of
// Markdown, text, PDF, docx and epub files (and a workbook pandoc cannot
// read) converted by the real Debian converters laid out in the live tree of
// a fresh data home, with the real model server for the embed phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "common/model_ports_lock.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/managed_runtime_support.hpp"
#include "infra/extraction/extraction_test_support.hpp"
#include "vesk/infra/extraction/converter_process_runner.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Searches anywhere in the text, so a pattern that must cover a whole line or output has to bring
// its own ^ and $.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// The null check is needed because a path cannot be built from a null pointer. An unset variable
// and one set to nothing both give an empty path, so callers test for empty() alone.
fs::path pathFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? fs::path() : fs::path(value);
}

// SetUp leaves a registered and already scanned project, which is why tests can call `system
// extract` without scanning first. Converters are not laid out here: each test picks its own
// before it extracts or syncs.
class SyncExtractionE2e : public ::testing::Test {
protected:
    // As the first member it is constructed before the home and destroyed after it, so it spans
    // SetUp and the whole test body.
    vesk::testing::ModelPortsLock portsLock;
    void SetUp() override {
        fs::create_directories(workspace);
        fs::create_directories(temporary);
        // The files must exist before `project add`, since that command scans them.
        writeProject();
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        const RunResult added = vesk({"project", "add", "docs", "--name", "docs"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    // Six files, of which the Markdown and text ones need no converter. The other four do, and the
    // workbook is bound to fail, which gives the "4 processed, 3 extracted, 1 failed" that the
    // tests expect.
    void writeProject() {
        const fs::path docs = workspace / "docs";
        writeFile(docs / "notes.md", "# Notes\n\nThe heron waits in the reeds.\n");
        writeFile(docs / "plain.txt", "Otters float on their backs.\n");
        writeFile(docs / "paper.pdf", testing::pdfDocument({"The kingfisher dives for minnows."}));
        pandoc("docx", "# Census\n\nTwelve badgers were counted.\n", docs / "report.docx");
        pandoc("epub", "% Log\n\n# Night\n\nThe lighthouse keeper wrote letters.\n", docs / "book.epub");
        writeFile(docs / "sheet.xlsx", "not a workbook");
    }

    // Calls the system's pandoc directly, as the live tree is not laid out yet. The source file
    // lies outside the workspace, so it is not indexed, and each call overwrites it.
    void pandoc(const std::string& format, const std::string& markdown, const fs::path& target) {
        const fs::path source = home.root() / "source.md";
        writeFile(source, markdown);
        infra::ConverterProcessRunner().executeExternalProcess(
            {"/usr/bin/pandoc", "--from=markdown", "--to=" + format, "--output=" + target.string(), source.string()},
            std::nullopt);
    }

    // The converters only; the model files stay small stand-ins.
    void layOutConverters(std::map<std::string, fs::path> more = {}) {
        // emplace keeps an entry that is already there, so a caller's own tool wins: passing a
        // broken "pdfium" leaves it in place, while an empty map gets the real one.
        more.emplace("pdfium", testing::pdfTextTool());
        more.emplace("pandoc", testing::pandoc());
        // Clears the tree of an earlier call, so that a second layout in the same test holds none
        // of the previous tools.
        fs::remove_all(home.dataHome() / "vesk" / "live");
        entries = layOutLiveTree(home.dataHome(), more);
    }

    // Everything sync needs, the model server included; false when it is not built here.
    bool layOutEverything() {
        const fs::path server = pathFrom("VESK_LLAMA_SERVER");
        const fs::path models = pathFrom("VESK_LLAMA_MODELS");
        if (server.empty() || models.empty()) return false;
        layOutConverters({{"llama-server", server},
                          {"embed", models / "embed.gguf"},
                          {"expand", models / "expand.gguf"},
                          {"rerank", models / "rerank.gguf"}});
        return true;
    }

    // The working directory makes the relative "docs" resolve inside the workspace. TMPDIR sends
    // temporary files to the directory that leftovers() lists.
    RunResult vesk(const std::vector<std::string>& args) {
        return runVesk(home, args,
                       {.workingDirectory = workspace,
                        .environment = {{"LLAMA_ARG_THREADS", "2"}, {"TMPDIR", temporary.string()}}});
    }

    // Returns one entry per output line, or none when nothing matches. The exit code is checked
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> found(const std::string& word) {
        const RunResult result = vesk({"search", "lexical", word, "-f", "paths"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> paths;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) paths.push_back(line);
        return paths;
    }

    std::vector<std::string> leftovers() const { return testing::listNames(temporary); }

    // Must stay ahead of the two paths below: members are initialised in declaration order and
    // both are derived from home.root().
    E2eHome home;
    fs::path workspace = home.root() / "ws";
    fs::path temporary = home.root() / "tmp";
    std::map<std::string, fs::path> entries;
};

TEST_F(SyncExtractionE2e, SyncPrintsFivePhasesAndMakesRichDocumentsSearchableOnce) {
    if (!layOutEverything()) {
        // FAIL returns from the test, so under CI a missing model server is an error and the skip
        // is not reached.
        if (std::getenv("CI") != nullptr) FAIL() << "VESK_LLAMA_SERVER and VESK_LLAMA_MODELS are not set";
        GTEST_SKIP() << "VESK_LLAMA_SERVER/VESK_LLAMA_MODELS unset: run `bash scripts/test.sh`";
    }
    const RunResult first = vesk({"sync"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // regex_match has to consume the entire output, so the order of the five reports and the blank
    // lines between them are fixed; only durations and some details are left open.
    static const std::regex fivePhases(
        "Managed artifacts are available \\(fast local check\\) in [^\\n]+\\.\\n\\n"
        "Scanned 6 document\\(s\\): [^\\n]+\\.\\n\\n"
        "Processed 4 rich/media document\\(s\\): 3 extracted, 1 failed, 0 skipped in [^\\n]+\\.\\n\\n"
        "Embedded [^\\n]+\\.\\n\\n"
        "No orphaned index records to remove in [^\\n]+\\.\\n");
    EXPECT_TRUE(std::regex_match(first.out, fivePhases)) << first.out;
    EXPECT_THAT(first.err, HasSubstr("vesk://docs/report.docx - Extracted"));
    // The workbook's failure is reported for that document alone; the sync itself still exits with
    // 0.
    EXPECT_TRUE(matches(first.err, "vesk://docs/sheet.xlsx - Failed: Managed extraction command exited with "
                                   "code [0-9]+: [^\\n]*xlsx"))
        << first.err;

    // Comparing the whole list also catches a document that is returned twice.
    EXPECT_EQ(found("kingfisher"), std::vector<std::string>{"vesk://docs/paper.pdf"});
    EXPECT_EQ(found("badgers"), std::vector<std::string>{"vesk://docs/report.docx"});
    EXPECT_EQ(found("lighthouse"), std::vector<std::string>{"vesk://docs/book.epub"});

    const RunResult second = vesk({"sync"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // Nothing is pending although the workbook failed before: a sync does not retry a failed
    // extraction of an unchanged file.
    EXPECT_THAT(second.out, HasSubstr("\n\nNo pending rich/media extractions in "));
    EXPECT_THAT(second.err, ::testing::Not(HasSubstr("Extracting")));
    EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(SyncExtractionE2e, ExtractionAfterARescanIsServedFromTheCacheWithoutConverters) {
    layOutConverters();
    const RunResult first = vesk({"system", "extract"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Cuts the line at the first " in " to drop the duration, which differs from run to run.
    EXPECT_EQ(first.out.substr(0, first.out.find(" in ")),
              "Processed 4 rich/media document(s): 3 extracted, 1 failed, 0 skipped");

    // Converters that would fail every call: only the cache can serve the next extraction.
    const fs::path broken = home.root() / "broken-tool";
    writeFile(broken, "#!/bin/sh\necho broken >&2\nexit 9\n");
    fs::permissions(broken, fs::perms::owner_all);
    layOutConverters({{"pdfium", broken}, {"pandoc", broken}});
    // The scan makes the four documents pending again; without it the next extraction would have
    // nothing to do.
    ASSERT_EQ(vesk({"system", "scan"}).exitCode, 0);
    const RunResult again = vesk({"system", "extract"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The counts are the same although both tools now fail, so the three successes come from the
    // cache. The failed workbook was not cached: its message now carries the broken tool's exit
    // code 9 and output.
    EXPECT_EQ(again.out.substr(0, again.out.find(" in ")),
              "Processed 4 rich/media document(s): 3 extracted, 1 failed, 0 skipped");
    EXPECT_THAT(again.err, HasSubstr("sheet.xlsx - Failed: Managed extraction command exited with code 9: broken"));
    EXPECT_EQ(found("kingfisher"), std::vector<std::string>{"vesk://docs/paper.pdf"});
    EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(SyncExtractionE2e, CleanRemovesTheContentsOfARemovedProjectOnlyOnce) {
    layOutConverters();
    ASSERT_EQ(vesk({"system", "extract"}).exitCode, 0);
    // Has to come before the clean, which removes only content that no project refers to any more.
    ASSERT_EQ(vesk({"project", "remove", "docs"}).exitCode, 0);
    const RunResult clean = vesk({"system", "clean"});
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    // Five rather than six: the two plain files and the three extracted ones have content, while
    // the workbook never yielded any.
    EXPECT_TRUE(matches(clean.out, "^Removed orphaned index data for 5 unreferenced content record\\(s\\) in "
                                   "[^\\n]+\\.\\n$"))
        << clean.out;
    EXPECT_TRUE(matches(vesk({"system", "clean"}).out, "^No orphaned index records to remove in "));
}

TEST_F(SyncExtractionE2e, AFailingEmbedPhasePrintsNoReportKeepsTheExtractionsAndReleasesTheLock) {
    layOutConverters();  // the model server is a stand-in that exits at once
    const RunResult failed = vesk({"sync"});
    EXPECT_EQ(failed.exitCode, 1);
    // The earlier phases succeeded, yet their reports must not reach standard output when a later
    // phase fails; their progress still shows on standard error.
    EXPECT_EQ(failed.out, "");
    EXPECT_THAT(failed.err, HasSubstr("OPERATION_FAILED"));
    EXPECT_THAT(failed.err, HasSubstr("vesk://docs/paper.pdf - Extracted"));
    // What the scan and extract phases wrote stays, and the lock is free again.
    EXPECT_EQ(found("kingfisher"), std::vector<std::string>{"vesk://docs/paper.pdf"});
    const RunResult clean = vesk({"system", "clean"});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_THAT(leftovers(), IsEmpty());
}

// Uses no fixture, because SyncExtractionE2e's SetUp would already have created an index.
TEST(SystemCleanE2e, AWorkspaceWithoutAnIndexIsRefusedAndNoIndexIsCreated) {
    E2eHome home;
    const RunResult clean = runVesk(home, {"system", "clean"});
    EXPECT_EQ(clean.exitCode, 1);
    EXPECT_EQ(clean.out, "");
    EXPECT_THAT(clean.err, HasSubstr("The workspace index database is missing, corrupt, or incompatible."));
    // Looks through the whole home, so an index created in any other place is caught as well.
    for (const std::string& file : listFiles(home.root())) EXPECT_THAT(file, ::testing::Not(HasSubstr(".sqlite")));
}

}  // namespace
}  // namespace vesk::e2e
