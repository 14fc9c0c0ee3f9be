/*
 * Checks the status report from its inputs to its printed form: the index state, project
 * statistics, artifacts, warnings and the tips that follow from them. The configuration, artifacts
 * and statistics come from in-memory fakes, while the presence and size of the database and config
 * files are real, taken from a temporary tree. A test therefore sets up the fakes and writes files
 * first, then asks for a report. Later tests call the gap warnings and the result's constructor
 * directly, and the last one runs the whole command through the command-line harness.
 */
#include "vesk/app/status/system_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/project/project_command_harness.hpp"
#include "cli/read_command_harness.hpp"
#include "vesk/cli/status/status_command.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Stats = ProjectStats;

// The operations that would change or copy artifacts throw, so a status report that reached one of
// them would fail its test. Only inspect() answers.
class FakeArtifacts final : public ArtifactProvisioner {
public:
    std::vector<ArtifactState> states;
    PullReport pull(bool, const ProgressListener&) override { throw std::logic_error("status never pulls"); }
    ArchiveReport exportArchive(const std::filesystem::path&, const ProgressListener&) override {
        throw std::logic_error("status never exports");
    }
    ArchiveReport importArchive(const std::filesystem::path&, const ProgressListener&) override {
        throw std::logic_error("status never imports");
    }
    std::vector<ArtifactState> inspect() override { return states; }
};

// Answers the statistics query with a fixed map, or fails it.
class StatsIndex final : public scantest::FakeWorkspaceIndex {
public:
    std::map<std::string, Stats> stats;
    // When set, it is thrown in place of an answer, standing for a database that exists but cannot
    // be read.
    std::optional<AppException> failure;
    std::vector<std::vector<std::string>> asked;
    // The requested names are recorded before the failure is thrown, so a test can still see that
    // the query was made. The map is returned as it stands, whatever names were asked for, which
    // lets a test leave a configured project without a row.
    std::map<std::string, Stats> projectStats(const std::filesystem::path&,
                                              const std::vector<std::string>& projects) override {
        asked.push_back(projects);
        if (failure) throw *failure;
        return stats;
    }
};

// Takes its argument by value, so a table row can wrap counts(...) and get back a changed copy.
Stats blankOnly(Stats s) {
    s.blankOnly = true;
    return s;
}

// All eight parameters have the same type, so the compiler cannot catch a swapped pair; keep the
// order documents, ready, pending, failed, lexical, chunks, embeddings, vectors. Other fields of
// Stats keep their defaults.
Stats counts(std::int64_t documents, std::int64_t ready, std::int64_t pending, std::int64_t failed, std::int64_t lexical,
             std::int64_t chunks, std::int64_t embeddings, std::int64_t vectors) {
    Stats s;
    s.documents = documents;
    s.ready = ready;
    s.pending = pending;
    s.failed = failed;
    s.lexical = lexical;
    s.chunks = chunks;
    s.embeddings = embeddings;
    s.vectors = vectors;
    return s;
}

class SystemStatusTest : public ::testing::Test {
protected:
    std::filesystem::path config() const { return dirs / "ws" / "config.yml"; }
    // Only names the path. The file exists once a test writes ws/index.sqlite, and that decides
    // whether the statistics are queried at all.
    std::filesystem::path database() const { return dirs / "ws" / "index.sqlite"; }

    // Replaces the whole stored configuration. A project called "archive" is kept out of the
    // default search scope, and the others are in it, so both forms of that line can be tested.
    void projects(const std::vector<std::string>& names) {
        std::vector<domain::ProjectConfig> configured;
        for (const std::string& name : names) {
            configured.emplace_back(domain::ProjectName(name), dirs.folder(name), std::vector<std::string>{"**/*"},
                                    std::vector<std::string>{}, name != "archive", true);
        }
        store.stored = domain::VeskConfig(1, std::move(configured), {});
    }

    // Each call reads the fakes and the file system again, so a test may change them and ask for a
    // second report.
    SystemStatus::StatusResult report() {
        return status.status("main", "default", config(), database(), dirs / "ws" / "vesk.log", dirs / "ws" / "lock");
    }
    static std::string text(const SystemStatus::StatusResult& result) {
        BufferWriter out;
        result.render(OutputFormat::text, out);
        return out.text();
    }

    testing::TempTree dirs;
    testing::MemoryConfigStore store;
    FakeArtifacts artifacts;
    StatsIndex index;
    // Must stay below the three fakes: members are constructed in declaration order, and this one
    // is built from them. It sees what tests put into them later.
    SystemStatus status{store, artifacts, index};
};

