/*
 * Checks that WriteLockGuard closes its token exactly once when its scope ends, by normal exit or
 * by an exception, and that a throwing close() never gets out of the guard. CountingToken supplies
 * the count and the optional failure.
 */
#include "vesk/cli/common/write_lock_guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace vesk::cli {
namespace {

class CountingToken : public app::WriteLock::Token {
public:
    // The count lives in the test by reference, because the guard takes over the token itself.
    CountingToken(int& closes, bool fail) : closes_(closes), fail_(fail) {}
    void close() override {
        ++closes_;
        if (fail_) throw std::runtime_error("release failed");
    }

private:
    int& closes_;
    bool fail_;
};

TEST(WriteLockGuardTest, ReleasesOnceOnEveryPathAndAFailedReleaseReplacesNothing) {
    for (const bool failingClose : {false, true}) {
        SCOPED_TRACE(failingClose ? "close throws" : "close succeeds");
        int closes = 0;
        { const WriteLockGuard guard(std::make_unique<CountingToken>(closes, failingClose)); }
        EXPECT_EQ(closes, 1);

        closes = 0;
        try {
            const WriteLockGuard guard(std::make_unique<CountingToken>(closes, failingClose));
            // The guard is destroyed during unwinding; an exception leaving its destructor here
            // would end in std::terminate, not in the catch.
            throw std::logic_error("the command failed");
        } catch (const std::logic_error& failure) {
            EXPECT_STREQ(failure.what(), "the command failed");
        }
        EXPECT_EQ(closes, 1);
    }
}

}  // namespace
}  // namespace vesk::cli
