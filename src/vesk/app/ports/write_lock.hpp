// The workspace write lock port: at most one writer per workspace, never
// waited for. Acquiring yields a Token, the capability every index write
// demands; closing (or destroying) the token releases the lock. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace vesk::app {

class WriteLock {
public:
    class Token {
    public:
        virtual ~Token() = default;
        Token() = default;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        // Releases the lock; closing twice does nothing.
        virtual void close() = 0;
    };

    virtual ~WriteLock() = default;
    WriteLock() = default;
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Takes the lock or fails at once with WRITE_LOCKED naming the holder.
    virtual std::unique_ptr<Token> acquire(const std::filesystem::path& lockFile, const std::string& command) = 0;
};

}  // namespace vesk::app
