// The sqlite-vec 0.1.9 library, written from the program's resources to
// <data>/sqlite-vec/0.1.9/<platform id>/ and loaded into connections. The file
// lies in a user-writable folder and runs as code, so before each load it is
// compared byte for byte with the carried copy and rewritten when it differs.
// Immutable after construction; safe to use from several threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

class SqliteVecExtension {
public:
    static constexpr std::string_view kVersion = "0.1.9";

    SqliteVecExtension(std::filesystem::path dataDirectory, std::string platformId);

    // "vec0.so", "vec0.dylib" or "vec0.dll"; absent for a platform without a build.
    static std::optional<std::string_view> libraryFileName(std::string_view platformId);

    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
    const std::string& platformId() const { return platformId_; }

    // Makes sure the library file on disk is the carried copy and returns its
    // path. Fails with IoError for an unsupported platform, a missing resource
    // or a failed write.
    std::filesystem::path extractLibrary() const;

    // Loads the verified library into the connection with extension loading
    // switched on only for the load, then checks that vec_version() answers.
    void load(SqliteConnection& connection) const;

private:
    std::filesystem::path dataDirectory_;
    std::string platformId_;
};

}  // namespace vesk::infra
