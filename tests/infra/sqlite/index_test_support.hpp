// Shared fixture helpers for the index database tests: an index over a
// private temporary folder per test and small query helpers.
// Each test owns its objects; nothing is shared between threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::testing {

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
    TempTree temp;
    infra::SqliteWorkspaceIndex index{temp.root() / "data", "linux-x86_64"};
    FakeToken token;
    std::filesystem::path dbFile = temp.root() / "workspace" / "index.db";

    infra::SqliteConnection& db() { return index.requireWriteConnection(); }
    void openNew() { index.openOrRebuildForScan(dbFile, token); }
};

}  // namespace vesk::testing
