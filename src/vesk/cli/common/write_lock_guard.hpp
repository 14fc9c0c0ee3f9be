// Holds a workspace write-lock token for one command and releases it on every
// way out of the scope. Belongs to the thread of the command that took it.
#pragma once

#include <memory>

#include "vesk/app/ports/write_lock.hpp"

namespace vesk::cli {

class WriteLockGuard {
public:
    explicit WriteLockGuard(std::unique_ptr<app::WriteLock::Token> token) : token_(std::move(token)) {}
    ~WriteLockGuard() {
        try {
            if (token_) token_->close();
        } catch (...) {
            // Releasing must not replace the failure that is already on its way.
        }
    }
    WriteLockGuard(const WriteLockGuard&) = delete;
    WriteLockGuard& operator=(const WriteLockGuard&) = delete;
    const app::WriteLock::Token& token() const { return *token_; }

private:
    std::unique_ptr<app::WriteLock::Token> token_;
};

}  // namespace vesk::cli
