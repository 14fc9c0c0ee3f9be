// The sqlite-vec library on disk: written out once, compared with the carried
// copy before every load, replaced when damaged or foreign, and loaded
// with extension loading switched on only for the load.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "index_test_support.hpp"
#include "vesk/infra/sqlite/sqlite_vec_extension.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::testing {
namespace {

using infra::SqliteConnection;
using infra::SqliteVecExtension;

// The reference bytes for comparisons and the raw material for the tampered copies; the static
// makes the copy once, on first use.
const std::string& carriedLibrary() {
    static const std::string bytes(support::requireResource("sqlite-vec/0.1.9/linux-x86_64/vec0.so"));
    return bytes;
}

int extensionLoadingState(SqliteConnection& connection) {
    int state = -1;
    // A value of -1 leaves the switch as it is and only reports it through the pointer. Since
    // state also starts at -1, a call that fails cannot be mistaken for "off", which is 0.
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &state);
    return state;
}

// The folder must exist, because directory_iterator throws on a missing one.
bool hasLeftoverTemporaryFiles(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") return true;
    }
    return false;
}

// The order of the members matters: extension and target are initialised from temp.root(), so temp
// has to be declared first, and it is then also destroyed last.
struct SqliteVecLibrary : ::testing::Test {
    TempTree temp;
    SqliteVecExtension extension{temp.root() / "data", "linux-x86_64"};
    std::filesystem::path target = temp.root() / "data" / "sqlite-vec" / "0.1.9" / "linux-x86_64" / "vec0.so";

    void expectCarriedCopyAtTarget() {
        // symlink_status does not follow links, so a link that leads to a perfect copy still fails
        // here.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
        // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both binaries on a
        // mismatch.
        EXPECT_TRUE(readFile(target) == carriedLibrary()) << "the file on disk is not the carried library";
        EXPECT_FALSE(hasLeftoverTemporaryFiles(target.parent_path()));
    }
};

TEST_F(SqliteVecLibrary, IsWrittenUnderTheDataDirectoryAndAnswersItsVersion) {
    EXPECT_EQ(extension.extractLibrary(), target);
    expectCarriedCopyAtTarget();

    auto connection = SqliteConnection::open(":memory:");
    extension.load(connection);
    EXPECT_EQ(queryText(connection, "SELECT vec_version()"), "v0.1.9");
    EXPECT_EQ(extensionLoadingState(connection), 0) << "extension loading must be off again after the load";
    // This checks the effect as well as the flag: with loading off, SQL cannot pull in even the
    // library that was just loaded.
    EXPECT_THROW(connection.execute("SELECT load_extension('" + target.string() + "')"), infra::SqliteError)
        << "the SQL function stays unavailable to statements";
}

TEST_F(SqliteVecLibrary, AnIntactCopyIsUsedAsItIs) {
    extension.extractLibrary();
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    extension.extractLibrary();
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The inode number identifies the file, so a fresh file moved over the old one would show up
    // as a different number even with equal bytes.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an intact library is not written again";
}

// The action damages the library at target; scratch is a folder outside the library's own, for
// files an action needs besides it.
struct Tampering {
    const char* name;
    std::function<void(const std::filesystem::path& target, const std::filesystem::path& scratch)> apply;
};

const Tampering kTamperings[] = {
    {"zero bytes", [](const auto& target, const auto&) { writeFile(target, ""); }},
    {"truncated", [](const auto& target, const auto&) { writeFile(target, carriedLibrary().substr(0, 4096)); }},
    {"one byte changed",
     [](const auto& target, const auto&) {
         std::string bytes = carriedLibrary();
         // Flipping the lowest bit of the middle byte keeps the size the same, so only a check of
         // the content can notice it.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         writeFile(target, bytes);
     }},
    {"a foreign library",
     [](const auto& target, const auto&) {
         writeFile(target, std::string(support::requireResource("sqlite-vec/0.1.9/darwin-arm64/vec0.dylib")));
     }},
    {"a named pipe, which must not stall the check",
     [](const auto& target, const auto&) {
         std::filesystem::remove(target);
         // Opening a pipe for reading blocks until a writer appears, so the check has to look at
         // the file type before it opens the target.
         ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
     }},
    {"a symbolic link to an intact copy elsewhere",
     [](const auto& target, const auto& scratch) {
         const auto elsewhere = scratch / "elsewhere.so";
         writeFile(elsewhere, carriedLibrary());
         // create_symlink fails when the name is taken, so the library must go first.
         std::filesystem::remove(target);
         std::filesystem::create_symlink(elsewhere, target);
     }},
};

TEST_F(SqliteVecLibrary, ADamagedOrForeignFileIsReplacedBeforeItIsLoaded) {
    for (const auto& tampering : kTamperings) {
        SCOPED_TRACE(tampering.name);
        // Puts an intact library in place, so that the damage below is the only thing wrong with
        // it.
        extension.extractLibrary();
        tampering.apply(target, temp.root());

        // A new in-memory connection for each tampering keeps a function registered by an earlier
        // load from answering the version query.
        auto connection = SqliteConnection::open(":memory:");
        extension.load(connection);
        EXPECT_EQ(queryText(connection, "SELECT vec_version()"), "v0.1.9");
        expectCarriedCopyAtTarget();
    }
}

TEST_F(SqliteVecLibrary, APlatformWithoutALibraryIsRefused) {
    SqliteVecExtension unsupported(temp.root() / "data", "plan9-mips");
    try {
        unsupported.extractLibrary();
        FAIL() << "extracted a library for an unknown platform";
    } catch (const support::IoError& error) {
        EXPECT_STREQ(error.what(), "sqlite-vec does not support host platform: plan9-mips");
    }
    // The refusal comes before anything is created, so not even the library's folder is left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(temp.root() / "data" / "sqlite-vec"));
}

TEST_F(SqliteVecLibrary, ExtensionLoadingIsSwitchedOffAgainWhenTheLoadFails) {
    // The carried macOS library is intact but cannot be loaded on this host.
    SqliteVecExtension foreign(temp.root() / "data", "darwin-arm64");
    auto connection = SqliteConnection::open(":memory:");
    // The error type tells the two stages apart: extraction has succeeded, and it is SQLite that
    // rejects the library.
    EXPECT_THROW(foreign.load(connection), infra::SqliteError);
    EXPECT_EQ(extensionLoadingState(connection), 0);
    EXPECT_THROW(connection.execute("SELECT vec_version()"), infra::SqliteError);
}

TEST(SqliteVecLibraryNames, FollowThePlatform) {
    EXPECT_EQ(SqliteVecExtension::libraryFileName("linux-x86_64"), "vec0.so");
    EXPECT_EQ(SqliteVecExtension::libraryFileName("darwin-arm64"), "vec0.dylib");
    EXPECT_EQ(SqliteVecExtension::libraryFileName("windows-x86_64"), "vec0.dll");
    // A platform without a carried library gives an empty optional, not a guessed name.
    EXPECT_FALSE(SqliteVecExtension::libraryFileName("linux-arm64").has_value());
}

}  // namespace
}  // namespace vesk::testing
