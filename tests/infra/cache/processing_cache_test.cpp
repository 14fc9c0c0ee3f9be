// The processing cache on real SQLite files: one row per request, schema
// guard and recovery from foreign or broken files, strict UTF-8 payloads,
// argument checks, the eviction order of its trigger, owner-only files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/infra/cache/processing_cache.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;

// Recipe and input identifiers must be 64 lowercase hex digits, the form of a SHA-256 digest.
// Repeated letters meet that rule without hashing anything.
const std::string kRecipe(64, 'a');
const std::string kOtherRecipe(64, 'b');
const std::string kInput(64, 'c');

class ProcessingCacheTest : public ::testing::Test {
protected:
    fs::path file() const { return dir / "caches" / "cache.sqlite"; }

    // Reads through a connection of its own, so it sees only what the cache has committed to the
    // file.
    std::int64_t scalar(const std::string& sql) const {
        SqliteConnection connection = SqliteConnection::open(file());
        SqliteStatement statement = connection.prepare(sql);
        EXPECT_TRUE(statement.step());
        return statement.columnInt64(0);
    }

    testing::TempTree dir;
    // Declared after `dir`, whose path it needs. Members are built in declaration order and
    // destroyed in reverse, so the cache is also gone before the directory object.
    ProcessingCache cache{dir / "caches" / "cache.sqlite"};
};

TEST_F(ProcessingCacheTest, AWriteReplacesTheEntryOfTheSameRequestAndRecipesAreSeparate) {
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), std::nullopt);
    cache.write("pdf.text", kRecipe, kInput, "first");
    {
        SqliteConnection connection = SqliteConnection::open(file());
        // Backdates the row, so that the check below can tell that the second write set a new
        // time. Two quick writes could otherwise carry the same one.
        connection.execute("UPDATE process_cache SET created_at = 5");
    }
    cache.write("pdf.text", kRecipe, kInput, "second");
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), "second");
    EXPECT_EQ(scalar("SELECT count(*) FROM process_cache"), 1);
    EXPECT_GT(scalar("SELECT created_at FROM process_cache"), 5);

    EXPECT_EQ(cache.read("pdf.text", kOtherRecipe, kInput), std::nullopt);
    EXPECT_EQ(cache.read("office.markdown", kRecipe, kInput), std::nullopt);
    cache.write("pdf.text", kOtherRecipe, kInput, "other recipe");
    EXPECT_EQ(cache.read("pdf.text", kOtherRecipe, kInput), "other recipe");
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), "second");
}

TEST_F(ProcessingCacheTest, EachPartOfTheRequestKeepsItsOwnEntry) {
    // Requests that differ in one part only: a key that leaves a part out
    // makes the later write replace the earlier entry.
    const std::string otherInput(64, 'd');
    struct Request {
        std::string operation;
        std::string recipe;
        std::string input;
        std::string payload;
    };
    const std::vector<Request> requests = {
        {"pdf.text", kRecipe, kInput, "first document"},
        {"pdf.text", kRecipe, otherInput, "second document"},
        {"pdf.text", kOtherRecipe, kInput, "first document, other recipe"},
        {"office.markdown", kRecipe, kInput, "first document as Markdown"},
    };
    // All writes come before the first read; an entry overwritten by a later request would then
    // show up as a wrong payload and a smaller row count.
    for (const Request& r : requests) cache.write(r.operation, r.recipe, r.input, r.payload);
    for (const Request& r : requests) {
        EXPECT_EQ(cache.read(r.operation, r.recipe, r.input), r.payload) << r.payload;
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM process_cache"), static_cast<std::int64_t>(requests.size()));
}

TEST_F(ProcessingCacheTest, AnotherSchemaDigestOrAForeignFileIsReplacedByAnEmptyCache) {
    cache.write("pdf.text", kRecipe, kInput, "kept until the digest goes");
    {
        SqliteConnection connection = SqliteConnection::open(file());
        // Without its digest row the file no longer proves which schema it has. The next read
        // discards the entries and sets up an empty cache with a new digest row, hence zero
        // entries but one meta row.
        connection.execute("DELETE FROM cache_meta");
    }
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), std::nullopt);
    EXPECT_EQ(scalar("SELECT count(*) FROM process_cache"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM cache_meta"), 1);

    testing::writeFile(file(), "this is not an SQLite database, only text that fills its header page");
    // The write-ahead log and shared-memory files belong to the old database and must not be
    // paired with the new content. Removing a file that does not exist is not an error.
    fs::remove(fs::path(file().string() + "-wal"));
    fs::remove(fs::path(file().string() + "-shm"));
    cache.write("pdf.text", kRecipe, kInput, "fresh");
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), "fresh");
}

TEST_F(ProcessingCacheTest, AFileDeletedByAnotherProcessIsRecreatedNotWrittenIntoTheVoid) {
    cache.write("pdf.text", kRecipe, kInput, "before");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file().string() + suffix));
    // On POSIX systems an open handle to a deleted file keeps working, so a write through it would
    // succeed and then be lost. The cache has to notice that the path is gone.
    cache.write("pdf.text", kRecipe, kInput, "after");
    // A second cache object has only the path to go by, so a hit proves that the entry is in the
    // file now found there.
    ProcessingCache another(file());
    EXPECT_EQ(another.read("pdf.text", kRecipe, kInput), "after");
}

