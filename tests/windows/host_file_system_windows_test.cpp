#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "vesk/support/host_file_system.hpp"

namespace vesk::windows_test {
namespace {

namespace fs = std::filesystem;
namespace HostFileSystem = support::HostFileSystem;

// A directory-local workspace's configuration under a name outside the ANSI
// code page is found readable, and nothing counts as another user's.
TEST(HostFileSystemWindowsTest, ReadabilityFollowsTheWidePathAndNoOwnerIsForeign) {
    const fs::path folder = fs::temp_directory_path() / L"vesk-host-fs-\u691c\u7d22";
    fs::create_directories(folder);
    const fs::path config = folder / L"local-caf\u00e9.yml";
    std::ofstream(config) << "version: 1\n";

    EXPECT_TRUE(HostFileSystem::isReadable(config));
    EXPECT_FALSE(HostFileSystem::isReadable(folder / L"missing.yml"));
    EXPECT_FALSE(HostFileSystem::ownedByAnotherUser(config));
    EXPECT_FALSE(HostFileSystem::ownedByAnotherUser(folder));

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace vesk::windows_test
