#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"
#include "vesk/support/json.hpp"

namespace vesk::e2e {
namespace {

using ::testing::HasSubstr;

class SearchCommandE2e : public ::testing::Test {
protected:
    E2eHome home;
    std::filesystem::path workspace = home.root() / "ws";

    void SetUp() override { std::filesystem::create_directories(workspace); }

    RunResult vesk(const std::vector<std::string>& args) { return runVesk(home, args, {.workingDirectory = workspace}); }

    // A directory-local workspace only takes projects inside it, so the
    // sample is copied in before it is registered (which scans it).
    void registerSample() {
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        std::filesystem::copy(std::string(VESK_FIXTURES_DIR) + "/sample", workspace / "sample",
                              std::filesystem::copy_options::recursive);
        RunResult added = vesk({"project", "add", "sample", "--name", "sample"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }
};

TEST_F(SearchCommandE2e, RequestErrorsExitWithTwoAndTheirHint) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"search"}, "INVALID_REQUEST: Hybrid search requires a query or manual search input."},
        {{"search", "--intent", "background"}, "INVALID_REQUEST: Hybrid search requires a query or manual search input."},
        {{"search", "-f", "paths", "--full", "deploy"},
         "INVALID_REQUEST: Path-only output cannot include bodies or line numbers."},
        {{"search", "lexical", "\"open"}, "INVALID_REQUEST: Invalid lexical query: Unterminated quoted phrase"},
        {{"search", "deploy", "lexical", "build"},
         "INVALID_REQUEST: Default hybrid inputs cannot be combined with an explicit search subcommand."},
        {{"search", "--limit", "5", "hybrid", "--limit", "6", "deploy"},
         "INVALID_REQUEST: `--limit` and `--no-limit` are mutually exclusive."},
        {{"search", "-f", "json", "hybrid", "--format", "csv", "deploy"},
         "INVALID_REQUEST: Option `--format` may be specified only once."},
        {{"search", "--limit", "0", "lexical", "x"}, "INVALID_REQUEST: Search limit must be at least 1."},
    };
    for (const Case& c : cases) {
        RunResult result = vesk(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.error;
        EXPECT_THAT(result.err, HasSubstr(c.error));
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(SearchCommandE2e, EmptyScopeGivesNoResultsLexicallyAndFailsForVectors) {
    ASSERT_EQ(vesk({"init"}).exitCode, 0);
    RunResult lexical = vesk({"search", "lexical", "tomato"});
    EXPECT_EQ(lexical.exitCode, 0);
    EXPECT_EQ(lexical.out, "No results found.\n");
    RunResult json = vesk({"search", "l", "tomato", "-f", "json"});
    EXPECT_EQ(json.out, "{\"mode\":\"lexical\",\"query\":\"tomato\",\"results\":[]}\n");
    RunResult hybrid = vesk({"search", "tomato"});
    EXPECT_EQ(hybrid.exitCode, 1);
    EXPECT_THAT(hybrid.err, HasSubstr("OPERATION_FAILED: Vector index is empty for the search scope."));
}

TEST_F(SearchCommandE2e, LexicalSearchFindsScannedFilesInEveryFormat) {
    registerSample();
    if (IsSkipped() || HasFatalFailure()) return;
    RunResult text = vesk({"search", "lexical", "compost"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("vesk://sample/guides/compost.txt:1 @"));
    EXPECT_THAT(text.out, HasSubstr("Turn the compost pile every ten days."));

    // Lines ending in a carriage return alone still count as lines.
    RunResult mac = vesk({"search", "lexical", "radishes", "--line-number"});
    EXPECT_THAT(mac.out, HasSubstr("vesk://sample/harvest-mac.txt:2 @"));
    EXPECT_THAT(mac.out, HasSubstr("2: June: first radishes"));

    RunResult json = vesk({"search", "lexical", "watering", "-f", "json"});
    support::Json parsed = support::parseJsonStrict(json.out);
    EXPECT_EQ(parsed["mode"], "lexical");
    ASSERT_EQ(parsed["results"].size(), 1u);
    EXPECT_EQ(parsed["results"][0]["virtualPath"], "vesk://sample/guides/watering.md");

    RunResult csv = vesk({"search", "lexical", "watering", "-f", "csv"});
    EXPECT_THAT(csv.out, HasSubstr("docId,virtualPath,title,score,context,snippet,body\n\"@"));
    RunResult md = vesk({"search", "lexical", "watering", "-f", "md"});
    EXPECT_THAT(md.out, HasSubstr(" vesk://sample/guides/watering.md\n\n```text\n"));
    RunResult paths = vesk({"search", "lexical", "tomato", "-f", "paths"});
    EXPECT_EQ(paths.exitCode, 0);
    EXPECT_THAT(paths.out, HasSubstr("vesk://sample/guides/compost.txt\n"));

    // Hybrid, the default, needs the model runtime, whose artifacts are not there.
    RunResult hybrid = vesk({"search", "tomato"});
    EXPECT_EQ(hybrid.exitCode, 1);
    EXPECT_THAT(hybrid.err, HasSubstr("OPERATION_FAILED: Managed artifact pull failed."));
}

TEST_F(SearchCommandE2e, ShortCommandsInADirectoryLocalWorkspaceLoadOnlyWhatTheyUse) {
    // The workspace's name is a digest of its folder's path, taken by every
    // command; loading libcrypto for it cost more than the search itself. Reads
    // of text never touch vectors, so they leave the vector extension unloaded.
    registerSample();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> notLoaded;
    };
    const std::vector<Case> cases = {
        {{"search", "lexical", "compost"}, {"libcrypto", "vec0"}},
        {{"get", "sample/**"}, {"libcrypto", "vec0"}},
        {{"get", "sample/guides/compost.txt"}, {"libcrypto", "vec0"}},
        {{"status"}, {"libcrypto"}},
        {{"project", "list"}, {"libcrypto", "vec0"}},
    };
    for (const Case& c : cases) {
        RunResult result = runVesk(home, c.args, {.workingDirectory = workspace, .environment = {{"LD_DEBUG", "libs"}}});
        EXPECT_EQ(result.exitCode, 0) << c.args.front() << result.err;
        EXPECT_THAT(result.err, HasSubstr("libc.so"));  // the loader did report what it opened
        for (const std::string& library : c.notLoaded) {
            EXPECT_THAT(result.err, ::testing::Not(HasSubstr(library))) << c.args.front() << " " << library;
        }
    }
}

}  // namespace
}  // namespace vesk::e2e