TEST_F(ProcessingCacheTest, InvalidUtf8PayloadAndMismatchedRowsReadAsMisses) {
    cache.write("pdf.text", kRecipe, kInput, "text");
    {
        SqliteConnection connection = SqliteConnection::open(file());
        // In UTF-8 the byte C3 must be followed by a continuation byte from 80 to BF; 28 is not
        // one, so the payload cannot be returned as text.
        connection.execute("UPDATE process_cache SET payload = X'C328'");
    }
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), std::nullopt);
    {
        SqliteConnection connection = SqliteConnection::open(file());
        // The payload is valid again and the key is untouched, but the stored operation no longer
        // agrees with the request. Finding the key is therefore not enough for a hit.
        connection.execute("UPDATE process_cache SET payload = CAST('text' AS BLOB), operation = 'ocr.text'");
    }
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), std::nullopt);
}

TEST_F(ProcessingCacheTest, APathThatIsADirectoryMissesAndIsNeverDeleted) {
    fs::create_directories(file() / "inside");
    // The write returns without throwing although nothing can be stored, and the read after it is
    // an ordinary miss.
    cache.write("pdf.text", kRecipe, kInput, "text");
    EXPECT_EQ(cache.read("pdf.text", kRecipe, kInput), std::nullopt);
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

// Trouble with the file counts as a miss, but a malformed argument is the caller's mistake and is
// thrown. The table has a blank operation, a capital letter, 63 digits instead of 64, and `g`, the
// first letter past the hex digits.
TEST_F(ProcessingCacheTest, MalformedArgumentsReachTheCaller) {
    struct Case {
        std::string operation, recipe, input, message;
    };
    const Case cases[] = {
        {" \t", kRecipe, kInput, "operation must not be blank"},
        {"pdf.text", std::string(64, 'A'), kInput, "recipeId must be lowercase SHA-256 hex"},
        {"pdf.text", std::string(63, 'a'), kInput, "recipeId must be lowercase SHA-256 hex"},
        {"pdf.text", kRecipe, std::string(64, 'g'), "inputHash must be lowercase SHA-256 hex"},
    };
    for (const Case& c : cases) {
        try {
            cache.read(c.operation, c.recipe, c.input);
            ADD_FAILURE() << "read accepted " << c.message;
        } catch (const support::InvalidArgument& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_THROW(cache.write(c.operation, c.recipe, c.input, "x"), support::InvalidArgument) << c.message;
    }
    // Arguments are checked before the database is touched: neither building the cache nor the
    // rejected calls created a file.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProcessingCacheTest, TheCacheAndItsFolderBelongToTheUserAlone) {
    cache.write("pdf.text", kRecipe, kInput, "private text");
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits. The owner may read and write the file; the folder also
    // needs the execute bit, without which it cannot be entered.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The trigger of the schema, with its cap scaled down from 10,000,000 / 9,000,000 to 10 / 9.
TEST(ProcessingCacheSchemaTest, OverflowDropsCheapOperationsBeforeCostlyOnesOldestFirst) {
    const support::EmbeddedResource* resource = support::findEmbeddedResource(ProcessingCache::kSchemaResource);
    ASSERT_NE(resource, nullptr);
    std::string script(resource->bytes);
    // Replaces the first occurrence of each number. The assertion stops the test if the schema no
    // longer contains it, since the trigger would then never fire on eleven rows.
    for (auto [from, to] : {std::pair<std::string, std::string>{"10000000", "10"}, {"9000000", "9"}}) {
        const std::size_t at = script.find(from);
        ASSERT_NE(at, std::string::npos);
        script.replace(at, from.size(), to);
    }
    SqliteConnection connection = SqliteConnection::open(":memory:");
    connection.execute(script);
    // The key is 32 bytes, 31 nulls and the number in the last byte, so sorting by key sorts by
    // number.
    auto insert = [&](int key, const std::string& operation, int createdAt) {
        connection.prepare("INSERT INTO process_cache VALUES (?, ?, ?, ?, X'70', ?)")
            .bindBlob(1, std::string(31, '\0') + static_cast<char>(key))
            .bind(2, operation)
            .bind(3, kRecipe)
            .bind(4, kInput)
            .bind(5, createdAt)
            .run();
    };
    // Ten entries: two cheap ones of the same age as the oldest costly ones.
    insert(1, "pdf.text", 100);
    insert(2, "office.markdown", 100);
    insert(3, "epub.markdown", 100);
    for (int key = 4; key <= 10; ++key) insert(key, "pdf.text", 100 + key);
    insert(11, "ocr.text", 50);  // the eleventh entry trims to nine
    // hex() turns the 32 bytes into 64 digits. The last two, from offset 62, hold the number, so
    // `0B` is read back as 11.
    SqliteStatement rows = connection.prepare("SELECT hex(cache_key) FROM process_cache ORDER BY cache_key");
    std::vector<int> kept;
    while (rows.step()) kept.push_back(std::stoi(rows.columnText(0).substr(62), nullptr, 16));
    // Two of eleven rows must go. Keys 2 and 3 are dropped although key 1 has the same age and key
    // 11 is older, so the kind of operation weighs more than age.
    EXPECT_EQ(kept, (std::vector<int>{1, 4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
}  // namespace vesk::infra
