// Shared fixture helpers for the index database tests: a private temporary
// folder per test, an in-process write-lock token and small query helpers.
// Each test owns its objects; nothing is shared between threads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-index-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Stands in for a held workspace write lock.
class FakeToken : public app::WriteLock::Token {
public:
    void close() override {}
};

inline std::string hashOf(char digit) { return std::string(64, digit); }

inline std::int64_t queryInt(infra::SqliteConnection& connection, const std::string& sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.step()) << sql;
    return statement.columnInt64(0);
}

inline std::string queryText(infra::SqliteConnection& connection, const std::string& sql) {
    auto statement = connection.prepare(sql);
    if (!statement.step()) return "<no row>";
    return statement.columnText(0);
}

inline std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The AppException `action` throws, or absent when it returns normally.
template <class Action>
std::optional<app::AppException> appFailure(Action&& action) {
    try {
        action();
    } catch (const app::AppException& failure) {
        return failure;
    }
    return std::nullopt;
}

// A vector of 768 floats whose first value is `first`.
inline std::vector<float> unitVector(float first = 1.0f) {
    std::vector<float> vector(infra::SqliteWorkspaceIndex::kEmbeddingDimensions, 0.0f);
    vector[0] = first;
    return vector;
}

// An index whose sqlite-vec library goes to a private data directory.
struct IndexFixture : ::testing::Test {
    TempDir temp;
    infra::SqliteWorkspaceIndex index{temp.path() / "data", "linux-x86_64"};
    FakeToken token;
    std::filesystem::path dbFile = temp.path() / "workspace" / "index.db";

    infra::SqliteConnection& db() { return index.requireWriteConnection(); }
    void openNew() { index.openOrRebuildForScan(dbFile, token); }
};

}  // namespace vesk::testing
