// AppError values, their JSON form, and the cause rule of AppException.
#include "vesk/app/common/app_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/support/errors.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {
namespace {

using Code = AppError::Code;

// Builds the exception pointer without a throw and catch, so a table row can hold a cause with
// exactly this text.
std::exception_ptr failure(const std::string& message) {
    return std::make_exception_ptr(std::runtime_error(message));
}

// One row of the cause rule: the message given, the cause given with it, and the message the
// exception must then carry.
struct CauseCase {
    std::string name;
    std::string message;
    std::exception_ptr cause;
    std::string expected;
};

// The rule these rows pin down: the cause's text is joined after one space, unless it is blank or
// already found somewhere in the message. U+2003 counts as white space and adds nothing, while the
// no-break space U+00A0 does not count and is appended. The int 42 is no std::exception, so it has
// no text to add.
std::vector<CauseCase> causeCases() {
    return {
        {"NoCause", "Could not write the index.", nullptr, "Could not write the index."},
        {"CauseAppended", "Could not write the index.", failure("disk full"), "Could not write the index. disk full"},
        {"EmptyCause", "Could not write the index.", failure(""), "Could not write the index."},
        {"BlankCause", "Could not write the index.", failure(" \t\n\u2003"), "Could not write the index."},
        {"CauseAlreadyInside", "Could not open x.db: disk full, retry", failure("disk full"),
         "Could not open x.db: disk full, retry"},
        {"CauseWithoutMessage", "Could not write the index.", std::make_exception_ptr(42),
         "Could not write the index."},
        {"NoBreakSpaceIsNotBlank", "Failed.", failure("\u00a0"), "Failed. \u00a0"},
    };
}

// Runs each row through both constructor forms, from a ready AppError and from its parts, since
// the two must apply the same rule.
TEST(AppExceptionTest, CauseSuffixAppliesToMessageAndCarriedError) {
    for (const auto& c : causeCases()) {
        SCOPED_TRACE(c.name);
        AppException fromError(AppError(Code::OPERATION_FAILED, c.message, "Retry.", support::Json{{"k", 1}}),
                               c.cause);
        EXPECT_EQ(std::string(fromError.what()), c.expected);
        // Only the message may change; code, remediation and details have to come through as they
        // went in.
        EXPECT_EQ(fromError.error(),
                  AppError(Code::OPERATION_FAILED, c.expected, "Retry.", support::Json{{"k", 1}}));
        // exception_ptr equality asks for the same exception object. The cause is kept even in the
        // rows where its text was not appended, so a caller can still follow it.
        EXPECT_EQ(fromError.cause(), c.cause);

        AppException fromParts(Code::CONFIG_ERROR, c.message, std::nullopt, c.cause);
        EXPECT_EQ(std::string(fromParts.what()), c.expected);
        EXPECT_EQ(fromParts.error(), AppError(Code::CONFIG_ERROR, c.expected));
        EXPECT_EQ(fromParts.cause(), c.cause);
    }
}

// Without a cause, what() is the plain message and cause() is a null pointer that tests false.
// Details left out of the parts form stay absent.
TEST(AppExceptionTest, WithoutCauseCarriesErrorUnchanged) {
    AppError error(Code::NOT_FOUND, "Project not found: docs", "Run `vesk project list`.", support::Json::array({1}));
    AppException carried(error);
    EXPECT_EQ(carried.error(), error);
    EXPECT_EQ(std::string(carried.what()), "Project not found: docs");
    EXPECT_FALSE(carried.cause());

    AppException built(Code::WRITE_LOCKED, "Workspace is locked.", "Wait.");
    EXPECT_EQ(built.error(), AppError(Code::WRITE_LOCKED, "Workspace is locked.", "Wait."));
    EXPECT_FALSE(built.error().details);
}

// An AppException serves as a cause like any other exception. Because its own message already
// includes its cause's text, wrapping it again brings in the whole chain: "Search failed." and
// "Model missing." join into one message.
TEST(AppExceptionTest, NestedAppExceptionCauseUsesItsMessage) {
    auto inner = std::make_exception_ptr(AppException(Code::NOT_FOUND, "Model missing.", std::nullopt));
    AppException outer(Code::OPERATION_FAILED, "Search failed.", std::nullopt, inner);
    EXPECT_EQ(outer.error().message, "Search failed. Model missing.");
}

// The check sits in AppException, not in AppError, so each of its four constructor forms needs a
// row here. The lambdas delay construction until the try block below can catch the refusal.
TEST(AppExceptionTest, EveryConstructorRefusesInternalError) {
    std::vector<std::pair<std::string, std::function<void()>>> constructors{
        {"error", [] { AppException e(AppError(Code::INTERNAL_ERROR, "boom")); }},
        {"error+cause", [] { AppException e(AppError(Code::INTERNAL_ERROR, "boom"), failure("x")); }},
        {"parts", [] { AppException e(Code::INTERNAL_ERROR, "boom", std::nullopt); }},
        {"parts+cause", [] { AppException e(Code::INTERNAL_ERROR, "boom", "hint", failure("x")); }},
    };
    for (const auto& [name, construct] : constructors) {
        SCOPED_TRACE(name);
        try {
            construct();
            // FAIL returns from the test at once, so a form that accepts the code ends the loop
            // and the remaining rows do not run.
            FAIL() << "INTERNAL_ERROR was accepted";
        } catch (const support::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "INTERNAL_ERROR must be created at an output boundary");
        }
    }
    // The boundaries build the value itself.
    EXPECT_NO_THROW(AppError(Code::INTERNAL_ERROR, "Vesk could not start."));
}