TEST_F(SystemStatusTest, AMissingIndexLeavesProjectsUnknownAndPointsToSync) {
    projects({"docs", "archive"});
    // The fields are id, version, path, whether it is installed, and size in bytes; 2048 / 1024 is
    // printed as 2.0 KB.
    artifacts.states = {{"llama-server", "b1", "/data/llama-server", true, 2048}};
    const SystemStatus::StatusResult result = report();
    EXPECT_EQ(result.indexStatus(), "missing");
    EXPECT_THAT(index.asked, IsEmpty()) << "a missing index is never opened, so never created";
    EXPECT_THAT(result.warnings(), ElementsAre("Index database is missing. Run `vesk sync`."));
    const std::string printed = text(result);
    const std::string ws = dirs.root().string() + "/ws";
    // The whole text is compared, which fixes the order of the sections and the column widths.
    // With the statistics unknown, the Projects section shows no document or index totals. The
    // config file was never written, hence its "(missing)", but this raises no warning.
    EXPECT_EQ(printed, "Vesk Status\n===========\n\n"
                       "Workspace\n---------\n"
                       "  Name:             main\n"
                       "  Source:           default\n"
                       "  Config:           " + ws + "/config.yml (missing)\n"
                       "  Index DB:         " + ws + "/index.sqlite\n"
                       "  Log:              " + ws + "/vesk.log\n"
                       "  Lock:             " + ws + "/lock\n\n"
                       "Index\n-----\n"
                       "  Status:           missing\n"
                       "  Database:         " + ws + "/index.sqlite (missing)\n"
                       "  Compatible:       no\n\n"
                       "Projects\n--------\n"
                       "  Configured:       2\n\n"
                       "  docs                 vesk://docs/\n"
                       "    Root:           " + (dirs / "docs").string() + "\n"
                       "    Default search scope: yes\n"
                       "    Stats:          unknown (index database unavailable)\n\n"
                       "  archive              vesk://archive/\n"
                       "    Root:           " + (dirs / "archive").string() + "\n"
                       "    Default search scope: no\n"
                       "    Stats:          unknown (index database unavailable)\n\n"
                       "Managed Artifacts\n-----------------\n"
                       "  llama-server:     installed (b1)\n"
                       "                    /data/llama-server [2.0 KB]\n\n"
                       "Health Warnings\n---------------\n"
                       "  ! Index database is missing. Run `vesk sync`.\n\n"
                       "Tips\n----\n"
                       "  * Refresh the index:    vesk sync\n");
}

TEST_F(SystemStatusTest, AnIncompatibleIndexCarriesTheStoresMessageAndHint) {
    projects({"docs"});
    // Any content will do: the file only has to exist so that the index is asked, and the failure
    // below supplies the outcome.
    dirs.write("ws/index.sqlite", "not a database");
    index.failure = AppException(AppError::Code::OPERATION_FAILED,
                                 "The workspace index database is missing, corrupt, or incompatible.", "Run `vesk sync`.");
    const SystemStatus::StatusResult result = report();
    EXPECT_EQ(result.indexStatus(), "incompatible");
    EXPECT_TRUE(result.databaseExists());
    // "not a database" is 14 bytes long. The size is reported even though the index cannot be
    // used.
    EXPECT_EQ(result.databaseSize(), 14);
    EXPECT_THAT(index.asked, ElementsAre(ElementsAre("docs")));
    // The message and the hint of the exception are joined by a space into one warning.
    EXPECT_THAT(result.warnings(),
                ElementsAre("The workspace index database is missing, corrupt, or incompatible. Run `vesk sync`."));
    // Unknown statistics are absent, which is not the same as a project whose counts are all zero.
    EXPECT_FALSE(result.projects()[0].stats().has_value());
    EXPECT_THAT(text(result), HasSubstr("  Size:             14 B\n  Compatible:       no\n"));
}

