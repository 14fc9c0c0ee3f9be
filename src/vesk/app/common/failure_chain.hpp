// A failure and the causes behind it: an AppException's cause, a nested
// exception's nested one, and so on down. Stateless; safe on every thread.
#pragma once

#include <exception>
#include <vector>

namespace vesk::app {

// `failure` first, then each cause in turn; empty when `failure` is null.
// A chain that loops back on itself ends at the repeat, and at 32 links.
std::vector<std::exception_ptr> failureChain(const std::exception_ptr& failure);

}  // namespace vesk::app
