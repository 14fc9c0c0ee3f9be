#include "vesk/exec/command_runner.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "common/text_lines.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/exec/component_container.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/shared_library.hpp"

namespace vesk::exec {
namespace {

using testing::lines;

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

// What the test commands saw, shared with the test through the table.
struct Ledger {
    // Raised by `ok` and by `grp op` only; `fail` and `init` leave it alone.
    int calls = 0;
};

class TextResult : public app::Renderable {
public:
    // The format is ignored, so an emitted result shows up as "done" plus a line end.
    void render(app::OutputFormat, app::TextWriter& out) const override { out.line("done"); }
};

// "ok [--code N] [--emit]": returns N, optionally after emitting a result.
class OkCommand : public cli::CliCommand {
public:
    explicit OkCommand(Ledger& ledger) : ledger_(ledger) {}
    void declare(cli::CommandSpec& spec) override {
        // The option value is converted while the arguments are parsed, so `code_` is set before
        // `call` runs: "--code 3" makes `call` return 3.
        spec.addOption(cli::OptionSpec::value({"--code"}, "<n>", {"Exit code."},
                                              [this](const std::string& v) { code_ = std::stoi(v); }));
        spec.addOption(cli::OptionSpec::flag({"--emit"}, {"Emit a result."}, emit_));
    }
    int call() override {
        ++ledger_.calls;
        // Emitting comes before the return, so a nonzero code can go together with a result. The
        // runner treats that pair differently from a bare nonzero code.
        if (emit_) invocation().emit(std::make_shared<TextResult>(), app::OutputFormat::text);
        return code_;
    }

private:
    Ledger& ledger_;
    int code_ = 0;
    bool emit_ = false;
};

// "fail --kind K": fails in the way K names.
class FailCommand : public cli::CliCommand {
public:
    void declare(cli::CommandSpec& spec) override {
        spec.addOption(cli::OptionSpec::value({"--kind"}, "<kind>", {"How to fail."}, kind_));
    }
    int call() override {
        // A missing --kind becomes an empty string, matches no branch and ends at the last throw,
        // as does an unknown kind such as "thrown-int".
        std::string kind = kind_.value_or("");
        if (kind == "not-found") throw AppException(AppError::Code::NOT_FOUND, "Nothing here.", "Run `vesk sync`, then retry.");
        if (kind == "invalid") throw AppException(AppError::Code::INVALID_REQUEST, "Bad input.", "Fix it.");
        // The hint is present but blank; the expected output shows no second line for it.
        if (kind == "blank-hint") throw AppException(AppError::Code::OPERATION_FAILED, "Broke.", "  ");
        if (kind == "internal") throw std::runtime_error("boom");
        if (kind == "blank") throw std::runtime_error(" ");
        if (kind == "library") {
            throw support::SharedLibraryUnavailable("Could not load the library libx.so.1 (not found).", "libx.so.1",
                                                    "libx1");
        }
        if (kind == "progress") {
            // Reports 1 of 4 and then fails, leaving a progress line open when the error has to be
            // printed.
            invocation().progress(app::ProgressEvent("Loading", 1, 4, app::ProgressEvent::WorkUnit::FILES));
            throw AppException(AppError::Code::OPERATION_FAILED, "Stopped.", std::nullopt);
        }
        // The spec passed along decides whose usage is shown, here that of `vesk fail`.
        if (kind == "usage") throw cli::ParameterException("Bad combination.", &spec());
        throw 7;  // not even an exception type
    }

private:
    std::optional<std::string> kind_;
};

// "grp" with the operation subcommand "op [--conflict]".
class GroupCommand : public cli::SubcommandRequiredCommand {
public:
    explicit GroupCommand(Ledger& ledger) : ledger_(ledger) {}
    void declare(cli::CommandSpec& spec) override {
        spec.description({"A group.", "Second line."});
        auto op = std::make_unique<cli::CommandSpec>("op");
        op->description({"An operation."});
        op->addOption(cli::OptionSpec::flag({"--conflict"}, {"Refused."}, conflict_));
        // The handler captures `this`, so the group object must live as long as the spec that
        // holds the handler. The flag is filled in by parsing before the handler runs.
        op->execute([this] {
            // Thrown before the counter is raised. `leafSpec` gives the operation that was
            // invoked, so the usage names `vesk grp op` and not `vesk grp`.
            if (conflict_) throw cli::ParameterException("`--conflict` is refused.", &leafSpec());
            ++ledger_.calls;
            return 0;
        });
        // Must come last, since the move leaves `op` empty.
        spec.addSubcommand(std::move(op));
    }

private:
    Ledger& ledger_;
    bool conflict_ = false;
};

// Does nothing itself. It is there because the runner selects the workspace differently for a
// command named `init`.
class InitLikeCommand : public cli::CliCommand {
public:
    int call() override { return 0; }
};

// Each entry holds a factory that makes a new command object, so option values do not carry over
// from one command object to another. The factories keep a reference to the ledger, which must
// outlive the table.
cli::CommandTable testTable(Ledger& ledger) {
    return {
        {"ok", {"o"}, "Succeed.", [&ledger]() { return std::make_unique<OkCommand>(ledger); }},
        {"fail", {}, "Fail.", []() { return std::make_unique<FailCommand>(); }},
        {"grp", {}, "A group.", [&ledger]() { return std::make_unique<GroupCommand>(ledger); }},
        {"init", {}, "Initialise.", []() { return std::make_unique<InitLikeCommand>(); }},
    };
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
    std::optional<AppError> error;
};

class CommandRunnerTest : public ::testing::Test {
protected:
    // Everything is registered before the container starts, and the directories exist before a
    // workspace is resolved against them.
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "work");
        infra::Logging::configure();
        // The resolver gets these values as a map instead of reading the process environment,
        // which keeps state and configuration under the temporary root.
        WorkspaceResolver::Environment environment{{"XDG_STATE_HOME", (root / "state").string()},
                                                   {"XDG_CONFIG_HOME", (root / "config").string()}};
        container.registerSingleton<app::WorkspaceResolver>([this, environment](ComponentContainer&) {
            return std::make_unique<app::WorkspaceResolver>(environment, root / "work", root / "home",
                                                            [](const std::string&) {});
        });
        container.registerSingleton<app::ActiveWorkspace>([](ComponentContainer& c) {
            return std::make_unique<app::ActiveWorkspace>(c.get<app::WorkspaceResolver>());
        });
        // One runner serves the whole test. Its link to the active workspace is what lets an
        // earlier `run` affect a later one.
        container.registerSingleton<CommandRunner>([this](ComponentContainer& c) {
            return std::make_unique<CommandRunner>(&c.get<app::ActiveWorkspace>(), testTable(ledger));
        });
        container.start();
    }
    // The log file lies under `root`, so logging is closed before the tree goes. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        infra::Logging::close();
        container.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Runs one command line with fresh buffers. By default it is a captured run without colour;
    // tests of terminal behaviour pass ansi true and captured false.
    Outcome run(const std::vector<std::string>& args, bool ansi = false, bool captured = true) {
        auto out = std::make_unique<app::BufferWriter>();
        auto err = std::make_unique<app::BufferWriter>();
        // Plain pointers are taken before ownership moves into the invocation. They are read in
        // the return statement, while the invocation still exists.
        app::BufferWriter* outText = out.get();
        app::BufferWriter* errText = err.get();
        app::Invocation invocation(std::move(out), std::move(err), ansi, captured);
        int code = container.get<CommandRunner>().run(args, invocation);
        return {code, outText->text(), errText->text(), invocation.error()};
    }

