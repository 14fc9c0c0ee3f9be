/*
 * Turns an exception chain into text by rethrowing each link to learn its type and message,
 * joining them with "Caused by:" lines.
 */
#include "vesk/infra/logging/failure_trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "vesk/app/common/failure_chain.hpp"

namespace vesk::infra::FailureTrace {

namespace {

std::string demangle(const std::type_info* type) {
    if (type == nullptr) return "unknown";
    int status = 0;
    // __cxa_demangle hands back malloc memory, hence std::free as the deleter; when it fails the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

std::string line(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return demangle(&typeid(e)) + ": " + e.what();
    } catch (...) {
        // Something thrown that is not a std::exception has no message to ask for, so only its
        // type is shown: throw 42 gives "int".
        return demangle(abi::__cxa_current_exception_type());
    }
}

}  // namespace

std::string describe(const std::exception_ptr& failure) {
    std::string trace;
    const std::vector<std::exception_ptr> chain = app::failureChain(failure);
    for (std::size_t depth = 0; depth < chain.size(); ++depth) {
        if (depth > 0) trace += "\nCaused by: ";
        trace += line(chain[depth]);
    }
    return trace;
}

}  // namespace vesk::infra::FailureTrace
