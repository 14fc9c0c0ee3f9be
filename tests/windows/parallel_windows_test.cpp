#include <windows.h>

#include <gtest/gtest.h>

#include <bit>

#include "vesk/support/parallel.hpp"

namespace vesk::support {
namespace {

// As a process started with a narrowed affinity (start /affinity 1): pools are
// sized by the processors it may use, not by the machine's.
TEST(ParallelWindowsTest, CpuCountFollowsTheProcessAffinityMask) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(availableCpuCount(), static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process))));
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    const std::size_t held = availableCpuCount();
    SetProcessAffinityMask(GetCurrentProcess(), process);
    EXPECT_EQ(held, 1u);
}

}  // namespace
}  // namespace vesk::support
