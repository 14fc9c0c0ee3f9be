// The scan phase over the real SQLite index and the real write lock: what a
// scan stores is what the next scan finds unchanged, and what a full scan and
// a project rename leave behind; incremental and full scans end in the same
// tables as a scan of the same folders into an empty index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"
#include "vesk/domain/search/lexical_query.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::app {
namespace {

using ::testing::ElementsAre;

class ProjectScanningSqliteTest : public ::testing::Test {
protected:
    ProjectScanningSqliteTest()
        : index(state.root() / "data", "linux-x86_64"),
          token(lock.acquire(state.root() / "main.lock", "vesk project add")),
          scanning(&store, &index, &scanner) {}
    ~ProjectScanningSqliteTest() override { index.close(); }

    domain::VeskConfig config(const std::string& name) const {
        return domain::VeskConfig(
            1, {domain::ProjectConfig(domain::ProjectName(name), tree.root(), {"**/*"}, {}, true, true)}, {});
    }
    OperationReport scan(const domain::VeskConfig& configuration, bool full = false,
                         const std::string& database = "main.sqlite") {
        return scanning.scan(configuration, state.root() / database, *token, [](const ProgressEvent&) {}, full);
    }
    std::vector<std::string> stored() {
        std::vector<std::string> rows;
        for (const auto& document : index.listDocuments(state.root() / "main.sqlite", "notes", std::nullopt)) {
            rows.push_back(document.path + " " + std::string(domain::name(document.status)) + " " + document.title);
        }
        return rows;
    }

