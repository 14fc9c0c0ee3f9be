/*
 * Walks from a failure to its causes by rethrowing each link to learn its type, and collects the
 * pointers in order.
 */
#include "vesk/app/common/failure_chain.hpp"

#include "vesk/app/common/app_error.hpp"

namespace vesk::app {

namespace {

constexpr std::size_t kMaxDepth = 32;

std::exception_ptr causeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AppException& e) {
        return e.cause();
    } catch (const std::nested_exception& e) {
        return e.nested_ptr();
    } catch (...) {
        // An exception of another type ends the chain.
        return nullptr;
    }
}

}  // namespace

std::vector<std::exception_ptr> failureChain(const std::exception_ptr& failure) {
    std::vector<std::exception_ptr> chain;
    for (std::exception_ptr current = failure; current && chain.size() < kMaxDepth;) {
        chain.push_back(current);
        std::exception_ptr cause = causeOf(current);
        // Catches only a link that is its own cause; a longer loop runs until kMaxDepth.
        if (cause == current) break;
        current = std::move(cause);
    }
    return chain;
}

}  // namespace vesk::app
