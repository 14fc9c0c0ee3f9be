// The diagnostic trace of a failure: its kind and message, then each cause
// (an AppException's cause, a nested exception) on a "Caused by:" line.
// Stateless; safe on every thread.
#pragma once

#include <exception>
#include <string>

namespace vesk::infra::FailureTrace {

// One line per failure in the chain, separated (not ended) by line feeds.
std::string describe(const std::exception_ptr& failure);

}  // namespace vesk::infra::FailureTrace
