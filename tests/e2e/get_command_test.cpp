/*
 * Checks `vesk get` from the outside by comparing its exit code, standard output and standard
 * error with exact expected text. The fixture builds a fresh workspace for each test, writing the
 * files before the projects are added, and the tests then run tables of cases against it. One
 * table covers the ways to name a document together with size limits and failures, one the output
 * formats, and one the rejected options. Expected texts depend on the bytes written in SetUp, so a
 * change there has to be carried into the tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "vesk/support/json.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two scanned projects, docs and mail, in one directory-local workspace.
class GetCommandE2e : public ::testing::Test {
protected:
    fs::path workspace() const { return home.home() / "work"; }
    fs::path docs() const { return workspace() / "docs"; }

    RunResult vesk(const std::vector<std::string>& args, std::optional<fs::path> directory = std::nullopt) {
        return runVesk(home, args, {.workingDirectory = directory.value_or(workspace())});
    }

    // The DocID that lexical search shows for the best document matching `word`.
    std::string docId(const std::string& word) {
        const RunResult found = vesk({"search", "lexical", word, "-f", "json"});
        const support::Json parsed = support::parseJsonStrict(found.out);
        // Returns a marker instead of indexing an empty array, so a search without hits shows up
        // as a readable mismatch in the calling test.
        if (parsed["results"].empty()) return "<no results>";
        return parsed["results"][0]["docId"].get<std::string>();
    }

    void SetUp() override {
        fs::create_directories(workspace());
        // vesk() runs in workspace() by default, so the directory must exist first, and the
        // relative names "docs" and "mail" below resolve against it.
        ASSERT_EQ(vesk({"init"}).exitCode, 0);
        writeFile(docs() / "guides" / "setup.md", "Setup guide\r\nstep two\nstep three\n");
        writeFile(docs() / "guides" / "Deep" / "tune.md", "Tuning notes\n");
        // 10239 letters and a newline make 10240 bytes, exactly the default limit. huge.txt has
        // one letter more, 10241 bytes, and is the smallest file to be skipped.
        writeFile(docs() / "limit.txt", std::string(10239, 'l') + "\n");
        writeFile(docs() / "huge.txt", std::string(10240, 'h') + "\n");
        // The content is no real PDF, so the document stays pending and serves the "not ready"
        // case.
        writeFile(docs() / "scan.pdf", "%PDF-1.4 not really");
        // The same text in both projects gives both files one DocID, which the "ambiguous docid"
        // case needs.
        writeFile(docs() / "same.txt", "twin words\n");
        writeFile(workspace() / "mail" / "same.txt", "twin words\n");
        ASSERT_EQ(vesk({"project", "add", "docs"}).exitCode, 0);
        ASSERT_EQ(vesk({"project", "add", "mail"}).exitCode, 0);
        // The context is set on a folder and is expected for files at any depth below it, such as
        // guides/Deep/tune.md, but not for docs/limit.txt.
        ASSERT_EQ(vesk({"context", "set", "-p", "docs", "/guides", "Install help"}).exitCode, 0);
    }

    E2eHome home;
};

TEST_F(GetCommandE2e, ResolvesEveryTargetFormAndEnforcesTheLimits) {
    const std::string setup = "Context: Install help\n\nSetup guide\r\nstep two\nstep three\n";
    const std::string setupId = docId("setup");
    // A DocID has seven characters, like the unknown "@000000" below. The "<no results>" marker
    // has twelve, so a failed search stops the test here.
    ASSERT_EQ(setupId.size(), 7u) << setupId;
    // The cases complete this message with the limit in force: 10240 by default, or 10000 for
    // 10KB, which counts in thousands. 11kib is 11264 bytes, so the 10241-byte file passes.
    const std::string huge = "Skipped vesk://docs/huge.txt: content is too large (10241 > ";
    const std::string sizeHint = " bytes). Use a higher --max-size with `vesk get`.\n";
    // Each case runs in its own directory, since relative files resolve against it:
    // "guides/setup.md" is found from docs, not from the workspace.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        fs::path directory;
        int exitCode;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"docid", {setupId}, workspace(), 0, setup, ""},
        {"virtual path", {"vesk://docs/guides/setup.md"}, workspace(), 0, setup, ""},
        {"project path", {"docs/guides/setup.md"}, workspace(), 0, setup, ""},
        {"backslashes", {"docs\\guides\\setup.md"}, workspace(), 0, setup, ""},
        {"relative file", {"guides/setup.md"}, docs(), 0, setup, ""},
        {"dotted file", {"./docs/guides/setup.md"}, workspace(), 0, setup, ""},
        {"absolute file", {(docs() / "guides" / "setup.md").string()}, docs() / "guides", 0, setup, ""},
        {"home file", {"~/work/docs/guides/setup.md"}, docs(), 0, setup, ""},
        {"glob", {"vesk://docs/guides/**/*.MD"}, workspace(), 0, "Context: Install help\n\nTuning notes\n", ""},
        {"glob of two", {"docs/guides/{setup,Deep/tune}.md", "--max-lines", "1"}, workspace(), 0,
         "==> vesk://docs/guides/Deep/tune.md <==\nContext: Install help\n\nTuning notes\n"
         "==> vesk://docs/guides/setup.md <==\nContext: Install help\n\nSetup guide\n",
         ""},
        {"lines", {"docs/guides/setup.md", "--start-line", "2", "--line-number"}, workspace(), 0,
         "Context: Install help\n\n2: step two\n3: step three\n4: \n", ""},
        {"at the limit", {"docs/limit.txt"}, workspace(), 0, std::string(10239, 'l') + "\n", ""},
        {"over the limit", {"docs/huge.txt"}, workspace(), 0, "", huge + "10240" + sizeHint},
        {"smaller limit", {"docs/huge.txt", "--max-size", "10KB"}, workspace(), 0, "", huge + "10000" + sizeHint},
        {"larger limit", {"docs/huge.txt", "--max-size", "11kib", "--max-lines", "1"}, workspace(), 0,
         std::string(10240, 'h') + "\n", ""},
        {"paths ignore the limit", {"docs/huge.txt", "-f", "paths"}, workspace(), 0, "vesk://docs/huge.txt\n", ""},
        {"ambiguous docid", {docId("twin")}, workspace(), 1, "", "<filled below>"},
        {"missing document", {"vesk://docs/none.md"}, workspace(), 1, "", "Document not found: vesk://docs/none.md\n"},
        {"project root", {"docs"}, workspace(), 1, "", "Document not found in index: " + docs().string() + "\n"},
        {"outside every root", {"/etc/hosts"}, workspace(), 1, "", "Document not found in index: /etc/hosts\n"},
        {"unknown project", {"vesk://nursery/a.md"}, workspace(), 1, "", "Project not found: nursery\n"},
        {"no path", {"vesk://docs/"}, workspace(), 1, "", "Expected vesk://project/path or project/path\n"},
        {"bad segment", {"vesk://docs/../x.md"}, workspace(), 1, "", "Document path contains an invalid segment\n"},
        {"no match", {"vesk://docs/*.xyz"}, workspace(), 1, "", "No documents matched: vesk://docs/*.xyz\n"},
        {"not ready", {"docs/scan.pdf"}, workspace(), 1, "",
         "Indexed document is not ready: vesk://docs/scan.pdf (pending). Run `vesk sync` after correcting extraction "
         "failures.\n"},
        {"some failed", {"docs/limit.txt", "@000000", "docs/huge.txt"}, workspace(), 3,
         std::string(10239, 'l') + "\n",
         "Document not found: @000000\n" + huge + "10240" + sizeHint},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"get"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = vesk(args, c.directory);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << c.name;
        // The start of this message is left unchecked, so the err field of the case is only a
        // placeholder; the check covers the advice and both candidate paths in order.
        if (c.name == "ambiguous docid") {
            EXPECT_THAT(result.err, HasSubstr(". Use a full Virtual Path:\n  vesk://docs/same.txt\n  vesk://mail/same.txt\n"));
        } else {
            EXPECT_EQ(result.err, c.err) << c.name;
        }
    }
}