TEST_F(SystemStatusTest, AnEmbeddedWorkspaceIsHealthyAndWritesNoWarningsInJson) {
    projects({"docs", "archive"});
    dirs.write("ws/index.sqlite", "sqlite bytes");
    // The file only has to exist, so that the path is printed without "(missing)"; the settings
    // themselves come from the store.
    dirs.write("ws/config.yml", "version: 1\n");
    Stats docs = counts(3, 3, 0, 0, 3, 7, 7, 7);
    docs.updatedAt = "2026-12-18 00:59:59";
    // The totals are sums over both projects: 3 + 1 = 4 documents and 7 + 2 = 9 chunks, embeddings
    // and vectors.
    index.stats = {{"docs", docs}, {"archive", counts(1, 1, 0, 0, 1, 2, 2, 2)}};
    artifacts.states = {{"embed-model", "q8", "/data/embed.gguf", true, 5 * 1024 * 1024}};

    const SystemStatus::StatusResult result = report();
    EXPECT_EQ(result.indexStatus(), "ready");
    EXPECT_THAT(result.warnings(), IsEmpty());
    const std::string printed = text(result);
    EXPECT_THAT(printed, HasSubstr("  Configured:       2\n"
                                   "  Documents:        4 total, 4 ready, 0 pending, 0 failed\n"
                                   "  Index:            4 lexical, 9 chunks, 9 embeddings, 9 vectors\n\n"
                                   "  docs                 vesk://docs/\n"));
    EXPECT_THAT(printed, HasSubstr("    Documents:      3 total, 3 ready, 0 pending, 0 failed\n"
                                   "    Index:          3 lexical, 7 chunks, 7 embeddings, 7 vectors\n"
                                   "    Last updated:   2026-12-18 00:59:59\n"));
    EXPECT_THAT(printed, HasSubstr("  Config:           " + config().string() + "\n"));
    EXPECT_THAT(printed, HasSubstr("/data/embed.gguf [5.0 MB]\n"));
    // The report ends here because without warnings there is no Tips section.
    EXPECT_THAT(printed, EndsWith("Health Warnings\n---------------\n  No health warnings\n"));

    // JSON is written by writeJson, since render() refuses every format but text for this result.
    support::JsonWriter json;
    result.writeJson(json);
    const support::Json parsed = support::parseJsonStrict(json.str());
    // An empty warning list is left out of the JSON instead of being written as an empty array.
    EXPECT_FALSE(parsed.contains("warnings"));
    EXPECT_EQ(parsed["indexStatus"], "ready");
    // The length of "sqlite bytes" written above.
    EXPECT_EQ(parsed["databaseSize"], 12);
    EXPECT_EQ(parsed["projects"][0]["stats"]["vectors"], 7);
    EXPECT_EQ(parsed["artifacts"][0]["available"], true);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    // ElementsAre compares positions as well, so the keys must also keep this order.
    EXPECT_THAT(keys, ElementsAre("workspace", "source", "configFile", "configExists", "databaseFile", "databaseExists",
                                  "databaseSize", "logFile", "lockFile", "projects", "artifacts", "indexStatus"));
}

TEST_F(SystemStatusTest, WarningsComeInOrderAndTheTipsFollowThem) {
    projects({"docs", "archive"});
    dirs.write("ws/index.sqlite", "x");
    // archive has no statistics row: it counts as zeros and gets no gap warning.
    index.stats = {{"docs", counts(4, 2, 1, 1, 1, 5, 3, 3)}};
    std::string longId(20, 'm');
    artifacts.states = {{longId, "v2", "/data/m", false, 0}, {"ocr", "v1", "/data/ocr", true, 10}};

    const SystemStatus::StatusResult result = report();
    EXPECT_THAT(result.warnings(),
                ElementsAre("Project `docs` has 1 pending extraction document(s). Run `vesk sync`.",
                            "Project `docs` has 1 failed extraction document(s). Inspect the log, resolve the issue, "
                            "then run `vesk sync`.",
                            "Project `docs` has ready documents missing lexical index rows. Run `vesk sync`.",
                            "Project `docs` has chunks missing embeddings. Run `vesk system embed`.",
                            "1 managed artifact(s) are missing. Run `vesk system pull`."));
    // The index was readable, so a project without a row has known zero counts here, unlike the
    // absent statistics of an unreadable index.
    EXPECT_EQ(result.projects()[1].stats(), Stats::empty());
    const std::string printed = text(result);
    // A 20-character id widens the label column to 22 for every artifact.
    EXPECT_THAT(printed, HasSubstr("  " + longId + ": missing (v2)\n" + std::string(24, ' ') + "/data/m\n"));
    // The label is padded to 22 characters after an indent of 2, which is why the paths start at
    // column 24. An installed artifact shows its size behind the path; the missing one above shows
    // none.
    EXPECT_THAT(printed, HasSubstr("  ocr:                  installed (v1)\n" + std::string(24, ' ') + "/data/ocr [10 B]\n"));
    // Five warnings lead to three tips: the three that name `vesk sync` share a single one.
    EXPECT_THAT(printed, EndsWith("Tips\n----\n"
                                  "  * Process pending docs: vesk sync\n"
                                  "  * Generate embeddings: vesk system embed\n"
                                  "  * Install artifacts:    vesk system pull\n"));
}

