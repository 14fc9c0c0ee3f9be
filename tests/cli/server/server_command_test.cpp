/*
 * Tests three parts of the server command in isolation: spotting a bind failure in an exception's
 * cause chain, refusing ports outside the valid range, and refusing to run without its
 * collaborators. Failures are thrown and caught on the spot, then handed to the check as
 * exception_ptr values, so no server has to be started to get one.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "vesk/app/common/app_error.hpp"
#include "vesk/cli/server/server_command.hpp"

namespace vesk::cli {
namespace {

// Turns a throw into a value that a case table can store. A callable that returns normally yields
// nullptr.
template <class Thrower>
std::exception_ptr failureOf(Thrower thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// make_error_code on an errc gives a code in the generic category, and the two bind cases below
// differ in that code alone.
std::system_error bindError(std::errc code) { return std::system_error(std::make_error_code(code), "bind"); }

TEST(ServerCommandTest, ABindFailureIsFoundAnywhereInTheCauseChain) {
    // Kept in a variable because one case tests it directly and another passes it on as an
    // explicit cause.
    const std::exception_ptr inUse = failureOf([] { throw bindError(std::errc::address_in_use); });
    struct Case {
        std::string name;
        std::exception_ptr failure;
        bool bind;
    };
    const std::vector<Case> cases = {
        {"the bind error itself", inUse, true},
        {"nested in the start failure", failureOf([] {
             try {
                 throw bindError(std::errc::address_in_use);
             } catch (...) {
                 // Throwing from inside the handler makes the active bind error the nested
                 // exception of the start failure.
                 std::throw_with_nested(http::HttpServerStartException("could not listen"));
             }
         }),
         true},
        {"the cause of an AppException", failureOf([&] {
             throw app::AppException(app::AppError::Code::OPERATION_FAILED, "wrapped", std::nullopt, inUse);
         }),
         true},
        {"another socket error", failureOf([] { throw bindError(std::errc::permission_denied); }), false},
        {"a start failure without cause", failureOf([] { throw http::HttpServerStartException("no"); }), false},
        {"anything else", failureOf([] { throw std::runtime_error("address already in use"); }), false},
        {"nothing", nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ServerCommand::causedByBindException(c.failure), c.bind) << c.name;
}

TEST(ServerCommandTest, PortsOutsideOneTo65535AreRefusedOnTheGivenCommand) {
    CommandSpec spec("http");
    for (std::int32_t port : {1, 8181, 65535}) EXPECT_NO_THROW(ServerCommand::validatePort(port, spec)) << port;
    // Both neighbours of the valid range, a negative value and the largest 32-bit integer.
    for (std::int32_t port : {0, -1, 65536, 2147483647}) {
        try {
            ServerCommand::validatePort(port, spec);
            ADD_FAILURE() << port;
        } catch (const ParameterException& e) {
            EXPECT_STREQ(e.what(), "`--port` must be between 1 and 65535.");
            // Compares addresses: the exception must carry the very spec that was passed in, not
            // an equal one.
            EXPECT_EQ(e.command(), &spec);
        }
    }
}

TEST(ServerCommandTest, ACommandNotMadeByTheContainerRefusesToRun) {
    ServerCommand command({}, {}, {}, {}, {});
    CommandSpec spec("server");
    command.attach(spec);
    command.declare(spec);
    try {
        command.call();
        ADD_FAILURE() << "ran without its collaborators";
    } catch (const std::exception& e) {
        // No parse result: the defaults apply and the injection check refuses.
        EXPECT_STREQ(e.what(), "server commands must run via CommandRunner");
    }
}

}  // namespace
}  // namespace vesk::cli
