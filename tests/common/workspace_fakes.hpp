// In-process stand-ins for the configuration store and the workspace write
// lock: a configuration held in memory with injectable failures, a lock that
// records its owners, and a token that proves nothing. One test owns each;
// the store's load and save may run on several threads at once (a server's
// handlers), the rest is for the test's own thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/write_lock.hpp"

namespace vesk::testing {

class MemoryConfigStore : public app::ConfigStore {
public:
    explicit MemoryConfigStore(std::optional<domain::VeskConfig> config = std::nullopt) : stored(std::move(config)) {}

    std::optional<domain::VeskConfig> stored;  // absent: the empty configuration
    std::vector<std::filesystem::path> loaded;  // every file a load asked for, in order
    int saves = 0;
    std::optional<app::AppException> failLoad;
    std::optional<app::AppException> failSave;

    domain::VeskConfig load(const std::filesystem::path& file) const override {
        std::lock_guard guard(mutex_);
        auto* self = const_cast<MemoryConfigStore*>(this);
        self->loaded.push_back(file);
        if (failLoad) throw *failLoad;
        return stored.value_or(domain::VeskConfig::empty());
    }
    void save(const std::filesystem::path&, const domain::VeskConfig& config) const override {
        std::lock_guard guard(mutex_);
        auto* self = const_cast<MemoryConfigStore*>(this);
        if (failSave) throw *failSave;
        self->stored = config;
        ++self->saves;
    }
    domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path& file, const Notice&) const override { return load(file); }

private:
    mutable std::mutex mutex_;
};

// Records every owner and whether the lock is still held.
class RecordingWriteLock : public app::WriteLock {
public:
    std::vector<std::string> owners;
    bool held = false;
    bool refuse = false;

    std::unique_ptr<Token> acquire(const std::filesystem::path&, const std::string& command) override {
        if (refuse || held) {
            throw app::AppException(app::AppError::Code::WRITE_LOCKED, "Workspace is locked by vesk sync.",
                                    "Wait for it to finish, then retry.");
        }
        owners.push_back(command);
        held = true;
        return std::make_unique<HeldToken>(held);
    }

private:
    class HeldToken : public Token {
    public:
        explicit HeldToken(bool& held) : held_(held) {}
        void close() override { held_ = false; }

    private:
        bool& held_;
    };
};

// Stands in for a held workspace write lock where nothing looks at it.
class FakeToken : public app::WriteLock::Token {
public:
    void close() override {}
};

}  // namespace vesk::testing