    fs::path logFile(const std::string& workspace) const {
        return root / "state" / "vesk" / "logs" / (workspace + ".log");
    }

    using WorkspaceResolver = app::WorkspaceResolver;
    testing::TempTree tree;
    // The order of these members matters: `root` reads `tree`, and `ledger` stands before
    // `container` so that the container, whose commands refer to the ledger, is destroyed first.
    fs::path root = tree.root();
    Ledger ledger;
    ComponentContainer container;
};

TEST_F(CommandRunnerTest, ExitCodesAndStandardErrorLayouts) {
    const std::string internalHint = "Fix the reported problem, or run again with --verbose for diagnostic details.";
    const std::string missing =
        "INTERNAL_ERROR: Command failed without structured error details.\n"
        "Run again with --verbose for diagnostic details.\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // exact
        // Empty when the invocation must end without a recorded error, even if the exit code is
        // not zero.
        std::optional<AppError::Code> recorded;
    };
    // A bare nonzero code normally gets the fallback error, as 1 and 42 show, but 3 passes
    // silently. Code 7 stays silent as well because a result was emitted. Among thrown errors
    // INVALID_REQUEST gives 2 and the others here give 1. A blank exception message is replaced by
    // a general sentence.
    const Case cases[] = {
        {{"ok"}, 0, "", std::nullopt},
        {{"o", "--code", "3"}, 3, "", std::nullopt},
        {{"ok", "--code", "1"}, 1, missing, AppError::Code::INTERNAL_ERROR},
        {{"ok", "--code", "42"}, 42, missing, AppError::Code::INTERNAL_ERROR},
        {{"ok", "--code", "7", "--emit"}, 7, "", std::nullopt},
        {{"fail", "--kind", "not-found"}, 1, "NOT_FOUND: Nothing here.\nRun `vesk sync`, then retry.\n",
         AppError::Code::NOT_FOUND},
        {{"fail", "--kind", "invalid"}, 2, "INVALID_REQUEST: Bad input.\nFix it.\n", AppError::Code::INVALID_REQUEST},
        {{"fail", "--kind", "blank-hint"}, 1, "OPERATION_FAILED: Broke.\n", AppError::Code::OPERATION_FAILED},
        {{"fail", "--kind", "internal"}, 1, "INTERNAL_ERROR: boom\n" + internalHint + "\n",
         AppError::Code::INTERNAL_ERROR},
        {{"fail", "--kind", "blank"}, 1, "INTERNAL_ERROR: Vesk could not complete the command.\n" + internalHint + "\n",
         AppError::Code::INTERNAL_ERROR},
        {{"fail", "--kind", "library"}, 1,
         "OPERATION_FAILED: Could not load the library libx.so.1 (not found).\n"
         "Install the Debian package libx1, then retry.\n",
         AppError::Code::OPERATION_FAILED},
        {{"fail", "--kind", "thrown-int"}, 1,
         "INTERNAL_ERROR: Vesk could not complete the command.\n" + internalHint + "\n", AppError::Code::INTERNAL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.err, c.err);
        // Compares optionals, so a missing error and an unexpected one both fail the check.
        EXPECT_EQ(outcome.error ? std::optional(outcome.error->code) : std::nullopt, c.recorded);
    }
}

