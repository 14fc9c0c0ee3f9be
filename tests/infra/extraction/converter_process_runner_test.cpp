// The converter runner with small shell tools: what reaches the tool, how
// each way of failing is reported, and that nothing of a call (capture files,
// scratch folder, the tool or its children) is left after it, time-outs included.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "infra/extraction/extraction_test_support.hpp"
#include "infra/runtime/artifact_fixtures.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/extraction/converter_process_runner.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Running and not a zombie.
bool alive(pid_t pid) {
    // The command name stands in parentheses and may contain ")" itself, so the search runs from
    // the end; the state letter comes one blank later. In "12 (a) b) S 1" that letter is S. Text
    // without a parenthesis counts as not alive.
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives each test its own tool folder, its own TMPDIR and a runner with short durations. TMPDIR is
// already redirected when the runner is built, and entries() of that folder shows what a call has
// left behind.
class ConverterProcessRunnerTest : public ::testing::Test {
protected:
    // The file name is fixed, so a second call within a test replaces the first script.
    fs::path tool(const std::string& body) { return testing::writeTool(tools.root(), "tool", body); }

    // The failure of running `command`; fails the test when it succeeds.
    app::AppError failure(const std::vector<std::string>& command) {
        try {
            runner.executeExternalProcess(command, std::nullopt);
        } catch (const app::AppException& error) {
            return error.error();
        }
        // Reached only when no exception came. The failure is recorded without ending the test,
        // and the placeholder error lets the caller's comparisons go on.
        ADD_FAILURE() << "the command succeeded";
        return app::AppError(app::AppError::Code::INTERNAL_ERROR, "");
    }

    testing::TempTree tools;
    testing::PrivateTemporaryFolder temporary;
    ConverterProcessRunner runner{{std::chrono::milliseconds(400), std::chrono::milliseconds(400)}};
};

// Each argument holds something a shell would alter if the command passed through one: a blank,
// quotes, a variable, a wildcard with a command separator, and nothing at all.
TEST_F(ConverterProcessRunnerTest, ArgumentsReachTheToolUnchangedInItsWorkingDirectory) {
    // The script prints its working directory, then one bracketed line for each argument, so an
    // argument that was split, expanded or dropped changes the output. The empty one must still
    // show as [].
    const fs::path script = tool("pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    const std::vector<std::string> arguments = {"two words", "\"quoted\"", "$HOME", "*; rm -rf x", ""};
    std::vector<std::string> command{script.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string output = runner.executeExternalProcess(command, tools.root());
    EXPECT_EQ(output, tools.root().string() + "\n[two words]\n[\"quoted\"]\n[$HOME]\n[*; rm -rf x]\n[]\n");
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST_F(ConverterProcessRunnerTest, TheToolSeesOnlyItsStandardStreamsAndAPrivateCaptureFolder) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    // The script lists its open descriptors, prints the mode of the folder that holds its captured
    // stdout, then copies stdin. Any input would therefore follow the mode at the end of the
    // output.
    const std::string output = runner.executeExternalProcess(
        {tool("ls /proc/$$/fd; stat -c %a \"$(dirname \"$(readlink /proc/$$/fd/1)\")\"; cat").string()},
        std::nullopt);
    ::close(leaked);
    // Descriptors are compared as whole lines, so looking for "3" cannot match inside "13".
    std::set<std::string> descriptors;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) descriptors.insert(line);
    EXPECT_TRUE(descriptors.count("0") && descriptors.count("1") && descriptors.count("2")) << output;
    // The shell's own descriptor for its script may show; the test's must not.
    EXPECT_FALSE(descriptors.count(std::to_string(leaked))) << output;
    EXPECT_THAT(output, ::testing::EndsWith("700\n"));  // and stdin was empty
}

TEST_F(ConverterProcessRunnerTest, ExitCodesAndOutputsBecomeFixedMessages) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::string long600(600, 'e');
    // The reason comes from stderr, or from stdout when stderr is blank, and is stripped; with
    // neither, the sentence ends in a full stop. The 600 letters are cut to 500 plus three dots.
    // The byte \377 cannot occur in UTF-8, so the last two outputs are unreadable: that fails a
    // tool that exited with 0 and takes precedence over exit code 5.
    const Case cases[] = {
        {"echo '  bad input  ' >&2; exit 2", "Managed extraction command exited with code 2: bad input"},
        {"exit 1", "Managed extraction command exited with code 1."},
        {"echo 'only on stdout'; exit 3", "Managed extraction command exited with code 3: only on stdout"},
        {"printf '" + long600 + "' >&2; exit 4",
         "Managed extraction command exited with code 4: " + std::string(500, 'e') + "..."},
        {"printf '\\377\\376' ; exit 0", "Could not read managed extraction stdout."},
        {"printf '\\377' >&2; exit 5", "Could not read managed extraction stderr."},
    };
    for (const Case& c : cases) {
        const app::AppError error = failure({tool(c.body).string()});
        EXPECT_THAT(error.message, StartsWith(c.message)) << c.body;
        EXPECT_EQ(error.code, app::AppError::Code::OPERATION_FAILED);
        // An exit code is the tool's own verdict, so the message must match in full and carry no
        // hint. The unreadable captures come with the hint, and their message is compared by its
        // beginning only.
        if (c.message.find("exited") != std::string::npos) {
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.remediation, std::nullopt);
        } else {
            EXPECT_EQ(error.remediation, "Run `vesk system pull`, then retry extraction.");
        }
    }
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST_F(ConverterProcessRunnerTest, ASilentSuccessReturnsTheBlankOutput) {
    // What a successful tool writes to stderr is neither returned nor treated as a failure; empty
    // stdout is a valid result.
    EXPECT_EQ(runner.executeExternalProcess({tool("echo 'note on stderr' >&2").string()}, std::nullopt), "");
}

