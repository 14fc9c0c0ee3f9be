// The built binary's entry, runner, workspace selection and logging, driven
// as a user would: fresh homes per test, exit codes, both streams, files.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text_lines.hpp"
#include "e2e/e2e_support.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::e2e {
namespace {

using testing::lines;

namespace fs = std::filesystem;

// 10 * 1024 * 1024 bytes, the size at which the log rolls.
constexpr std::size_t kRollBytes = 10'485'760;

// Unpacks a whole archive in pieces of 64 KiB. gzread returns 0 at the end and a negative number
// on an error, and both end the loop, so a damaged archive gives short text that fails the
// comparison. A file that can't be opened gives a marker that no expected text equals.
std::string gunzip(const fs::path& file) {
    gzFile in = gzopen(file.c_str(), "rb");
    if (in == nullptr) return "<unreadable>";
    std::string text;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    return text;
}

// Each workspace has its own file here, named after it with ".log" added.
fs::path logsDir(const E2eHome& home) { return home.stateHome() / "vesk" / "logs"; }

// Group 1 is the run id and group 2 the workspace. The command reads plain "vesk" because the runs
// checked with this pattern name no subcommand. It is used with regex_match, so the whole line has
// to fit and extra text fails.
const std::regex kStartedLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO  \[run=([0-9a-f]{8}) ws=([^ \]]+) cmd=vesk\] CommandRunner - command started)");