TEST_F(CommandRunnerTest, UsageFailuresShowTheLineThenTheUsageOfTheFailingCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usageOf;
    };
    // The last three rows repeat a global option at different levels. The repetition is found
    // across the whole command line, "-v grp op -v" included, and the usage shown is that of the
    // root and not of the deepest command.
    const Case cases[] = {
        {{}, "Missing required command.", "vesk"},
        {{"--bogus"}, "Unknown option: '--bogus'", "vesk"},
        {{"grp"}, "Missing required subcommand.", "vesk grp"},
        {{"grp", "op", "--bogus"}, "Unknown option: '--bogus'", "vesk grp op"},
        {{"grp", "op", "--conflict"}, "`--conflict` is refused.", "vesk grp op"},
        {{"fail", "--kind", "usage"}, "Bad combination.", "vesk fail"},
        {{"-v", "grp", "op", "-v"}, "Option `--verbose` may be specified only once.", "vesk"},
        {{"-w", "a", "ok", "--workspace", "b"}, "Option `--workspace` may be specified only once.", "vesk"},
        {{"--no-color", "grp", "--no-color"}, "Option `--no-color` may be specified only once.", "vesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_EQ(outcome.out, "");
        std::vector<std::string> err = lines(outcome.err);
        // Stops this test before the two indexed reads below if the output is too short.
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[0], "INVALID_REQUEST: " + c.message);
        // Searching from position 0 makes this a prefix test. The bracket after the name matters:
        // without it "Usage: vesk" would also accept the usage of `vesk grp`.
        EXPECT_EQ(err[1].rfind("Usage: " + c.usageOf + " [-hvV]", 0), 0u) << err[1];
        ASSERT_TRUE(outcome.error);
        // The recorded error has the code and message but no hint; the usage text is printed only.
        EXPECT_EQ(*outcome.error, AppError(AppError::Code::INVALID_REQUEST, c.message));
    }
    // Even the rows that name `ok` or `grp op` correctly never reached a counted body.
    EXPECT_EQ(ledger.calls, 0);
}

