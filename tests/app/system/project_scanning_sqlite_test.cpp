// The scan phase over the real SQLite index and the real write lock: what a
// scan stores is what the next scan finds unchanged, and what a full scan and
// a project rename leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/system/scan_test_support.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::app {
namespace {

using ::testing::ElementsAre;

class UnusedConfigStore : public ConfigStore {
public:
    domain::VeskConfig load(const std::filesystem::path&) const override { return domain::VeskConfig::empty(); }
    void save(const std::filesystem::path&, const domain::VeskConfig&) const override {}
    domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path&, const Notice&) const override {
        return domain::VeskConfig::empty();
    }
};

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
    OperationReport scan(const domain::VeskConfig& configuration, bool full = false) {
        return scanning.scan(configuration, state.root() / "main.sqlite", *token, [](const ProgressEvent&) {}, full);
    }
    std::vector<std::string> stored() {
        std::vector<std::string> rows;
        for (const auto& document : index.listDocuments(state.root() / "main.sqlite", "notes", std::nullopt)) {
            rows.push_back(document.path + " " + std::string(domain::name(document.status)) + " " + document.title);
        }
        return rows;
    }

    scantest::TempTree tree;
    scantest::TempTree state;
    UnusedConfigStore store;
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

}  // namespace
}  // namespace vesk::app