TEST_F(GetCommandE2e, RendersEveryFormat) {
    // One document has a context and the other has none, so each format shows how it renders both:
    // text and md leave the context line out, csv and json keep an empty value.
    const std::vector<std::string> targets = {"get", "docs/guides/Deep/tune.md", "mail/same.txt"};
    struct Case {
        std::string format;
        std::string out;
    };
    // The bodies keep their final newline, which therefore falls inside the closing quote in csv
    // and before the closing fence in md.
    const std::vector<Case> cases = {
        {"text", "==> vesk://docs/guides/Deep/tune.md <==\nContext: Install help\n\nTuning notes\n"
                 "==> vesk://mail/same.txt <==\ntwin words\n"},
        {"md", "### vesk://docs/guides/Deep/tune.md\n\nContext: Install help\n\n```text\nTuning notes\n```\n\n"
               "### vesk://mail/same.txt\n\n```text\ntwin words\n```\n\n"},
        {"csv", "virtualPath,context,body\n\"vesk://docs/guides/Deep/tune.md\",\"Install help\",\"Tuning notes\n\"\n"
                "\"vesk://mail/same.txt\",\"\",\"twin words\n\"\n"},
        {"json", R"({"items":[{"virtualPath":"vesk://docs/guides/Deep/tune.md","body":"Tuning notes\n",)"
                 R"("context":"Install help"},{"virtualPath":"vesk://mail/same.txt","body":"twin words\n","context":""}]})"
                 "\n"},
        {"paths", "vesk://docs/guides/Deep/tune.md\nvesk://mail/same.txt\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = targets;
        args.insert(args.end(), {"--format", c.format});
        const RunResult result = vesk(args);
        EXPECT_EQ(result.exitCode, 0) << c.format << result.err;
        EXPECT_EQ(result.out, c.out) << c.format;
    }
    // Even when nothing is found, standard output must hold a complete JSON document, so a caller
    // can parse it before looking at the exit code.
    const RunResult none = vesk({"get", "vesk://docs/none.md", "-f", "json"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "{\"items\":[]}\n");
}

TEST_F(GetCommandE2e, OptionMistakesAreUsageErrors) {
    // The target "x" names no document, so exit code 2 instead of 1 also shows that options are
    // checked before any lookup. 9223372036854775807 is the largest signed 64-bit value: it fits
    // by itself, but multiplying it by 1000 for KB overflows. "1 MB" fails because of the space.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"get", "x", "-f", "paths", "--line-number"},
         "`--format=paths` cannot be used with `--start-line`, `--max-lines`, or `--line-number`."},
        {{"get", "x", "--start-line", "0"}, "`--start-line` must be at least 1."},
        {{"get", "x", "--max-lines", "0"}, "`--max-lines` must be at least 1."},
        {{"get", "x", "--max-size", "1 MB"}, "`--max-size` must be bytes or a value such as 10KB or 2MiB."},
        {{"get", "x", "--max-size", "0GB"}, "`--max-size` must be at least 1 byte."},
        {{"get", "x", "--max-size", "9223372036854775807KB"}, "`--max-size` is too large."},
        {{"get", "x", "--start-line", "two"}, "--start-line"},
        {{"get", "x", "-f", "yaml"}, "yaml"},
        {{"get"}, "<targets>"},
    };
    // The last three cases give only a fragment, the option, value or argument name that the
    // message has to mention.
    for (const auto& [args, message] : cases) {
        const RunResult result = vesk(args);
        EXPECT_EQ(result.exitCode, 2) << message;
        EXPECT_THAT(result.err, HasSubstr("INVALID_REQUEST: "));
        EXPECT_THAT(result.err, HasSubstr(message));
        EXPECT_THAT(result.err, HasSubstr("Usage: vesk get"));
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace vesk::e2e