TEST_F(CommandRunnerTest, GroupUsageListsItsOperationsWithTheCommandLabel) {
    Outcome outcome = run({"grp"});
    // One search string spans the usage line and both description lines, so their order and
    // adjacency are checked too.
    EXPECT_NE(outcome.err.find("Usage: vesk grp [-hvV] [--no-color] [-w=<name>] COMMAND\nA group.\nSecond line.\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("Commands:\n  op  An operation.\n"), std::string::npos) << outcome.err;
}

TEST_F(CommandRunnerTest, VerboseAddsTheTraceAfterTheErrorLines) {
    // The flag must work before the command name as well as after the command's own options.
    for (const auto& args : {std::vector<std::string>{"-v", "fail", "--kind", "not-found"},
                             std::vector<std::string>{"fail", "--kind", "not-found", "--verbose"}}) {
        Outcome outcome = run(args);
        // The whole output is compared, so the trace has to be a single line with the exception
        // type and message, placed after the hint.
        EXPECT_EQ(lines(outcome.err),
                  (std::vector<std::string>{"NOT_FOUND: Nothing here.", "Run `vesk sync`, then retry.",
                                            "vesk::app::AppException: Nothing here."}));
    }
}

TEST_F(CommandRunnerTest, HelpAndVersionAnswerWithoutSelectingOrRunning) {
    struct Case {
        std::vector<std::string> args;
        std::string outStart;
    };
    // Version wins over help when both are given, and a command name after --version is not run.
    // Help belongs to the level where it stands: "-h grp" describes the root, "grp op -h" the
    // operation.
    const Case cases[] = {
        {{"--version"}, "vesk "},
        {{"-v", "-V"}, "vesk "},
        {{"--version", "ok"}, "vesk "},
        {{"ok", "--help", "--version"}, "vesk "},
        {{"ok", "--help"}, "Usage: vesk ok [-hvV] [--code=<n>] [--emit] [--no-color] [-w=<name>]\nSucceed.\n"},
        {{"grp", "op", "-h"}, "Usage: vesk grp op [-hvV] [--conflict] [--no-color] [-w=<name>]\nAn operation.\n"},
        {{"-h", "grp"}, "Usage: vesk [-hvV] [--no-color] [-w=<name>] COMMAND\nLocal Search Engine.\n"},
        {{"--help", "--bogus-after-help"}, ""},  // a parse error still wins over help
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome outcome = run(c.args);
        // An empty start marks the row that must fail, since an empty prefix would match any
        // output.
        if (c.outStart.empty()) {
            EXPECT_EQ(outcome.code, 2);
            continue;
        }
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.out.rfind(c.outStart, 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(outcome.error);
    }
    EXPECT_EQ(ledger.calls, 0);
    // Checked after all rows: answering help or version, or rejecting an option, must select no
    // workspace, create no state directory and open no log file.
    EXPECT_THROW(container.get<app::ActiveWorkspace>().requireSelectedWorkspace(), support::IllegalState);
    EXPECT_FALSE(fs::exists(root / "state"));
    EXPECT_FALSE(infra::Logging::currentLogFile());
}

TEST_F(CommandRunnerTest, ColourOnlyForATerminalRunWithoutNoColor) {
    // Red, then bold, then the error line, then a reset before the line end.
    const std::string coloured = "\x1b[31m\x1b[1mINVALID_REQUEST: Unknown option: '--bogus'\x1b[0m\n";
    struct Case {
        std::vector<std::string> args;
        bool ansi;
        bool captured;
        bool colour;
    };
    // Only the terminal run without --no-color is coloured. NO_COLOR is removed from the
    // environment before the loop because a value inherited from the shell could turn colour off
    // and spoil the first row.
    const Case cases[] = {
        {{"--bogus"}, true, false, true},
        {{"--no-color", "--bogus"}, true, false, false},
        {{"--bogus"}, false, false, false},
        {{"--bogus"}, false, true, false},
    };
    ::unsetenv("NO_COLOR");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.ansi ? " ansi" : " plain"));
        Outcome outcome = run(c.args, c.ansi, c.captured);
        // Comparing with the expected flag checks both directions: the coloured line must be there
        // in the first row and absent in the others.
        EXPECT_EQ(outcome.err.rfind(coloured, 0) == 0, c.colour) << outcome.err;
        // Stricter for plain runs, where no escape character may appear anywhere, the usage text
        // included.
        EXPECT_EQ(outcome.err.find('\x1b') != std::string::npos, c.colour);
    }
    Outcome help = run({"-h"}, true, false);
    EXPECT_NE(help.out.find("\x1b[1mvesk\x1b[0m"), std::string::npos) << help.out;
}