TEST(ProcessEntryE2e, HelpAndVersionPrintOnStandardOutputAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        bool version;
    };
    // The version wins when help is asked for as well, both as separate options and in the cluster
    // "-hV".
    const Case cases[] = {
        {{"--version"}, true}, {{"-V"}, true},          {{"--help", "--version"}, true}, {{"-v", "-V"}, true},
        {{"-hV"}, true},       {{"--help"}, false},     {{"-h"}, false},
        {{"--no-color", "-h"}, false},
    };
    // The pattern includes the final newline and has to match the entire output, so a second line
    // would fail. The commit is either 12 hex digits or the word "unknown".
    const std::regex versionLine(R"(vesk \S+ \(commit ([0-9a-f]{12}|unknown)\)\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A new home for each case means the file listing at the end shows what this one run left
        // behind.
        E2eHome home;
        RunResult run = runVesk(home, c.args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        if (c.version) {
            EXPECT_TRUE(std::regex_match(run.out, versionLine)) << run.out;
        } else {
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "begins with".
            EXPECT_EQ(run.out.rfind("Usage: vesk [-hvV] [--no-color] [-w=<name>]", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("\nLocal Search Engine.\n\nQuickstart:\n"), std::string::npos);
            EXPECT_NE(run.out.find("\n  vesk search \"<query>\"     # find it\n"), std::string::npos);
            EXPECT_NE(run.out.find("Workspace: -w > directory-local > VESK_DEFAULT_WORKSPACE > main.\n"),
                      std::string::npos);
            EXPECT_NE(run.out.find("-w, --workspace=<name>  Select workspace."), std::string::npos);
        }
        // Terminal colour sequences start with the escape character, so its absence shows that the
        // output is plain.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no colour when not on a terminal";
        EXPECT_EQ(listFiles(home.root()), std::vector<std::string>{}) << "no workspace or log file";
    }
}

TEST(ProcessEntryE2e, CommandLineErrorsShowTheLineAndTheUsageWithExitCodeTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    // In {"-w", "-v"} the second word looks like an option, so it is not taken as the workspace
    // name. After "--" the word "-V" is an ordinary argument, and it is reported at index 1
    // because "--" itself takes index 0.
    const Case cases[] = {
        {{"--bogus"}, "INVALID_REQUEST: Unknown option: '--bogus'"},
        {{"--vers"}, "INVALID_REQUEST: Unknown option: '--vers'"},  // no abbreviation of long names
        {{}, "INVALID_REQUEST: Missing required command."},
        {{"-w"}, "INVALID_REQUEST: Missing required parameter for option '--workspace' (<name>)"},
        {{"-w", "-v"}, "INVALID_REQUEST: Missing required parameter for option '--workspace' (<name>)"},
        {{"stray"}, "INVALID_REQUEST: Unmatched argument at index 0: 'stray'"},
        {{"--", "-V"}, "INVALID_REQUEST: Unmatched argument at index 1: '-V'"},
        {{"@args.txt"}, "INVALID_REQUEST: Unmatched argument at index 0: '@args.txt'"},  // no response files
        {{"--verbose=yes"}, "INVALID_REQUEST: Option '--verbose' takes no value: 'yes'"},
        {{"-v", "-v"}, "INVALID_REQUEST: Option `--verbose` may be specified only once."},
        {{"--workspace=a", "-w", "b"}, "INVALID_REQUEST: Option `--workspace` may be specified only once."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        E2eHome home;
        // If "@args.txt" were expanded, this content would turn the run into a version request
        // with exit code 0.
        writeFile(home.home() / "args.txt", "--version\n");
        RunResult run = runVesk(home, c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        std::vector<std::string> err = lines(run.err);
        // Stops the case when there are too few lines, since the checks below index into the
        // vector.
        ASSERT_GE(err.size(), 2u) << run.err;
        EXPECT_EQ(err[0], c.firstLine);
        EXPECT_EQ(err[1].rfind("Usage: vesk ", 0), 0u) << "the usage follows at once, no remediation line";
    }
}

// Uses an error with a fixed two-line message, so anything after the second line must be the
// trace.
TEST(ProcessEntryE2e, VerboseTracesOnlyForTheFlagOrThePresetOne) {
    struct Case {
        std::optional<std::string> preset;
        std::vector<std::string> extraArgs;
        bool trace;
    };
    // Only the exact value "1" switches the trace on; "true", "0" and an empty value do not. An
    // empty optional stands for the unset variable.
    const Case cases[] = {
        {"1", {}, true},          {"true", {}, false}, {"", {}, false}, {"0", {}, false},
        {std::nullopt, {}, false}, {std::nullopt, {"-v"}, true}, {std::nullopt, {"--verbose"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset.value_or("<unset>") + " " + ::testing::PrintToString(c.extraArgs));
        E2eHome home;
        std::vector<std::string> args = c.extraArgs;
        args.insert(args.end(), {"-w", "???"});
        RunResult run = runVesk(home, args, {.environment = {{"VESK_VERBOSE", c.preset}}});
        EXPECT_EQ(run.exitCode, 2);
        std::vector<std::string> err = lines(run.err);
        ASSERT_GE(err.size(), 2u) << run.err;
        EXPECT_EQ(err[0], "INVALID_REQUEST: Workspace name is empty after canonicalization.");
        EXPECT_EQ(err[1], "Choose a workspace name containing letters or numbers.");
        // Compares two booleans, so a missing trace and an unwanted one both fail.
        EXPECT_EQ(err.size() > 2, c.trace) << run.err;
        if (c.trace) {
            EXPECT_NE(err[2].find("Workspace name is empty after canonicalization."), std::string::npos);
        }
    }
}

// Names no command in any case: the run ends with a usage error, but by then the workspace is
// chosen and its log started. The name of the log file therefore shows which workspace won.
TEST(ProcessEntryE2e, WorkspaceIsChosenByFlagThenDirectoryLocalThenEnvironmentThenDefault) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> defaultWorkspace;
        bool localWorkspace;  // a .vesk/local.yml two levels above the working directory
        std::string expectedWorkspace;  // "local" for the directory-local one
    };
    // Blank text in the environment counts as unset. The names also show the canonical form: "My
    // Notes (2024)" becomes "My-Notes-2024", with hyphens for the gaps and no trailing one for the
    // closing bracket, while accented letters stay.
    const Case cases[] = {
        {"default", {}, std::nullopt, false, "main"},
        {"blank environment", {}, "   ", false, "main"},
        {"environment", {}, "team docs", false, "team-docs"},
        {"flag", {"-w", "My Notes (2024)"}, "team", false, "My-Notes-2024"},
        {"flag with equals", {"--workspace=Résumé dossier"}, std::nullopt, false, "Résumé-dossier"},
        {"directory-local", {}, "team", true, "local"},
        {"flag beats directory-local", {"-w", "other"}, std::nullopt, true, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eHome home;
        fs::path project = home.root() / "project";
        fs::path workingDirectory = project / "a" / "b";
        fs::create_directories(workingDirectory);
        // The run starts in project/a/b, so the file is found only by walking up two levels.
        if (c.localWorkspace) writeFile(project / ".vesk" / "local.yml", "version: 1\n");
        RunResult run = runVesk(home, c.args,
                                {.workingDirectory = workingDirectory,
                                 .environment = {{"VESK_DEFAULT_WORKSPACE", c.defaultWorkspace}}});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(lines(run.err).at(0), "INVALID_REQUEST: Missing required command.");

        std::string workspace = c.expectedWorkspace;
        // A directory-local workspace is named after the folder that holds .vesk, not after the
        // working directory: "local-" and the first 16 hex digits of the SHA-256 of that folder's
        // path.
        if (workspace == "local") workspace = "local-" + support::Hashing::sha256HexUtf8(project.string()).substr(0, 16);
        // Comparing the full listing also proves that no second workspace got a log on the way to
        // the choice.
        EXPECT_EQ(listFiles(home.stateHome()), std::vector<std::string>{"vesk/logs/" + workspace + ".log"});
        EXPECT_EQ(listFiles(home.configHome()), std::vector<std::string>{}) << "selection creates no configuration";
        std::vector<std::string> log = lines(readFile(logsDir(home) / (workspace + ".log")));
        ASSERT_EQ(log.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(log[0], match, kStartedLine)) << log[0];
        EXPECT_EQ(match[2], workspace);
    }
}

TEST(ProcessEntryE2e, DirectoryLocalConfigThatIsNotAReadableFileIsAConfigError) {
    E2eHome home;
    fs::path project = home.root() / "project";
    // A directory can't be read as a file by anyone, while permission bits alone would not stop
    // root, so the test works for either kind of user.
    fs::create_directories(project / ".vesk" / "local.yml");  // a directory, not a file
    RunResult run = runVesk(home, {"-w", "ignored-because-flag"}, {.workingDirectory = project});
    // Exit code 2 is the usage error for the missing command, which means the run got past
    // choosing a workspace. The configuration error below exits with 1.
    EXPECT_EQ(run.exitCode, 2) << "a flag never looks for a directory-local workspace";

    RunResult local = runVesk(home, {}, {.workingDirectory = project});
    EXPECT_EQ(local.exitCode, 1);
    // Compares all of standard error, so neither a usage text nor a trace may follow the advice.
    EXPECT_EQ(local.err, "CONFIG_ERROR: Workspace config is not readable: " + (project / ".vesk" / "local.yml").string() +
                             "\nFix the file permissions and retry.\n");
}

TEST(ProcessEntryE2e, EveryRunLogsOneStartedLineWithItsOwnRunId) {
    // Both runs share one home and one workspace, so the second has to append to the log of the
    // first.
    E2eHome home;
    runVesk(home, {"-w", "logs"});
    runVesk(home, {"-w", "logs"});
    std::vector<std::string> log = lines(readFile(logsDir(home) / "logs.log"));
    ASSERT_EQ(log.size(), 2u);
    std::set<std::string> runIds;
    for (const auto& line : log) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kStartedLine)) << line;
        EXPECT_EQ(match[2], "logs");
        // The set drops duplicates, so a size of 2 means the two ids differ.
        runIds.insert(match[1]);
    }
    EXPECT_EQ(runIds.size(), 2u) << "run ids differ between runs";
}