TEST_F(ConverterProcessRunnerTest, AnUnusableTemporaryDirectoryFailsBeforeTheToolStarts) {
    // Exists only if the script ran, which tells a failure before the start from one after it.
    const fs::path marker = tools.root() / "ran";
    const fs::path script = tool("touch '" + marker.string() + "'");
    ::setenv("TMPDIR", (tools.root() / "missing-folder").c_str(), 1);
    // The runner was built before TMPDIR changed, so this also shows that the variable is looked
    // up after construction. The fixture's destructor puts the earlier value back.
    const app::AppError error = failure({script.string()});
    EXPECT_THAT(error.message, StartsWith("Could not create an extraction temporary file."));
    EXPECT_EQ(error.remediation, "Run `vesk system pull`, then retry extraction.");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ConverterProcessRunnerTest, AMissingExecutableCannotStart) {
    // No shell stands in between to turn the missing file into exit code 127; the system's own
    // reason must reach the message.
    const app::AppError error = failure({(tools.root() / "absent-tool").string()});
    EXPECT_THAT(error.message, StartsWith("Managed extraction command could not start. "));
    EXPECT_THAT(error.message, HasSubstr("No such file or directory"));
    EXPECT_EQ(error.remediation, "Run `vesk system pull`, then retry extraction.");
}

TEST_F(ConverterProcessRunnerTest, ATimeOutEndsTheToolAndEverythingItStartedAndLeavesNoFile) {
    // The script writes its own pid and its helper's pid into this file, as in "812 813".
    const fs::path pids = tools.root() / "pids";
    // The tool starts a helper of its own, ignores the polite request, and never ends.
    const fs::path script =
        tool("trap '' TERM; sleep 120 & echo $$ $! > '" + pids.string() + "'; while :; do sleep 1; done");
    const auto started = std::chrono::steady_clock::now();
    const app::AppError error = failure({script.string()});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.message, "Managed extraction command timed out.");
    EXPECT_EQ(error.remediation, "Run `vesk system pull`, then retry extraction.");
    // The tool loops without end and its helper sleeps for 120 seconds, so returning within 30
    // means the runner ended the wait. The wide margin over the 400 ms durations leaves room for a
    // slow machine.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_THAT(temporary.entries(), IsEmpty());
    const std::string ids = testing::readFile(pids);
    ASSERT_FALSE(ids.empty());
    // stoi stops at the blank, so "812 813" gives 812 here; the text after the blank gives 813 for
    // the helper.
    const pid_t tool = std::stoi(ids);
    const pid_t helper = std::stoi(ids.substr(ids.find(' ') + 1));
    // No waiting here: the tool must be gone by the time the call returns, whereas the helper is
    // not a child of the runner's process and gets a grace period of up to two seconds.
    EXPECT_FALSE(alive(tool));
    // SIGKILL reaches the helper asynchronously; it is gone within moments.
    for (int i = 0; i < 100 && alive(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(helper));
}

