/*
 * Runs RpcRunner and RunController against a fake command and checks the response envelope they
 * build. A request passes the allow list, becomes an argument vector and reaches the fake, whose
 * output, emitted result, recorded error and exit code end up in the response. Requests refused
 * earlier must leave the fake's call list empty. The controller tests cover the step before that,
 * where body text becomes a request or an error envelope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "vesk/http/rpc_runner.hpp"
#include "vesk/http/run_controller.hpp"

namespace vesk::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Its text form is one fixed line, so a test can tell an emitted result from what the command
// writes to a stream itself.
struct Emitted : app::Renderable {
    void render(app::OutputFormat, app::TextWriter& out) const override { out << "rendered\n"; }
    void writeJson(support::JsonWriter& json) const override { json.beginObject().field("ok", true).endObject(); }
};

// What the fake command does with its invocation, and what it returns.
struct FakeCommand {
    // One argument vector per run, in order. It stays empty when a request is refused before the
    // command.
    std::vector<std::vector<std::string>> calls;
    std::function<int(app::Invocation&)> behaviour = [](app::Invocation&) { return 0; };

    // The returned runner keeps a pointer to this object, which must therefore outlive it. The
    // behaviour is looked up at each call, so changing it later also affects runners already made.
    RpcRunner runner() {
        return RpcRunner([this](const std::vector<std::string>& args, app::Invocation& invocation) {
            calls.push_back(args);
            return behaviour(invocation);
        });
    }
};

RunRequest statusRequest() {
    RunRequest request;
    request.command = "status";
    return request;
}

// The later refusal test uses sync because it is not in this list.
const std::vector<std::string> kAllowed = {"status", "get"};

TEST(RpcRunnerTest, ASuccessfulRunCarriesTheResultAndBothStreams) {
    FakeCommand command;
    command.behaviour = [](app::Invocation& invocation) {
        // A single emit shows up twice in the response: as data, and as rendered text on stdout.
        invocation.emit(std::make_shared<Emitted>(), app::OutputFormat::text);
        invocation.err() << "progress\n";
        return 0;
    };
    RunResponse response = command.runner().run(statusRequest(), kAllowed);
    EXPECT_THAT(command.calls, ElementsAre(ElementsAre("--no-color", "status")));
    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.exitCode, 0);
    ASSERT_TRUE(response.data);
    EXPECT_EQ(response.stdoutText, "rendered\n");
    EXPECT_EQ(response.stderrText, "progress\n");
    EXPECT_FALSE(response.error);
    EXPECT_GE(response.durationMs, 0);
}

// The exit code alone does not decide success. Code 3 without a recorded error succeeds, code 1
// fails even without one, and a recorded error goes with failure in both rows that have it.
TEST(RpcRunnerTest, SuccessFollowsTheRecordedErrorAndExitCodeOneIsNeverASuccess) {
    struct Case {
        std::string name;
        int exitCode;
        bool emits;
        std::optional<app::AppError> recorded;
        bool success;
    };
    const app::AppError notFound(app::AppError::Code::NOT_FOUND, "Project not found: x");
    const std::vector<Case> cases = {
        {"partial get", 3, true, std::nullopt, true},
        // Every target failed: the command emitted its result and returned 1 without an error.
        {"failed get", 1, true, std::nullopt, false},
        {"failed command", 1, false, notFound, false},
        {"usage error", 2, false, app::AppError(app::AppError::Code::INVALID_REQUEST, "bad"), false},
    };
    for (const Case& c : cases) {
        FakeCommand command;
        // Capturing the case by reference is fine because the command runs within the same loop
        // pass.
        command.behaviour = [&c](app::Invocation& invocation) {
            if (c.emits) invocation.emit(std::make_shared<Emitted>(), app::OutputFormat::text);
            if (c.recorded) invocation.recordError(*c.recorded);
            return c.exitCode;
        };
        RunResponse response = command.runner().run(statusRequest(), kAllowed);
        EXPECT_EQ(response.success, c.success) << c.name;
        EXPECT_EQ(response.exitCode, c.exitCode) << c.name;
        // Compares two optionals, so a row without a recorded error also demands that the response
        // has none.
        EXPECT_EQ(response.error, c.recorded) << c.name;
        EXPECT_EQ(static_cast<bool>(response.data), c.emits) << c.name;
    }
}

// An AppException keeps its own code in the envelope and gives exit code 1, or 2 when that code is
// INVALID_REQUEST. Another exception becomes INTERNAL_ERROR with exit code 1.
TEST(RpcRunnerTest, FailuresEscapingTheRunnerBecomeTheEnvelopesError) {
    FakeCommand appFailure;
    appFailure.behaviour = [](app::Invocation& invocation) -> int {
        invocation.out() << "partial output\n";
        throw app::AppException(app::AppError::Code::WRITE_LOCKED, "locked", "wait");
    };
    RunResponse locked = appFailure.runner().run(statusRequest(), kAllowed);
    EXPECT_FALSE(locked.success);
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_EQ(locked.error->code, app::AppError::Code::WRITE_LOCKED);
    // Output written before the throw is kept.
    EXPECT_EQ(locked.stdoutText, "partial output\n");

    FakeCommand invalid;
    invalid.behaviour = [](app::Invocation&) -> int {
        throw app::AppException(app::AppError::Code::INVALID_REQUEST, "bad", std::nullopt);
    };
    EXPECT_EQ(invalid.runner().run(statusRequest(), kAllowed).exitCode, 2);

    FakeCommand crash;
    crash.behaviour = [](app::Invocation&) -> int { throw std::runtime_error("boom"); };
    RunResponse internal = crash.runner().run(statusRequest(), kAllowed);
    EXPECT_FALSE(internal.success);
    EXPECT_EQ(internal.exitCode, 1);
    EXPECT_EQ(internal.error->code, app::AppError::Code::INTERNAL_ERROR);
    // The message joins the exception's type name, without its namespace, and its what() text.
    EXPECT_EQ(internal.error->message, "Vesk could not complete the request. runtime_error: boom");
    EXPECT_EQ(internal.error->remediation, "Retry the request or inspect the Vesk logs.");
}

// Covers a command outside the allow list and a request that is missing altogether. Both end with
// exit code 2, no data and empty streams.
TEST(RpcRunnerTest, RefusedOrMissingRequestsNeverRun) {
    FakeCommand command;
    RunRequest unknown;
    unknown.command = "sync";
    for (const std::optional<RunRequest>& request : {std::optional<RunRequest>(unknown), std::optional<RunRequest>()}) {
        RunResponse response = command.runner().run(request, kAllowed);
        EXPECT_FALSE(response.success);
        EXPECT_EQ(response.exitCode, 2);
        EXPECT_EQ(response.error->code, app::AppError::Code::INVALID_REQUEST);
        EXPECT_FALSE(response.data);
        EXPECT_EQ(response.stdoutText, "");
        EXPECT_EQ(response.stderrText, "");
    }
    EXPECT_TRUE(command.calls.empty());
    EXPECT_EQ(command.runner().run(std::nullopt, kAllowed).error->message, "Request body is required.");
}

TEST(RpcRunnerTest, EveryResponseHasItsOwnVersionFourRequestId) {
    FakeCommand command;
    RpcRunner runner = command.runner();
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        std::string id = runner.run(statusRequest(), kAllowed).requestId;
        EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        ids.insert(id);
    }
    // Envelopes made directly by failure() draw ids too, so 20 runs and this one must give 21
    // different ids.
    ids.insert(RpcRunner::failure(app::AppError(app::AppError::Code::INVALID_REQUEST, "x")).requestId);
    EXPECT_EQ(ids.size(), 21u);
}

// The bodies fail in different ways: broken syntax, a root that is not an object, an unknown
// property and a null argument. They share one message prefix, and the duration is 0 because
// nothing ran.
TEST(RunControllerTest, UnreadableBodiesGetAnInvalidRequestEnvelopeWithoutRunning) {
    FakeCommand command;
    RpcRunner runner = command.runner();
    RunController controller(runner);
    for (const std::string body : {"not json", "[1]", R"({"command":"status","x":1})", R"({"args":[null]})"}) {
        RunResponse response = controller.runRequest(body);
        EXPECT_FALSE(response.success) << body;
        EXPECT_EQ(response.exitCode, 2) << body;
        EXPECT_EQ(response.durationMs, 0) << body;
        EXPECT_THAT(response.error->message, StartsWith("Invalid RPC request. ")) << body;
        EXPECT_FALSE(response.error->remediation) << body;
    }
    // A body of white space counts as missing, so it gets the message for an absent request and
    // not a parse error.
    EXPECT_EQ(controller.runRequest("  \n").error->message, "Request body is required.");
    EXPECT_TRUE(command.calls.empty());
    EXPECT_THAT(controller.runRequest(R"({"command":"status","x":1})").error->message,
                HasSubstr("RunRequestBindingException: Unrecognized property `x`"));
}

TEST(RunControllerTest, BindingFailuresAreFoundAnywhereInTheCauseChain) {
    // Runs the thrower and hands back what it threw. The null pointer after the handler is reached
    // only if nothing was thrown.
    auto failureOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    std::exception_ptr binding = failureOf([] { throw RunRequestBindingException("shape"); });
    EXPECT_TRUE(RunController::isBindingFailure(binding));
    EXPECT_TRUE(RunController::isBindingFailure(failureOf([] { throw support::JsonParseError("syntax"); })));
    // Here the cause is passed to the AppException as an argument, while the next case nests it
    // the standard way. The search must follow both kinds of link.
    EXPECT_TRUE(RunController::isBindingFailure(failureOf([&] {
        throw app::AppException(app::AppError::Code::OPERATION_FAILED, "wrapped", std::nullopt, binding);
    })));
    EXPECT_TRUE(RunController::isBindingFailure(failureOf([] {
        try {
            throw support::JsonParseError("inner");
        } catch (...) {
            // Must be called inside the handler, because it attaches the exception being handled
            // at that moment.
            std::throw_with_nested(std::runtime_error("outer"));
        }
    })));
    EXPECT_FALSE(RunController::isBindingFailure(failureOf([] { throw std::runtime_error("other"); })));
    // A null pointer must be answered before any rethrow, since rethrowing one is undefined
    // behaviour.
    EXPECT_FALSE(RunController::isBindingFailure(std::exception_ptr()));

    FakeCommand command;
    RpcRunner runner = command.runner();
    // A failure with no binding error in its chain is reported as internal with exit code 1, not
    // as an invalid request with code 2.
    RunResponse other = RunController(runner).requestError(failureOf([] { throw std::logic_error("bug"); }));
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.error->code, app::AppError::Code::INTERNAL_ERROR);
    EXPECT_EQ(other.error->message, "Vesk could not complete the request. logic_error: bug");
}

}  // namespace
}  // namespace vesk::http