TEST(ProcessEntryE2e, ACommandThatRunsLogsStartAndFinishWithItsContext) {
    E2eHome home;
    fs::path project = home.root() / "project";
    fs::create_directories(project);
    // No .vesk folder exists before the first init, yet that run is expected in the local
    // workspace's log too; otherwise the count of four lines below would fail. Running init again
    // in the same folder succeeds.
    ASSERT_EQ(runVesk(home, {"init"}, {.workingDirectory = project}).exitCode, 0);
    ASSERT_EQ(runVesk(home, {"init"}, {.workingDirectory = project}).exitCode, 0);

    std::string workspace = "local-" + support::Hashing::sha256HexUtf8(project.string()).substr(0, 16);
    std::vector<std::string> log = lines(readFile(logsDir(home) / (workspace + ".log")));
    // Like kStartedLine, but with the subcommand in the context and the message left open as group
    // 3.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO  \[run=([0-9a-f]{8}) ws=([^ \]]+) cmd=vesk init\] CommandRunner - (.*))");
    ASSERT_EQ(log.size(), 4u);
    std::vector<std::string> runIds;
    for (std::size_t i = 0; i < log.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(log[i], match, line)) << log[i];
        EXPECT_EQ(match[2], workspace);
        EXPECT_EQ(match[3], i % 2 == 0 ? "command started" : "command finished with exit code 0");
        runIds.push_back(match[1]);
    }
    // Both lines of a run carry the same id, and the next run gets a new one.
    EXPECT_EQ(runIds[0], runIds[1]);
    EXPECT_EQ(runIds[2], runIds[3]);
    EXPECT_NE(runIds[0], runIds[2]);
}