TEST_F(CommandRunnerTest, EachRunLogsStartAndFinishInsideItsContext) {
    // Stands for a caller with its own log context. The runs must replace it for their own lines
    // and put it back afterwards.
    infra::LogContext outer(infra::LogContext::Values{{"request", "outer"}});
    ASSERT_EQ(run({"ok"}).code, 0);
    ASSERT_EQ(run({"o", "--code", "3"}).code, 3);
    ASSERT_EQ(run({"grp", "op"}).code, 0);
    EXPECT_EQ(infra::LogContext::current(), (infra::LogContext::Values{{"request", "outer"}})) << "context restored";

    // Group 1 is the eight-digit run id, group 2 the command and group 3 the message. The command
    // group allows spaces so that "vesk grp op" fits.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO  \[run=([0-9a-f]{8}) ws=main cmd=([a-z ]+)\] CommandRunner - (.*))");
    std::ifstream in(logFile("main"));
    std::vector<std::string> log;
    for (std::string text; std::getline(in, text);) log.push_back(text);
    // The second run used the alias `o`, yet the log gives the full name "vesk ok".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"vesk ok", "command started"},     {"vesk ok", "command finished with exit code 0"},
        {"vesk ok", "command started"},     {"vesk ok", "command finished with exit code 3"},
        {"vesk grp op", "command started"}, {"vesk grp op", "command finished with exit code 0"},
    };
    ASSERT_EQ(log.size(), expected.size());
    std::set<std::string> runIds;
    for (std::size_t i = 0; i < log.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(log[i], match, line)) << log[i];
        EXPECT_EQ(match[2], expected[i].first);
        EXPECT_EQ(match[3], expected[i].second);
        runIds.insert(match[1]);
        // Odd positions hold the finish lines. At i = 3 two runs are complete, so 3 / 2 + 1 = 2
        // different ids are allowed; a finish line with an id of its own would raise the count.
        if (i % 2 == 1) {
            EXPECT_EQ(runIds.size(), i / 2 + 1) << "both lines of a run share its id";
        }
    }
    EXPECT_EQ(runIds.size(), 3u);
}

TEST_F(CommandRunnerTest, AFailingCommandIsLoggedWithItsRunContext) {
    ASSERT_EQ(run({"fail", "--kind", "not-found"}).code, 1);

    std::ifstream in(logFile("main"));
    std::vector<std::string> log;
    for (std::string text; std::getline(in, text);) log.push_back(text);
    // At least two, not exactly two, because a failure may be followed by trace lines.
    ASSERT_GE(log.size(), 2u);
    const std::regex started(R"(.* INFO  \[run=([0-9a-f]{8}) ws=main cmd=vesk fail\] CommandRunner - command started)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(log[0], match, started)) << log[0];
    // Takes the id captured from the start line, which ties the failure to the same run.
    EXPECT_NE(log[1].find(" ERROR [run=" + match[1].str() +
                          " ws=main cmd=vesk fail] CommandRunner - command failed with NOT_FOUND"),
              std::string::npos)
        << log[1];
}

TEST_F(CommandRunnerTest, ASecondDifferentWorkspaceInOneProcessIsRefused) {
    ASSERT_EQ(run({"ok"}).code, 0);
    EXPECT_EQ(run({"-w", "main", "ok"}).code, 0) << "naming the selected workspace is accepted";
    Outcome other = run({"-w", "other", "ok"});
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err,
              "OPERATION_FAILED: This Vesk process already selected workspace `main`.\n"
              "Start a separate Vesk process to use another workspace.\n");
    // Two, from the accepted runs; the third was refused before its command was called.
    EXPECT_EQ(ledger.calls, 2);
    EXPECT_FALSE(fs::exists(logFile("other")));

    std::ifstream in(logFile("main"));
    std::vector<std::string> log;
    for (std::string text; std::getline(in, text);) log.push_back(text);
    // Also keeps `log.size() - 2` from wrapping around, as the size is unsigned.
    ASSERT_GE(log.size(), 2u);
    // The failure is logged after its context was removed, its trace below it.
    EXPECT_NE(log[log.size() - 2].find(" ERROR [run= ws= cmd=] CommandRunner - command failed with OPERATION_FAILED"),
              std::string::npos)
        << log[log.size() - 2];
    EXPECT_EQ(log.back(), "vesk::app::AppException: This Vesk process already selected workspace `main`.");
}

