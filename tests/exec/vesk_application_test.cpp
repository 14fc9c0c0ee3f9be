/*
 * Runs the application entry in process and checks exit codes, error text, log entries and
 * clean-up. The fixture supplies a setup callback that registers components in the container, then
 * passes arguments and an invocation with replaceable writers to VeskApplication::run, and gathers
 * the results in an Outcome. Disposers and writers that throw on demand show which failure wins
 * when the command, its reporting or the shutdown goes wrong. Separate tables cover the verbose
 * switch, failure messages and the Windows argument helpers, which need no container.
 */
#include "vesk/exec/vesk_application.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_env.hpp"
#include "common/temp_tree.hpp"
#include "vesk/app/common/active_workspace.hpp"
#include "vesk/exec/command_runner.hpp"
#include "vesk/infra/logging/logging.hpp"
#include "vesk/infra/runtime/windows_command_line.hpp"
#include "vesk/infra/runtime/windows_job.hpp"

namespace vesk::exec {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;

TEST(VeskApplicationVerbose, PresetOneOrAFlagBeforeTheEndOfOptions) {
    struct Case {
        std::optional<std::string> preset;
        std::vector<std::string> args;
        bool verbose;
    };
    // In the environment "1" turns verbose on, while "true" and "yes" do not. Among the arguments
    // a flag counts as a whole word ahead of "--", so {"status", "-v"} gives true and {"--", "-v"}
    // gives false.
    const Case cases[] = {
        {std::nullopt, {}, false},
        {std::nullopt, {"status", "-v"}, true},
        {std::nullopt, {"--verbose", "x"}, true},
        {std::nullopt, {"--", "-v"}, false},
        {std::nullopt, {"-vV"}, false},  // combined short options are not read here
        {std::nullopt, {"--verbose=true"}, false},
        {"1", {"--"}, true},
        {"true", {}, false},
        {"yes", {"search", "x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset.value_or("<unset>") + " " + ::testing::PrintToString(c.args));
        // Set before the call because verboseRequested receives only the arguments and reads the
        // variable itself.
        ScopedEnv preset("VESK_VERBOSE", c.preset);
        EXPECT_EQ(VeskApplication::verboseRequested(c.args), c.verbose);
    }
}

TEST(VeskApplicationReport, FailureMessageAppendsTheCauseWhenItHasOne) {
    struct Case {
        std::exception_ptr failure;
        std::string message;
    };
    // A cause with text is added after one blank. A blank cause, a thrown value that is no
    // std::exception and a null pointer all leave the lead sentence alone.
    const Case cases[] = {
        {std::make_exception_ptr(std::runtime_error("access denied")), "Vesk could not start. access denied"},
        {std::make_exception_ptr(std::runtime_error(" \t")), "Vesk could not start."},
        {std::make_exception_ptr(42), "Vesk could not start."},
        {std::exception_ptr(), "Vesk could not start."},
    };
    for (const auto& c : cases) EXPECT_EQ(VeskApplication::failureMessage(c.failure, "Vesk could not start."), c.message);
}

// Returns its code, or fails with NOT_FOUND for a negative one.
class FixedCommand : public cli::CliCommand {
public:
    explicit FixedCommand(int code) : code_(code) {}
    int call() override {
        if (code_ < 0) throw app::AppException(app::AppError::Code::NOT_FOUND, "Gone.", std::nullopt);
        return code_;
    }

private:
    int code_;
};

// A run of the entry with buffered streams and a registration of our choice.
class VeskApplicationRunTest : public ::testing::Test {
protected:
    // The "state" directory is deliberately not made here, so a test can tell from its absence
    // that a run wrote nothing there.
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "work");
    }
    void TearDown() override {
        // Closed before the tree is removed, since Windows can refuse to delete a file that is
        // still open. The error_code overload keeps a failed removal from throwing out of the
        // tear-down.
        infra::Logging::close();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The real components with a resolver kept inside `root`, a command "ok"
    // returning `code`, and a component whose disposal may fail.
    VeskApplication::ComponentSetup setup(int code, bool failingStop, bool* disposed = nullptr) {
        // The callback holds the fixture pointer and writes through `disposed` when that is not
        // null, so both must outlive the run.
        return [this, code, failingStop, disposed](ComponentContainer& container) {
            // The resolver gets its environment as an explicit map, so the state directory comes
            // from `root` and not from the variables of the process running the tests.
            container.registerSingleton<app::WorkspaceResolver>([this](ComponentContainer&) {
                return std::make_unique<app::WorkspaceResolver>(
                    app::WorkspaceResolver::Environment{{"XDG_STATE_HOME", (root / "state").string()}}, root / "work",
                    root / "home", [](const std::string&) {});
            });
            container.registerSingleton<app::ActiveWorkspace>([](ComponentContainer& c) {
                return std::make_unique<app::ActiveWorkspace>(c.get<app::WorkspaceResolver>());
            });
            container.registerSingleton<CommandRunner>([code](ComponentContainer& c) {
                cli::CommandTable table = {
                    {"ok", {}, "Succeed.", [code]() { return std::make_unique<FixedCommand>(code); }}};
                return std::make_unique<CommandRunner>(&c.get<app::ActiveWorkspace>(), table);
            });
            // Made at once, so that stopping the container disposes of it.
            container.registerSingleton<std::string>(
                [](ComponentContainer&) { return std::make_unique<std::string>("service"); },
                [failingStop, disposed](std::string&) {
                    // Set before the throw, so the flag reports that disposal was reached even
                    // when it then fails.
                    if (disposed) *disposed = true;
                    if (failingStop) throw std::runtime_error("disposer broke");
                });
            container.get<std::string>();
        };
    }

    struct Outcome {
        int code;
        std::string out;
        std::string err;
        std::optional<app::AppError> error;
    };

    Outcome run(const std::vector<std::string>& args, const VeskApplication::ComponentSetup& componentSetup,
                bool throwingErr = false) {
        struct ThrowingWriter : app::TextWriter {
            void write(std::string_view) override { throw std::runtime_error("standard error is gone"); }
            void flush() override {}
        };
        auto out = std::make_unique<app::BufferWriter>();
        std::unique_ptr<app::TextWriter> err;
        if (throwingErr) {
            err = std::make_unique<ThrowingWriter>();
        } else {
            err = std::make_unique<app::BufferWriter>();
        }
        // Taken before the writers are moved into the invocation, which owns them from then on.
        // These pointers must not be used after the invocation is gone, so the texts are copied
        // out in the return statement.
        app::BufferWriter* outText = out.get();
        // Null when the throwing writer is in use; the outcome then reports empty error text.
        auto* errText = dynamic_cast<app::BufferWriter*>(err.get());
        app::Invocation invocation(std::move(out), std::move(err), false, true);
        int code = VeskApplication::run(args, invocation, componentSetup);
        return {code, outText->text(), errText ? errText->text() : "", invocation.error()};
    }

    // A log file that does not exist reads as an empty string, so a search in it simply finds
    // nothing.
    std::string log() const {
        std::ifstream in(root / "state" / "vesk" / "logs" / "main.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Must stay above `root`, whose initialiser reads it: members are initialised in declaration
    // order.
    testing::TempTree tree;
    fs::path root = tree.root();
};

TEST_F(VeskApplicationRunTest, RunsTheCommandAndPassesItsCodeThrough) {
    EXPECT_EQ(run({"ok"}, setup(0, false)).code, 0);
    EXPECT_EQ(run({"ok"}, setup(3, false)).code, 3);
    EXPECT_FALSE(infra::Logging::currentLogFile()) << "logging is closed when the run ends";
}

TEST_F(VeskApplicationRunTest, AContainerThatCannotStartIsReportedWithExitCodeOne) {
    // The callback throws before registering anything, so this covers a failure ahead of the
    // command lookup; run() has to turn it into a report instead of letting it escape.
    Outcome outcome = run({"ok"}, [](ComponentContainer&) { throw std::runtime_error("registry broke"); });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err,
              "INTERNAL_ERROR: Vesk could not start. registry broke\n"
              "Check the installation and workspace permissions, then retry.\n");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, app::AppError::Code::INTERNAL_ERROR);
    EXPECT_FALSE(fs::exists(root / "state")) << "nothing is logged before a workspace is selected";
}

TEST_F(VeskApplicationRunTest, AFailedStopTurnsOnlySuccessIntoFailure) {
    // The command returns 0 and only the disposer fails, so the resulting 1 comes from the
    // shutdown.
    Outcome success = run({"ok"}, setup(0, true));
    EXPECT_EQ(success.code, 1);
    EXPECT_EQ(success.err,
              "INTERNAL_ERROR: Vesk could not shut down cleanly. disposer broke\n"
              "Retry the command in a new Vesk process.\n");
    std::string text = log();
    EXPECT_NE(text.find("ERROR [run= ws= cmd=] VeskApplication - Vesk shutdown failed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR [run= ws= cmd=] VeskApplication - Vesk could not shut down cleanly.\n"),
              std::string::npos)
        << text;

    // A code of -1 makes the command throw NOT_FOUND. The disposer throws as well, but neither the
    // exit code nor the error text may show it.
    Outcome failure = run({"ok"}, setup(-1, true));
    EXPECT_EQ(failure.code, 1);
    EXPECT_EQ(failure.err, "NOT_FOUND: Gone.\n") << "the command's own report stands alone";
    // A nonzero code from the command is kept: 3 stays 3, and the failed shutdown leaves standard
    // error empty.
    Outcome partial = run({"ok"}, setup(3, true));
    EXPECT_EQ(partial.code, 3);
    EXPECT_EQ(partial.err, "");
}

TEST_F(VeskApplicationRunTest, AFailureEscapingTheRunnerStillStopsTheContainer) {
    bool disposed = false;
    // The command fails, and reporting that failure hits the throwing writer, so the exception
    // leaves run() and no Outcome is built. The flag is then the evidence that the container was
    // stopped on the way out.
    EXPECT_THROW(run({"ok"}, setup(-1, false, &disposed), /*throwingErr=*/true), std::runtime_error);
    EXPECT_TRUE(disposed);
    EXPECT_FALSE(infra::Logging::currentLogFile());
}

TEST(WindowsHelpers, OffWindowsTheyReturnTheirInputAndDoNothing) {
    const std::vector<std::string> args{"search", "caf\xc3\xa9"};
    EXPECT_EQ(infra::WindowsCommandLine::arguments(args), args);
    EXPECT_NO_THROW(infra::WindowsJob::installForCurrentProcess());
    EXPECT_NO_THROW(infra::WindowsJob::installForCurrentProcess());
}

TEST(WindowsHelpers, TheWideVectorIsUsedOnlyWhenItAgreesOnEveryAsciiArgument) {
    using Args = std::vector<std::string>;
    const Args received{"search", "caf\xef\xbf\xbd"};  // the platform's lossy form of the query
    const Args repaired{"search", "caf\xc3\xa9"};
    struct Case {
        std::string label;
        Args received;
        // No value stands for a platform that could not supply the wide vector; the received
        // arguments are then kept.
        std::optional<Args> wide;
        Args result;
    };
    // The wide vector carries the program name in front, so two received arguments match a wide
    // vector of three. In the first row "search" agrees and the damaged second argument is
    // replaced. In the last row "caf?" is pure ASCII and differs from its wide counterpart, so
    // nothing is replaced.
    const Case cases[] = {
        {"agrees", received, Args{"vesk.exe", "search", "caf\xc3\xa9"}, repaired},
        {"no wide vector", received, std::nullopt, received},
        {"one element too many", received, Args{"vesk.exe", "--x", "search", "caf\xc3\xa9"}, received},
        {"one element too few", received, Args{"search", "caf\xc3\xa9"}, received},
        {"an ASCII argument differs", received, Args{"vesk.exe", "get", "caf\xc3\xa9"}, received},
        {"question marks are ASCII", Args{"search", "caf?"}, Args{"vesk.exe", "search", "caf\xc3\xa9"},
         Args{"search", "caf?"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infra::WindowsCommandLine::reconcile(c.received, c.wide), c.result) << c.label;
    }
}

}  // namespace
}  // namespace vesk::exec