TEST(ProcessEntryE2e, GlobalOptionsAreAcceptedAfterACommandButOnlyOnceAcrossLevels) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    // Each case gives the option once before the command and once after it. Either place is
    // accepted alone, but the two are counted together.
    const Case cases[] = {
        {{"-v", "init", "-v"}, "INVALID_REQUEST: Option `--verbose` may be specified only once."},
        {{"--no-color", "init", "--no-color"}, "INVALID_REQUEST: Option `--no-color` may be specified only once."},
        {{"-w", "a", "init", "--workspace=b"}, "INVALID_REQUEST: Option `--workspace` may be specified only once."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        E2eHome home;
        RunResult run = runVesk(home, c.args);
        EXPECT_EQ(run.exitCode, 2);
        std::vector<std::string> err = lines(run.err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[0], c.firstLine);
        // The second use comes after init, but the usage shown is the root's and not that of init.
        EXPECT_EQ(err[1].rfind("Usage: vesk [-hvV]", 0), 0u) << "the root's usage follows";
        EXPECT_EQ(listFiles(home.root()), std::vector<std::string>{}) << "nothing ran";
    }

    E2eHome home;
    // Help after a command describes that command, with the global options in its synopsis.
    RunResult help = runVesk(home, {"init", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: vesk init [-hvV] [--no-color] [-w=<name>]", 0), 0u) << help.out;
    EXPECT_EQ(listFiles(home.root()), std::vector<std::string>{}) << "help runs nothing";
}

TEST(ProcessEntryE2e, LogDirectoryThatCannotBeCreatedOnlyPrintsTheWarning) {
    E2eHome home;
    // A plain file sits at the directory's path, so creating the directory fails whatever rights
    // the user has.
    writeFile(logsDir(home), "a file where the log directory belongs");
    RunResult run = runVesk(home, {"-w", "nolog"});
    EXPECT_EQ(run.exitCode, 2);
    std::vector<std::string> err = lines(run.err);
    ASSERT_GE(err.size(), 3u);
    // The warning comes first and changes nothing else: the usage error and exit code 2 are the
    // same as with a working log.
    EXPECT_EQ(err[0].rfind("Warning: Could not configure Vesk logging: ", 0), 0u) << err[0];
    EXPECT_EQ(err[1], "INVALID_REQUEST: Missing required command.");
    EXPECT_EQ(err[2].rfind("Usage: vesk ", 0), 0u);
}

TEST(ProcessEntryE2e, LogRollsAtTenMegabytesIntoThreeGzipArchives) {
    E2eHome home;
    fs::path log = logsDir(home) / "roll.log";

    // One byte below the limit. The run's own record would take the file past it, so the absence
    // of an archive means the size is judged before that record is added.
    writeFile(log, std::string(kRollBytes - 1, 'x'));
    runVesk(home, {"-w", "roll"});
    EXPECT_FALSE(fs::exists(log.string() + ".1.gz")) << "below 10 MB nothing rolls";

    // Four rolls: each starts from a full file of its own letter; the oldest archive drops out.
    const std::string letters = "abcd";
    // After "a" the first archive holds a; after "b" they hold b, a; after "c" c, b, a; after "d"
    // d, c, b. With three archives kept, the text of "a" is gone.
    for (char letter : letters) {
        // Exactly the limit is already enough to roll. Overwriting the file also discards the
        // record of the run before, so each archive holds a single letter.
        writeFile(log, std::string(kRollBytes, letter));
        RunResult run = runVesk(home, {"-w", "roll"});
        ASSERT_EQ(run.exitCode, 2);
        std::vector<std::string> active = lines(readFile(log));
        // The roll happens before the record is written, so the record starts the new file and
        // doesn't end up in the archive.
        ASSERT_EQ(active.size(), 1u) << "the new file holds only this run's record";
        EXPECT_TRUE(std::regex_match(active[0], kStartedLine));
    }
    EXPECT_EQ(gunzip(log.string() + ".1.gz"), std::string(kRollBytes, 'd'));
    EXPECT_EQ(gunzip(log.string() + ".2.gz"), std::string(kRollBytes, 'c'));
    EXPECT_EQ(gunzip(log.string() + ".3.gz"), std::string(kRollBytes, 'b'));
    EXPECT_FALSE(fs::exists(log.string() + ".4.gz"));
    // gzread also passes plain files through unchanged, so the comparisons above would accept an
    // uncompressed copy. This bound, 104857 bytes for 10485760 of one repeated letter, is what
    // shows real compression.
    EXPECT_LT(fs::file_size(log.string() + ".1.gz"), kRollBytes / 100) << "archives are compressed";
}

TEST(ProcessEntryE2e, ForeignOwnedDirectoryLocalWorkspaceAboveIsNotUsed) {
    // Skips rather than fails, so the suite can still pass for an ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    // It only has to differ from the user running the test, which is root at this point.
    constexpr uid_t kOtherUser = 65534;
    struct Case {
        std::string name;
        bool foreignFolder;
        bool foreignFile;
    };
    // Each case gives away one of the two and leaves the other with root, so either one alone must
    // be enough to refuse the workspace.
    const Case cases[] = {{"foreign .vesk folder", true, false}, {"foreign local.yml", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eHome home;
        fs::path project = home.root() / "shared";
        fs::path workingDirectory = project / "sub";
        fs::create_directories(workingDirectory);
        writeFile(project / ".vesk" / "local.yml", "version: 1\n");
        if (c.foreignFolder) {
            ASSERT_EQ(::chown((project / ".vesk").c_str(), kOtherUser, kOtherUser), 0);
        }
        if (c.foreignFile) {
            ASSERT_EQ(::chown((project / ".vesk" / "local.yml").c_str(), kOtherUser, kOtherUser), 0);
        }

        RunResult run = runVesk(home, {}, {.workingDirectory = workingDirectory});
        EXPECT_EQ(run.exitCode, 2);
        std::vector<std::string> err = lines(run.err);
        ASSERT_GE(err.size(), 2u);
        // The warning names the .vesk folder in both cases, even when just the file inside it is
        // foreign.
        EXPECT_EQ(err[0], "Warning: Ignoring the directory-local workspace in " + (project / ".vesk").string() +
                              " because it is owned by another user.");
        EXPECT_EQ(err[1], "INVALID_REQUEST: Missing required command.");
        // The run falls back to the default workspace and does not stop, and no log appears for
        // the refused one.
        EXPECT_EQ(listFiles(home.stateHome()), std::vector<std::string>{"vesk/logs/main.log"});
    }
}

}  // namespace
}  // namespace vesk::e2e
