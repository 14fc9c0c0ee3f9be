// SqliteIndexQueries: every read question asked of the workspace index: BM25
// full-text search, per-project nearest-neighbour search merged into one global
// ranking, chunk reads, document lookups by path and DocID, listings, project
// statistics and status counts. Each call opens, verifies and closes its own connection
// (document reads and the full-text search without the vector extension, which they never touch)
// and takes no lock, so calls may run on any thread, beside each other and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/domain/search/lexical_query.hpp"
#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

class SqliteWorkspaceIndex;

class SqliteIndexQueries {
public:
    // The nearest-neighbour query of sqlite-vec answers at most this many rows.
    static constexpr int kMaxVectorK = 4096;

    explicit SqliteIndexQueries(const SqliteWorkspaceIndex& index) : index_(index) {}
    SqliteIndexQueries(const SqliteIndexQueries&) = delete;
    SqliteIndexQueries& operator=(const SqliteIndexQueries&) = delete;

    std::vector<app::WorkspaceIndex::SearchHit> lexicalSearch(const std::filesystem::path& databaseFile,
                                                              const std::vector<std::string>& projects,
                                                              const domain::LexicalQuery& query, int limit) const;
    std::vector<app::WorkspaceIndex::SearchHit> vectorSearch(const std::filesystem::path& databaseFile,
                                                             const std::vector<std::string>& projects,
                                                             const std::vector<float>& embedding, int limit) const;
    std::vector<app::WorkspaceIndex::ChunkRead> chunks(const std::filesystem::path& databaseFile,
                                                       const std::vector<std::string>& contentHashes) const;
    std::optional<app::WorkspaceIndex::DocumentRead> findDocument(const std::filesystem::path& databaseFile,
                                                                  const std::string& project, const std::string& path,
                                                                  std::int64_t maxInlineBodyBytes) const;
    // One pass over the project's documents in path order: the predicate runs
    // inside the query, so only matching rows have their bodies read.
    std::vector<app::WorkspaceIndex::DocumentRead> readMatchingDocuments(
        const std::filesystem::path& databaseFile, const std::string& project,
        const std::function<bool(std::string_view)>& pathMatches, std::int64_t maxInlineBodyBytes) const;
    std::vector<app::WorkspaceIndex::DocumentRead> findReadyDocumentsByDocId(const std::filesystem::path& databaseFile,
                                                                             const std::string& docId,
                                                                             std::int64_t maxInlineBodyBytes) const;
    std::vector<app::WorkspaceIndex::DocumentRead> listDocuments(const std::filesystem::path& databaseFile,
                                                                 const std::string& project,
                                                                 const std::optional<std::string>& pathPrefix) const;
    std::map<std::string, app::WorkspaceIndex::ProjectStats> projectStats(
        const std::filesystem::path& databaseFile, const std::vector<std::string>& projects) const;
    std::map<std::string, app::WorkspaceIndex::StatusCounts> projectStatusCounts(
        const std::filesystem::path& databaseFile, const std::vector<std::string>& projects) const;
    // The same on a connection the caller has open and verified; `projects`
    // are distinct and not blank.
    static std::map<std::string, app::WorkspaceIndex::StatusCounts> projectStatusCounts(
        SqliteConnection& connection, const std::vector<std::string>& projects);

    // The FTS5 MATCH text of a query: every token is quoted, so nothing a user
    // types is read as FTS5 syntax. Excluded CJK phrases are left out: they are
    // checked against the original body instead.
    static std::string buildLexicalMatchExpression(const domain::LexicalQuery& query);
    // Wraps the text in double quotes, doubling any inside it.
    static std::string quoteFtsToken(const std::string& text);
    // True when a hit must also be checked against the query's CJK phrases.
    static bool requiresOriginalPhraseVerification(const domain::LexicalQuery& query);
    // Whether a hit's body contains every CJK phrase it must and none it must not.
    static bool matchesOriginalPhrases(const domain::LexicalQuery& query, const std::string& evidenceBody);

    // a / (1 + a) of a = |bm25|, in [0, 1): higher is a stronger match.
    static double lexicalScore(double rawBm25);
    // 1 / (1 + d) with a NaN or infinite distance taken as the largest double
    // and a negative one as 0, in (0, 1].
    static double vectorScore(double distance);

private:
    const SqliteWorkspaceIndex& index_;
};

}  // namespace vesk::infra
