/*
 * Covers the get command from its parts to the whole: size parsing, line windows and rendering are
 * called directly, then GetCommandTest runs full command lines against documents placed in the
 * harness index. h.index.bodyLimits records the limit passed with each document lookup, which
 * shows when and how bodies were asked for. A target that fails adds a message and turns the exit
 * code to 3 while the other targets are still printed. Wrong option use gives exit code 2 before
 * any lookup.
 */
#include "vesk/cli/get/get_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/read_command_harness.hpp"
#include "vesk/cli/parser/command_model.hpp"

namespace vesk::cli {
namespace {

using ::testing::ElementsAre;
using Item = GetCommand::Item;

// KB, MB and GB count in thousands, KiB, MiB and GiB in steps of 1024. The edge is 2^63 - 1:
// 8589934591GiB is (2^33 - 1) * 2^30, which still fits, while 8589934592GiB is exactly 2^63 and is
// refused.
TEST(GetFileSizeTest, AcceptsBytesAndUnitsInAnyCaseAndRefusesEverythingElse) {
    const struct {
        std::string text;
        std::int64_t bytes;
    } accepted[] = {
        {"10240", 10240},     {" 7 ", 7},           {"1B", 1},           {"1KB", 1000},
        {"10kib", 10240},     {"1MB", 1000000},     {"1MiB", 1048576},   {"2gB", 2000000000},
        {"1GiB", 1073741824}, {"0001", 1},          {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"8589934591GiB", 8589934591LL * 1073741824LL},
    };
    for (const auto& c : accepted) EXPECT_EQ(GetCommand::parseFileSize(c.text, nullptr), c.bytes) << c.text;

    const std::string syntax = "`--max-size` must be bytes or a value such as 10KB or 2MiB.";
    const std::string tooLarge = "`--max-size` is too large.";
    // Spaces around a value were accepted above, but a space before the unit is a syntax error, as
    // are signs, fractions and TB. Only ASCII digits count, so the two Arabic-Indic digits are
    // refused and not read as 12. Zero and overflow have messages of their own.
    const struct {
        std::optional<std::string> text;
        std::string message;
    } refused[] = {
        {std::nullopt, syntax}, {"", syntax},          {"1 MB", syntax},   {"1.5MB", syntax},
        {"-1", syntax},         {"+1", syntax},        {"KB", syntax},     {"1TB", syntax},
        {"١٢", syntax},         {"0", "`--max-size` must be at least 1 byte."},
        {"0KiB", "`--max-size` must be at least 1 byte."},
        {"9223372036854775808", tooLarge},             {"8589934592GiB", tooLarge},
        {"99999999999999999999999", tooLarge},
    };
    for (const auto& c : refused) {
        try {
            GetCommand::parseFileSize(c.text, nullptr);
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining texts are still
            // tried.
            ADD_FAILURE() << c.text.value_or("<absent>") << " was accepted";
        } catch (const ParameterException& failure) {
            EXPECT_EQ(failure.what(), c.message) << c.text.value_or("<absent>");
        }
    }
}

TEST(GetLinesTest, WindowsAlwaysEndInOneLineFeed) {
    // A body that ends in a line feed has an empty last line: "a\nb\n" is a, b and an empty third
    // line. Starting at 2 gives "b\n\n", starting at 3 with numbers gives "3: \n" although four
    // lines were asked for, and starting at 5 gives nothing. CRLF, CR and U+2028 also break lines,
    // and each becomes one line feed in the window.
    const struct {
        std::string body;
        // Counts from 1; without a value the window starts at the first line.
        std::optional<std::int32_t> start;
        std::optional<std::int32_t> max;
        // Numbers are those of the whole body, not of the window. Asking for them rewrites the
        // line ends even when start and max are absent.
        bool numbers;
        std::string window;
    } cases[] = {
        {"a\r\nb", std::nullopt, std::nullopt, false, "a\r\nb"},  // no option: unchanged
        {"a\nb\n", 2, std::nullopt, false, "b\n\n"},             // the empty last line stays
        {"a\nb\n", std::nullopt, 1, true, "1: a\n"},
        {"a\nb\n", 5, std::nullopt, false, ""},
        {"a\nb\n", 3, 4, true, "3: \n"},
        {"x\r\ny", std::nullopt, std::nullopt, true, "1: x\n2: y\n"},
        {"p\rq\u2028r", 2, 1, false, "q\n"},
        {"", std::nullopt, std::nullopt, true, "1: \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetCommand::selectLines(c.body, c.start, c.max, c.numbers), c.window) << c.body;
    }
}

std::string rendered(const GetCommand::Result& result, app::OutputFormat format) {
    app::BufferWriter out;
    result.render(format, out);
    return out.text();
}

TEST(GetResultTest, RendersEveryFormat) {
    const GetCommand::Result one({Item{"vesk://d/a.md", "alpha", ""}});
    const GetCommand::Result two({Item{"vesk://d/a.md", "alpha\n", "Shared notes"}, Item{"vesk://d/b.md", "say \"hi\"\nbye", ""}});

    // A single item prints its body alone, with the missing last line feed added.
    EXPECT_EQ(rendered(one, app::OutputFormat::text), "alpha\n");
    // With two items each body gets a header, and a Context line only where the context is not
    // empty. "alpha\n" already ends in a line feed and gets no second one.
    EXPECT_EQ(rendered(two, app::OutputFormat::text),
              "==> vesk://d/a.md <==\nContext: Shared notes\n\nalpha\n==> vesk://d/b.md <==\nsay \"hi\"\nbye\n");
    EXPECT_EQ(rendered(two, app::OutputFormat::md),
              "### vesk://d/a.md\n\nContext: Shared notes\n\n```text\nalpha\n```\n\n"
              "### vesk://d/b.md\n\n```text\nsay \"hi\"\nbye\n```\n\n");
    // Every CSV field of a row is quoted and inner quotes are doubled. The body's own line feeds
    // stay inside the quotes, which is why the closing quote of the first row starts a new line.
    EXPECT_EQ(rendered(two, app::OutputFormat::csv),
              "virtualPath,context,body\n\"vesk://d/a.md\",\"Shared notes\",\"alpha\n\"\n"
              "\"vesk://d/b.md\",\"\",\"say \"\"hi\"\"\nbye\"\n");
    // JSON carries the bodies exactly as given, so only the first ends in a line feed. The line
    // feed after the last brace belongs to the output, not to the data.
    EXPECT_EQ(rendered(two, app::OutputFormat::json),
              R"({"items":[{"virtualPath":"vesk://d/a.md","body":"alpha\n","context":"Shared notes"},)"
              R"({"virtualPath":"vesk://d/b.md","body":"say \"hi\"\nbye","context":""}]})"
              "\n");
    EXPECT_EQ(rendered(two, app::OutputFormat::paths), "vesk://d/a.md\nvesk://d/b.md\n");

    // Without items the text, md and paths forms are empty, while csv keeps its header and json
    // its list, so a reader of those two still gets a well-formed answer.
    const GetCommand::Result none({});
    EXPECT_EQ(rendered(none, app::OutputFormat::text), "");
    EXPECT_EQ(rendered(none, app::OutputFormat::md), "");
    EXPECT_EQ(rendered(none, app::OutputFormat::paths), "");
    EXPECT_EQ(rendered(none, app::OutputFormat::csv), "virtualPath,context,body\n");
    EXPECT_EQ(rendered(none, app::OutputFormat::json), "{\"items\":[]}\n");
}

class GetCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only documents under guides in the docs project have a context; tests that place
        // documents elsewhere see no Context line.
        h.configure({"docs", "mail"}, {domain::ContextConfig(domain::ProjectName("docs"), "/guides", "How-to pages")});
    }
    testing::ReadCommandHarness h;
};

TEST_F(GetCommandTest, AnAmbiguousDocIdListsTheCandidatesByProjectThenPath) {
    // Added with mail first and z.md before b.md, so the sorted candidate list cannot come from
    // insertion order.
    h.index.ready("mail", "x.md", "same", "abc123ff");
    h.index.ready("docs", "z.md", "same", "abc123ff");
    h.index.ready("docs", "b.md", "same", "abc123ff");
    h.index.ready("docs", "one.md", "unique", "fedcba");

    // @abc123 is the start of abc123ff, which three documents share, so it names none of them.
    // @fedcba fits one document and still prints. @ABC123 fails the shape check for its capitals
    // and @abc12 for having only five digits.
    const auto run = h.run({"get", "@abc123", "@fedcba", "@ABC123", "@abc12"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "unique\n");
    EXPECT_EQ(run.err,
              "Ambiguous DocID @abc123. Use a full Virtual Path:\n  vesk://docs/b.md\n  vesk://docs/z.md\n"
              "  vesk://mail/x.md\n"
              "DocID must look like @a1b2c3\nDocID must look like @a1b2c3\n");
}

TEST_F(GetCommandTest, GlobsIgnoreCaseAndANotReadyMatchFailsAlone) {
    h.index.ready("docs", "guides/Setup.md", "setup\n");
    h.index.ready("docs", "guides/deep/more.md", "more\n");
    h.index.ready("docs", "notes.txt", "notes\n");
    h.index.pending("docs", "guides/scan.md");

    const auto run = h.run({"get", "vesk://docs/**/*.MD", "--max-lines", "1"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out,
              "==> vesk://docs/guides/Setup.md <==\nContext: How-to pages\n\nsetup\n"
              "==> vesk://docs/guides/deep/more.md <==\nContext: How-to pages\n\nmore\n");
    EXPECT_EQ(run.err, "Indexed document is not ready: vesk://docs/guides/scan.md (pending). Run `vesk sync` after "
                       "correcting extraction failures.\n");

    // Paths come straight from the listing, without a read per document.
    const std::size_t reads = h.index.bodyLimits.size();
    const auto paths = h.run({"get", "vesk://docs/**/*.MD", "-f", "paths"});
    EXPECT_EQ(paths.exitCode, 3);
    EXPECT_EQ(paths.out, "vesk://docs/guides/Setup.md\nvesk://docs/guides/deep/more.md\n");
    // The pending document is reported even when only paths are asked for, so a paths listing
    // never passes it off as found.
    EXPECT_EQ(paths.err, run.err);
    EXPECT_EQ(h.index.bodyLimits.size(), reads);
}

TEST_F(GetCommandTest, TargetsThatNameNoDocumentFailOneByOne) {
    h.index.ready("docs", "a.md", "alpha\n");
    // Built in pieces because a literal holding the NUL would be cut off there when turned into a
    // std::string.
    const std::string nul = std::string("a") + '\0' + "b";
    // Only docs/a.md names a document; it shows that the scheme may be left out. A project with no
    // path fails with or without the slash. One document is left to print, so it has no header.
    const auto run = h.run({"get", " ", nul, "docs/a.md", "vesk://docs", "docs/"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "alpha\n");
    EXPECT_EQ(run.err, "Target must not be blank.\nInvalid file path: " + nul +
                           ": the path contains a NUL character\nExpected vesk://project/path or project/path\n"
                           "Expected vesk://project/path or project/path\n");
}

TEST_F(GetCommandTest, BodiesAreReadOnlyWithinTheLimitAndNeverForPaths) {
    // The default limit is 10240 bytes and includes that value: small.md fits exactly and big.md
    // is one byte over.
    h.index.ready("docs", "small.md", std::string(10240, 's'));
    h.index.ready("docs", "big.md", std::string(10241, 'b'));

    const auto limited = h.run({"get", "docs/small.md", "docs/big.md"});
    EXPECT_EQ(limited.exitCode, 0) << "a skip is no failure";
    EXPECT_EQ(limited.out, std::string(10240, 's') + "\n");
    EXPECT_EQ(limited.err, "Skipped vesk://docs/big.md: content is too large (10241 > 10240 bytes). Use a higher "
                           "--max-size with `vesk get`.\n");

    const auto paths = h.run({"get", "docs/small.md", "docs/big.md", "-f", "paths"});
    EXPECT_EQ(paths.exitCode, 0);
    EXPECT_EQ(paths.out, "vesk://docs/small.md\nvesk://docs/big.md\n");
    // The first run asks for both bodies with the limit 10240. The paths run still looks up each
    // named document, but with the limit 0, and so lists big.md where the first run skipped it.
    EXPECT_THAT(h.index.bodyLimits, ElementsAre(10240, 10240, 0, 0));
}

// The first two cases break more than one rule to fix the order of the checks: the conflict with
// --format=paths comes before the range of --start-line, and that before the range of --max-lines.
TEST_F(GetCommandTest, OptionRulesAreUsageErrorsCheckedBeforeAnyRead) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"get", "x", "-f", "paths", "--line-number", "--start-line", "0"},
         "INVALID_REQUEST: `--format=paths` cannot be used with `--start-line`, `--max-lines`, or `--line-number`.\n"},
        {{"get", "x", "--start-line", "0", "--max-lines", "0"}, "INVALID_REQUEST: `--start-line` must be at least 1.\n"},
        {{"get", "x", "--max-lines", "-3"}, "INVALID_REQUEST: `--max-lines` must be at least 1.\n"},
        {{"get", "x", "--max-size", "1.5MB"},
         "INVALID_REQUEST: `--max-size` must be bytes or a value such as 10KB or 2MiB.\n"},
    };
    for (const auto& c : cases) {
        const auto run = h.run(c.args);
        EXPECT_EQ(run.exitCode, 2);
        // The message is the first line of the error text; the usage help that follows is checked
        // only by its opening words.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.error);
        EXPECT_THAT(run.err, ::testing::HasSubstr("Usage: vesk get"));
        EXPECT_EQ(run.out, "");
    }
    // Checked after all cases: even a lookup in one of them would have left an entry here.
    EXPECT_TRUE(h.index.bodyLimits.empty());
}

}  // namespace
}  // namespace vesk::cli