    testing::TempTree tree;
    testing::TempTree state;
    testing::MemoryConfigStore store;
    infra::SqliteWorkspaceIndex index;
    infra::FileWriteLock lock;
    std::unique_ptr<WriteLock::Token> token;
    NioProjectScanner scanner;
    ProjectScanning scanning;
};

TEST_F(ProjectScanningSqliteTest, StoredMetadataMakesTheNextScanFindEverythingUnchanged) {
    tree.write("a.md", "# Alpha\ntext");
    tree.write("empty.txt", "");
    tree.write("paper.pdf", "%PDF-1.4");
    tree.write("blob", std::string("\x00\x01\x02", 3));
    tree.write("big.txt", std::string(static_cast<std::size_t>(NioProjectScanner::kTextSizeLimit) + 1, 'x'));

    EXPECT_EQ(scan(config("notes")).counts().get("upserted"), 5);
    EXPECT_THAT(stored(), ElementsAre("a.md READY Alpha", "big.txt FAILED big", "blob FAILED blob",
                                      "empty.txt READY empty", "paper.pdf PENDING paper"));

    const OperationReport again = scan(config("notes"));
    EXPECT_EQ(again.counts(), (OperationReport::Counts{
                                  {"upserted", 0}, {"metadataUpdated", 0}, {"unchanged", 5}, {"removed", 0}}));

    tree.setModified("paper.pdf", 1600000000, 0);
    tree.write("a.md", "# Alpha\nmore text");
    const OperationReport changed = scan(config("notes"));
    EXPECT_EQ(changed.counts(), (OperationReport::Counts{
                                    {"upserted", 1}, {"metadataUpdated", 1}, {"unchanged", 3}, {"removed", 0}}));

    const OperationReport full = scan(config("notes"), true);
    EXPECT_EQ(full.counts(), (OperationReport::Counts{{"ready", 2}, {"pending", 1}, {"failed", 2}}));
    EXPECT_EQ(stored().size(), 5u);

    const OperationReport renamed = scan(config("journal"));
    EXPECT_EQ(renamed.counts(), (OperationReport::Counts{
                                    {"upserted", 5}, {"metadataUpdated", 0}, {"unchanged", 0}, {"removed", 5}}));
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(index.listDocuments(state.root() / "main.sqlite", "journal", std::nullopt).size(), 5u);
}

// Every row a scan leaves, one text line per row, without the times of the
// writes. `exact` keeps the document ids, every stored body and the schema
// objects, which a full rescan must reproduce as well; otherwise ids are
// replaced by the document they belong to, and bodies count only while a
// document refers to them (an incremental scan leaves replaced bodies for
// orphan clean-up). Has FTS5 check its index against its rows first.
std::vector<std::string> tableContents(const std::filesystem::path& database, bool exact) {
    std::vector<std::string> lines;
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(database.c_str(), &handle), SQLITE_OK);
    auto collect = [&](const std::string& label, const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(handle);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            std::string line = label;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                line += " | " + (text ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL"));
            }
            lines.push_back(std::move(line));
        }
        sqlite3_finalize(statement);
    };
    EXPECT_EQ(sqlite3_exec(handle, "INSERT INTO fts_index(fts_index) VALUES ('integrity-check')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(handle);
    const std::string id = exact ? "d.id, " : "";
    collect("document", "SELECT " + id +
                            "d.project_name, d.path, d.source_hash, d.content_hash, d.title, d.source_mtime_ns, "
                            "d.source_size_bytes, d.file_type, d.extraction_status FROM documents AS d "
                            "ORDER BY d.project_name, d.path");
    collect("full-text", "SELECT " + id +
                             "d.project_name, d.path, f.title, f.body FROM fts_index AS f "
                             "LEFT JOIN documents AS d ON d.id = f.rowid ORDER BY d.project_name, d.path");
    collect("content", exact ? "SELECT content_hash, body FROM contents ORDER BY content_hash"
                             : "SELECT content_hash, body FROM contents WHERE content_hash IN "
                               "(SELECT content_hash FROM documents) ORDER BY content_hash");
    collect("meta", "SELECT key, value FROM vesk_meta ORDER BY key");
    for (const char* table : {"chunks", "embeddings"}) {
        collect(table, std::string("SELECT COUNT(*) FROM ") + table);
    }
    if (exact) collect("schema", "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    sqlite3_close(handle);
    return lines;
}

TEST_F(ProjectScanningSqliteTest, IncrementalAndFullScansEndInTheTablesOfAScanIntoAnEmptyIndex) {
    tree.write("a.md", "# Alpha\nshared words and more");
    tree.write("b.md", "# Beta\nshared words and more");  // one body for two paths
    tree.write("keep/c.txt", "plain text without heading, ranked words words");
    tree.write("keep/deep/d.md", "## Delta\nranked words");
    tree.write("gone.md", "removed later");
    tree.write("paper.pdf", "%PDF-1.4 first");
    tree.write("blob", std::string("\x00\x01\x02", 3));
    scan(config("notes"));

    // Changed, removed, added, metadata-only and content-only changes.
    tree.write("a.md", "# Alpha again\nnew words");
    std::filesystem::remove(tree / "gone.md");
    tree.write("keep/new.md", "# New\nranked shared words");
    tree.setModified("paper.pdf", 1600000000, 0);
    tree.write("b.md", "# Beta\nshared words and less");
    const OperationReport incremental = scan(config("notes"));
    EXPECT_EQ(incremental.counts().get("removed"), 1);
    scan(config("notes"), false, "fresh.sqlite");

    const auto fresh = tableContents(state.root() / "fresh.sqlite", false);
    EXPECT_EQ(tableContents(state.root() / "main.sqlite", false), fresh);
    ASSERT_GT(fresh.size(), 10u);

    // Search answers depend on the whole index, its statistics included.
    auto search = [&](const std::string& database, const std::string& query) {
        std::vector<std::string> answer;
        for (const auto& hit : index.lexicalSearch(state.root() / database, {"notes"},
                                                   domain::LexicalQuery::parse(query), 20)) {
            answer.push_back(hit.path + " " + std::to_string(hit.score));
        }
        return answer;
    };
    for (const char* query : {"words", "ranked", "shared -alpha", "md"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(search("main.sqlite", query), search("fresh.sqlite", query));
    }

    // The stored rows now come back out of path order ("keep/new.md" was
    // stored last): the next incremental scan still ends where a scan into an
    // empty index does.
    std::filesystem::remove(tree / "keep/c.txt");
    tree.write("keep/new.md", "# New\nchanged again");
    tree.write("0-first.md", "# First\nsorted before every stored path");
    const OperationReport again = scan(config("notes"));
    EXPECT_EQ(again.counts().get("removed"), 1);
    EXPECT_EQ(again.counts().get("unchanged"), 5);
    scan(config("notes"), false, "fresh-again.sqlite");
    EXPECT_EQ(tableContents(state.root() / "main.sqlite", false),
              tableContents(state.root() / "fresh-again.sqlite", false));

    scan(config("notes"), true);
    EXPECT_EQ(tableContents(state.root() / "main.sqlite", true), tableContents(state.root() / "fresh-again.sqlite", true));
    // A second full rescan starts from the state the first one left.
    scan(config("notes"), true);
    EXPECT_EQ(tableContents(state.root() / "main.sqlite", true), tableContents(state.root() / "fresh-again.sqlite", true));
}

}  // namespace
}  // namespace vesk::app
