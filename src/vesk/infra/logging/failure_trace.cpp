#include "vesk/infra/logging/failure_trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "vesk/app/common/app_error.hpp"

namespace vesk::infra::FailureTrace {

namespace {

// Guards against a cause chain that loops back on itself.
constexpr int kMaxDepth = 32;

std::string demangle(const std::type_info* type) {
    if (type == nullptr) return "unknown";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

struct Link {
    std::string line;
    std::exception_ptr cause;
};

Link inspect(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const app::AppException& e) {
        return {demangle(&typeid(e)) + ": " + e.what(), e.cause()};
    } catch (const std::exception& e) {
        std::exception_ptr cause;
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
        return {demangle(&typeid(e)) + ": " + e.what(), cause};
    } catch (...) {
        return {demangle(abi::__cxa_current_exception_type()), nullptr};
    }
}

}  // namespace

std::string describe(const std::exception_ptr& failure) {
    std::string trace;
    std::exception_ptr current = failure;
    for (int depth = 0; current && depth < kMaxDepth; ++depth) {
        Link link = inspect(current);
        if (depth > 0) trace += "\nCaused by: ";
        trace += link.line;
        if (link.cause == current) break;
        current = link.cause;
    }
    return trace;
}

}  // namespace vesk::infra::FailureTrace