// Code that knows only the standard exception types can still catch an AppException and read its
// message.
TEST(AppExceptionTest, IsARuntimeError) {
    try {
        throw AppException(Code::INVALID_REQUEST, "Bad query.", std::nullopt);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad query.");
    }
}

// Gives the exact text the writer produced, so the tests can compare property order and spacing as
// well as values.
std::string json(const AppError& error) {
    support::JsonWriter writer;
    error.writeJson(writer);
    return writer.str();
}

// An absent remediation or details is written as null rather than left out, while an empty
// remediation stays "". Details keep the order in which their keys were given: b comes before a in
// the output.
TEST(AppErrorTest, JsonWritesAllFourPropertiesInOrder) {
    struct Case {
        AppError error;
        std::string expected;
    };
    std::vector<Case> cases{
        {AppError(Code::NOT_FOUND, "No such document."),
         R"({"code":"NOT_FOUND","message":"No such document.","remediation":null,"details":null})"},
        {AppError(Code::INVALID_REQUEST, "Bad \"q\"", "Use `--help`.",
                  support::Json{{"b", 2}, {"a", support::Json::array({"x", nullptr})}}),
         R"({"code":"INVALID_REQUEST","message":"Bad \"q\"","remediation":"Use `--help`.",)"
         R"("details":{"b":2,"a":["x",null]}})"},
        {AppError(Code::INTERNAL_ERROR, "", ""),
         R"({"code":"INTERNAL_ERROR","message":"","remediation":"","details":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(json(c.error), c.expected);
    }
}

// Unlike the JSON form, this text neither quotes nor escapes the message and remediation; details
// are still shown as compact JSON.
TEST(AppErrorTest, DiagnosticTextShowsAbsentAsNull) {
    EXPECT_EQ(AppError(Code::WRITE_LOCKED, "Locked.").toString(),
              "AppError[code=WRITE_LOCKED, message=Locked., remediation=null, details=null]");
    EXPECT_EQ(AppError(Code::CONFIG_ERROR, "Bad.", "Fix it.", support::Json{{"line", 3}}).toString(),
              "AppError[code=CONFIG_ERROR, message=Bad., remediation=Fix it., details={\"line\":3}]");
}

// Each entry below differs from base in a single field, so a field left out of the comparison
// makes its own row fail. An absent remediation and an empty one must count as different.
TEST(AppErrorTest, EqualOnlyWhenAllFourFieldsAreEqual) {
    AppError base(Code::NOT_FOUND, "m", "r", support::Json{{"k", 1}});
    EXPECT_EQ(base, AppError(Code::NOT_FOUND, "m", "r", support::Json{{"k", 1}}));
    std::vector<AppError> different{
        AppError(Code::CONFIG_ERROR, "m", "r", support::Json{{"k", 1}}),
        AppError(Code::NOT_FOUND, "m2", "r", support::Json{{"k", 1}}),
        AppError(Code::NOT_FOUND, "m", std::nullopt, support::Json{{"k", 1}}),
        AppError(Code::NOT_FOUND, "m", "", support::Json{{"k", 1}}),
        AppError(Code::NOT_FOUND, "m", "r", support::Json{{"k", 2}}),
        AppError(Code::NOT_FOUND, "m", "r"),
    };
    for (const auto& other : different) {
        SCOPED_TRACE(other.toString());
        EXPECT_FALSE(base == other);
    }
}

}  // namespace
}  // namespace vesk::app