TEST_F(SystemStatusTest, NoProjectsOrNoDocumentsSayWhatToRunFirst) {
    dirs.write("ws/index.sqlite", "x");
    // The store still holds no projects and the database file exists, so only the advice to add a
    // project appears.
    const SystemStatus::StatusResult empty = report();
    EXPECT_THAT(empty.warnings(), ElementsAre("No projects are configured. Run `vesk project add <root>`."));
    EXPECT_THAT(text(empty), HasSubstr("Projects\n--------\n  No projects configured\n\n"));
    EXPECT_THAT(text(empty), HasSubstr("  No managed artifacts for this platform\n"));
    EXPECT_THAT(text(empty), EndsWith("Tips\n----\n  * Add a project:        vesk project add <root>\n"));

    projects({"docs"});
    // The zero total raises this warning. An empty project beside one that has documents does not,
    // as the archive project in the previous test shows.
    index.stats = {{"docs", counts(0, 0, 0, 0, 0, 0, 0, 0)}};
    EXPECT_THAT(report().warnings(), ElementsAre("No indexed documents were found. Run `vesk sync`."));
}

TEST(SystemStatusGapTest, EachConditionAddsItsOwnWarning) {
    const struct {
        Stats stats;
        // Holds each warning without its common "Project `p` " start, which the loop puts in
        // front.
        std::vector<std::string> rests;
    } cases[] = {
        {counts(5, 5, 0, 0, 5, 5, 3, 3), {"has chunks missing embeddings. Run `vesk system embed`."}},
        {counts(5, 5, 0, 0, 5, 5, 5, 4), {"has embedding/vector count mismatch. Run `vesk system embed`."}},
        {counts(2, 2, 0, 0, 2, 0, 0, 0), {"has ready documents but no chunks. Run `vesk sync`."}},
        {counts(1, 0, 1, 0, 0, 0, 0, 0), {"has 1 pending extraction document(s). Run `vesk sync`."}},
        {counts(3, 3, 0, 0, 3, 6, 6, 6), {}},
        // Blank bodies make no chunks, so none are missing.
        {blankOnly(counts(2, 2, 0, 0, 2, 0, 0, 0)), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const std::string& rest : c.rests) expected.push_back("Project `p` " + rest);
        // The full list is compared, so an extra warning fails the case just as a missing one
        // does. A project with ready documents and no chunks, for example, must get one warning,
        // not a second one about embeddings.
        EXPECT_EQ(SystemStatus::indexGapWarnings("p", c.stats), expected) << c.stats.toString();
    }
}

TEST(SystemStatusResultTest, RefusesEveryFormatButTextBeforeWriting) {
    const SystemStatus::StatusResult result("main", "flag", "/c", false, "/d", false, 0, "/l", "/k", {}, {}, "missing",
                                            {"w"});
    for (OutputFormat format : {OutputFormat::json, OutputFormat::csv, OutputFormat::md, OutputFormat::paths}) {
        BufferWriter out;
        EXPECT_THROW(result.render(format, out), support::InvalidArgument);
        // The format has to be checked before the first write; otherwise a refused call would
        // leave part of a report behind.
        EXPECT_EQ(out.text(), "");
    }
}

TEST(StatusCommandTest, ReportsTheSelectedWorkspaceAsTextWithTheSourceInLowerCase) {
    testing::MemoryConfigStore store;
    FakeArtifacts artifacts;
    StatsIndex index;
    const SystemStatus status(store, artifacts, index);
    // The harness owns the workspace but needs the command factory when it is constructed. The
    // factory captures this pointer by reference, and it is filled in once the harness exists.
    const ActiveWorkspace* active = nullptr;
    testing::ReadCommandHarness h({{"status", {}, "Show workspace paths, project statistics, warnings, and model information.",
                                     [&]() -> std::unique_ptr<cli::CliCommand> {
                                         // Dereferences the pointer, so the factory must not run
                                         // before the assignment below; it is called for when a
                                         // command is run.
                                         return std::make_unique<cli::StatusCommand>(status, *active);
                                     }}});
    active = &h.workspace();

    const testing::CommandRun run = h.run({"-w", "papers", "status"});
    // Stops the test on failure, because the checks below need the output and the result of a
    // successful run.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("  Name:             papers\n  Source:           flag\n"));
    EXPECT_THAT(run.out, HasSubstr("papers.yml (missing)\n"));
    const auto* result = dynamic_cast<const SystemStatus::StatusResult*>(run.result.get());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->indexStatus(), "missing");
    // Asking for the status must not create the database as a side effect.
    EXPECT_FALSE(std::filesystem::exists(result->databaseFile()));
}

}  // namespace
}  // namespace vesk::app