// A docx whose few hundred kilobytes expand to a 100 MB word/document.xml.
std::string documentBomb() {
    // One paragraph is 233 bytes: 200 letters and 33 of markup. Repeated text like this compresses
    // very well, which keeps the archive small.
    const std::string paragraph = "<w:p><w:r><w:t>" + std::string(200, 'a') + "</w:t></w:r></w:p>";
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
                       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    // The loop overshoots 100,000,000 by less than one paragraph and the closing tags add 22
    // bytes, so the reserved size covers the whole text without another allocation.
    body.reserve(100'100'000);
    while (body.size() < 100'000'000) body += paragraph;
    body += "</w:body></w:document>";
    // A docx is a zip archive. The relationships part names word/document.xml as the main
    // document, and the content types declare what it is, so a reader finds its way to the huge
    // part.
    return testing::makeArchive(
        "zip",
        {testing::file("[Content_Types].xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                            "package/2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
                            "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                            "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" ContentType="
                            "\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                            "</Types>"),
         testing::file("_rels/.rels",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
                            "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://"
                            "schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target="
                            "\"word/document.xml\"/></Relationships>"),
         testing::file("word/document.xml", body)});
}

TEST_F(ConverterProcessRunnerTest, AConverterPastItsMemoryBoundFailsAloneWithItsReason) {
    // Starts from the fixture's timing and changes two values, so anything else in it stays as in
    // the other tests.
    ConverterProcessRunner::Timing timing = runner.timing();
    // Long enough that the converter runs into the memory bound rather than the 400 ms time-out,
    // which would give another message.
    timing.processTimeout = std::chrono::minutes(2);
    // 256 shifted by 20 bits is 268,435,456 bytes; divided by 1024 that is the 262144 expected
    // below.
    timing.memoryLimit = std::uint64_t{256} << 20;
    const ConverterProcessRunner bounded(timing);
    // The bound is the data size in kilobytes, as the shell reports it.
    EXPECT_EQ(bounded.executeExternalProcess({tool("ulimit -d").string()}, std::nullopt), "262144\n");

    const fs::path bomb = tools.root() / "bomb.docx";
    testing::writeFile(bomb, documentBomb());
    // Guards the premise: the file on disk is far below the bound, so it is the expansion that
    // must exhaust the memory.
    ASSERT_LT(fs::file_size(bomb), 1'000'000u);
    try {
        bounded.executeExternalProcess({testing::pandoc().string(), "--to=plain", bomb.string()}, std::nullopt);
        ADD_FAILURE() << "the document was converted";
    } catch (const app::AppException& e) {
        EXPECT_THAT(e.error().message, StartsWith("Managed extraction command exited with code "));
        // The converter's own complaint must come through, which tells running out of memory from
        // any other nonzero exit.
        EXPECT_THAT(e.error().message, HasSubstr("memory"));
    }
    // The next document converts as before.
    const fs::path small = tools.root() / "small.html";
    // Converting a small document with the same runner shows that the bound applied to the failed
    // process and not to the test process or to later calls.
    testing::writeFile(small, "<p>Twelve badgers</p>");
    EXPECT_EQ(bounded.executeExternalProcess({testing::pandoc().string(), "--to=plain", small.string()},
                                             std::nullopt),
              "Twelve badgers\n");
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST(ScratchFoldersTest, FoldersArePrivateNeverSharedAndAllGoneWithTheOwner) {
    testing::PrivateTemporaryFolder temporary;
    {
        auto folders = std::make_shared<ScratchFolders>();
        // Runner and scratch objects draw on the same owner. The inner block ends before the last
        // check, so by then the runner and the local pointer have both let go of it.
        const ConverterProcessRunner runner({std::chrono::seconds(30), std::chrono::seconds(1)}, folders);
        std::set<fs::path> seen;
        for (int i = 0; i < 5; ++i) {
            ExtractionScratch scratch(folders.get());
            // insert reports false for a path seen before, so this also catches a name handed out
            // again after its first holder ended.
            EXPECT_TRUE(seen.insert(scratch.directory()).second);
            // Exactly mode 0700: the mask keeps all permission bits, so any group or other bit
            // breaks the equality.
            EXPECT_EQ(fs::status(scratch.directory()).permissions() & fs::perms::all, fs::perms::owner_all);
            // The first call is given the scratch folder and the second is not; both ways must
            // return the output and clear up after themselves.
            EXPECT_EQ(runner.executeExternalProcess({"/bin/echo", "x"}, std::nullopt, &scratch), "x\n");
            EXPECT_EQ(runner.executeExternalProcess({"/bin/echo", "y"}, std::nullopt), "y\n");
            // The capture files of a call go with the call, even in a folder that stays.
            EXPECT_TRUE(fs::is_empty(scratch.directory()));
        }
    }
    EXPECT_THAT(temporary.entries(), IsEmpty());
}

TEST(ConverterTextTest, TruncateKeepsFiveHundredCodeUnits) {
    EXPECT_EQ(ConverterProcessRunner::truncate(std::string(500, 'x')), std::string(500, 'x'));
    EXPECT_EQ(ConverterProcessRunner::truncate(std::string(501, 'x')), std::string(500, 'x') + "...");
    // A character outside the BMP counts two units and is never split.
    const std::string text = std::string(499, 'x') + "\xF0\x9F\x98\x80" + "y";
    // The 499 letters fit, but the emoji would bring the count to 501. The cut therefore falls
    // before it, leaving 499 letters instead of half a character.
    EXPECT_EQ(ConverterProcessRunner::truncate(text), std::string(499, 'x') + "...");
    // The chosen text is stripped as well, and a first text of nothing but white space falls
    // through to the second.
    EXPECT_EQ(ConverterProcessRunner::firstNonBlank(" \n", "  second "), "second");
    EXPECT_EQ(ConverterProcessRunner::firstNonBlank(" first ", "second"), "first");
}

}  // namespace
}  // namespace vesk::infra