TEST_F(CommandRunnerTest, InitSelectsTheWorkingDirectoryAndNotesAnIgnoredWorkspaceOption) {
    // The option is ignored with a notice and not treated as an error, so the command still
    // succeeds.
    Outcome outcome = run({"-w", "other", "init"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err,
              "The `--workspace` option has no effect on `vesk init` (a directory-local workspace is always "
              "created). Continuing without it.\n");
    app::WorkspaceSelection selection = container.get<app::ActiveWorkspace>().requireSelectedWorkspace();
    // The selection points into the working directory, which shows that "other" had no influence.
    EXPECT_EQ(selection.configFile(), root / "work" / ".vesk" / "local.yml");
    // Without the option there is no notice, and selecting the same directory a second time in
    // this process is accepted.
    EXPECT_EQ(run({"init"}).err, "");
}

TEST_F(CommandRunnerTest, WorkspaceFailuresComeBeforeTheCommandAndItsUsage) {
    // Two things are wrong here: the name has no usable characters and `grp` lacks its operation.
    // Both would end with 2, so the exact text is what shows which was reported first.
    Outcome outcome = run({"-w", "???", "grp"});
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.err,
              "INVALID_REQUEST: Workspace name is empty after canonicalization.\n"
              "Choose a workspace name containing letters or numbers.\n");
}

TEST_F(CommandRunnerTest, AnOpenProgressLineEndsBeforeTheErrorLine) {
    Outcome outcome = run({"fail", "--kind", "progress"}, /*ansi=*/true, /*captured=*/false);
    EXPECT_EQ(outcome.code, 1);
    // The progress text starts with a carriage return and has no line end of its own. The newline
    // after 1/4 is added before the error, which would otherwise continue on the same line.
    EXPECT_EQ(outcome.err, "\rLoading: 1/4\nOPERATION_FAILED: Stopped.\n");
}

TEST_F(CommandRunnerTest, ConcurrentRunsKeepTheirOwnOutputAndContext) {
    constexpr int kRuns = 8;
    // Sized in advance so that each thread assigns to its own element and the vector never
    // reallocates while they run.
    std::vector<Outcome> outcomes(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([this, i, &outcomes] {
            // Even runs end with 0 and odd ones with 3, so a code delivered to the wrong run would
            // show. Each emits a result, which gives its buffer exactly one "done".
            std::vector<std::string> args{"ok", "--code", i % 2 == 0 ? "0" : "3", "--emit"};
            outcomes[i] = run(args);
        });
    }
    // The outcomes and the log file are read only after all threads have ended.
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(outcomes[i].code, i % 2 == 0 ? 0 : 3);
        EXPECT_EQ(outcomes[i].out, "done\n");
        EXPECT_EQ(outcomes[i].err, "");
    }
    std::ifstream in(logFile("main"));
    int started = 0;
    int finished = 0;
    for (std::string text; std::getline(in, text);) {
        // Checked on every line, so a line written without its run's context or with a foreign one
        // fails.
        EXPECT_NE(text.find(" ws=main cmd=vesk ok]"), std::string::npos) << text;
        started += text.find("command started") != std::string::npos;
        finished += text.find("command finished with exit code") != std::string::npos;
    }
    EXPECT_EQ(started, kRuns);
    EXPECT_EQ(finished, kRuns);
}

TEST(CommandRunnerConstruction, RequiresTheActiveWorkspace) {
    try {
        // The null check happens in the constructor, before any command line is seen, and an empty
        // table does not hide it.
        CommandRunner runner(nullptr, {});
        FAIL();
    } catch (const support::MissingValue& e) {
        // The message is just the name of the missing argument.
        EXPECT_STREQ(e.what(), "activeWorkspace");
    }
}

}  // namespace
}  // namespace vesk::exec
