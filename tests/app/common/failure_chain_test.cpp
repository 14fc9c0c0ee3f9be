/*
 * Builds failures linked in two ways, by an AppException's cause and by std::throw_with_nested,
 * and checks which links failureChain returns, outermost first. The messages helper turns the
 * chain into one short text per link so that order and length can be compared.
 */
#include "vesk/app/common/failure_chain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/app/common/app_error.hpp"

namespace vesk::app {
namespace {

std::vector<std::string> messages(const std::exception_ptr& failure) {
    std::vector<std::string> seen;
    for (const std::exception_ptr& link : failureChain(failure)) {
        // Rethrowing is how the type behind the pointer is found. AppException is itself a
        // std::runtime_error, so its handler has to come first.
        try {
            std::rethrow_exception(link);
        } catch (const AppException& e) {
            // Its first word only: the message also carries the cause's.
            seen.push_back(e.error().message.substr(0, e.error().message.find(' ')));
        } catch (const std::exception& e) {
            seen.emplace_back(e.what());
        } catch (...) {
            seen.emplace_back("?");
        }
    }
    return seen;
}

TEST(FailureChainTest, FollowsAppExceptionCausesAndNestedExceptionsInOrder) {
    std::exception_ptr failure;
    try {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("write failed"));
        }
    } catch (...) {
        // The hyphen keeps "sync-failed" one word, as messages cuts at the first space.
        failure = std::make_exception_ptr(
            AppException(AppError::Code::OPERATION_FAILED, "sync-failed", std::nullopt, std::current_exception()));
    }
    EXPECT_EQ(messages(failure), (std::vector<std::string>{"sync-failed", "write failed", "disk full"}));
    EXPECT_TRUE(failureChain(nullptr).empty());
}

// The outermost links are the ones kept: from wrap-99, 32 links reach wrap-68, and the root is not
// among them.
TEST(FailureChainTest, AVeryLongChainEndsAfterThirtyTwoLinks) {
    std::exception_ptr failure = std::make_exception_ptr(std::runtime_error("root"));
    for (int i = 0; i < 100; ++i) {
        failure = std::make_exception_ptr(
            AppException(AppError::Code::OPERATION_FAILED, "wrap-" + std::to_string(i), std::nullopt, failure));
    }
    const std::vector<std::string> seen = messages(failure);
    ASSERT_EQ(seen.size(), 32u);
    EXPECT_EQ(seen.front(), "wrap-99");
    EXPECT_EQ(seen.back(), "wrap-68");
}

}  // namespace
}  // namespace vesk::app
