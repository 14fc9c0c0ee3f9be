#include "vesk/infra/sqlite/sqlite_index_queries.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vesk/domain/search/lexical_projector.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

using app::WorkspaceIndex;
using domain::LexicalQuery;
using SearchHit = WorkspaceIndex::SearchHit;
using DocumentRead = WorkspaceIndex::DocumentRead;

namespace {

constexpr int kDocIdHashPrefixLength = 6;

constexpr const char* kDocumentColumns =
    "d.project_name, d.path, d.content_hash, d.title, d.source_size_bytes, d.source_mtime_ns, d.file_type, "
    "d.extraction_status, octet_length(c.body) AS body_size_bytes, "
    "CASE WHEN octet_length(c.body) <= ? THEN c.body END AS body";

DocumentRead readDocumentRow(const SqliteStatement& row) {
    DocumentRead document;
    document.project = row.columnText(0);
    document.path = row.columnText(1);
    document.contentHash = row.columnNullableText(2);
    document.title = row.columnText(3);
    document.sizeBytes = row.columnInt64(4);
    document.modifiedTimeNs = row.columnInt64(5);
    document.fileType = SqliteWorkspaceIndex::parseFileType(row.columnText(6));
    const std::string status = row.columnText(7);
    auto parsed = domain::extractionStatusFromName(support::toUpperRoot(status));
    if (!parsed) throw support::InvalidArgument("Unknown stored extraction status: " + status);
    document.status = *parsed;
    document.bodySizeBytes = row.isNull(8) ? 0 : row.columnInt64(8);
    document.body = row.columnNullableText(9);
    return document;
}

std::string normalizeOriginalText(const std::string& text) { return support::toLowerRoot(support::nfkc(text)); }

std::string buildLexicalTermClause(const std::string& text) {
    const std::vector<std::string> tokens = domain::LexicalProjector::tokens(text);
    std::string clause;
    if (domain::LexicalProjector::containsCjk(text)) {
        for (const auto& token : tokens) {
            if (!clause.empty()) clause += " AND ";
            clause += SqliteIndexQueries::quoteFtsToken(token) + "*";
        }
        return clause;
    }
    // One phrase whose last token matches as a prefix.
    std::string joined;
    for (const auto& token : tokens) joined += (joined.empty() ? "" : " ") + token;
    return SqliteIndexQueries::quoteFtsToken(joined) + "*";
}

std::string buildLexicalPhraseClause(const std::string& text) {
    const std::vector<std::string> tokens = domain::LexicalProjector::tokens(text);
    std::string clause;
    if (domain::LexicalProjector::containsCjk(text)) {
        for (const auto& token : tokens) {
            if (!clause.empty()) clause += " AND ";
            clause += SqliteIndexQueries::quoteFtsToken(token);
        }
        return clause;
    }
    std::string joined;
    for (const auto& token : tokens) joined += (joined.empty() ? "" : " ") + token;
    return SqliteIndexQueries::quoteFtsToken(joined);
}

bool isCjkPhrase(const LexicalQuery::Clause& clause) {
    return clause.phrase && domain::LexicalProjector::containsCjk(clause.text);
}

SearchHit readLexicalSearchHit(const SqliteStatement& row, std::string evidenceBody) {
    SearchHit hit;
    hit.project = row.columnText(0);
    hit.path = row.columnText(1);
    hit.title = row.columnText(2);
    hit.contentHash = row.columnText(3);
    hit.evidenceBody = std::move(evidenceBody);
    hit.documentBody = hit.evidenceBody;
    hit.score = SqliteIndexQueries::lexicalScore(row.columnDouble(4));
    return hit;
}

// The vectors of one partition, counted on sqlite-vec's row map: it holds one
// row per vector and names its chunk, and the chunk its partition, so no row's
// partition value is read through the virtual table.
constexpr const char* kPartitionVectorCount =
    "SELECT COUNT(*) FROM vectors_rowids AS v JOIN vectors_chunks AS k ON k.chunk_id = v.chunk_id "
    "WHERE k.partition00 = ";

std::int64_t countProjectVectorRows(SqliteConnection& connection, const std::string& project) {
    auto count = connection.prepare(std::string(kPartitionVectorCount) + "?");
    count.bind(1, project);
    return count.step() ? count.columnInt64(0) : 0;
}

// The k nearest chunks of one project's partition, then the rows of documents
// that are not ready dropped, so fewer than k may come back.
std::vector<SearchHit> searchProjectVectorHits(SqliteConnection& connection, const std::string& vectorBytes,
                                               int k, const std::string& project) {
    auto query = connection.prepare(
        "WITH vector_hits AS (SELECT rowid AS embedding_id, distance FROM vectors "
        "WHERE embedding MATCH ? AND k = ? AND project_name = ?) "
        "SELECT d.project_name, d.path, d.title, e.content_hash, e.chunk_index, c.char_start_offset, "
        "c.char_end_offset, c.body AS evidence_body, vector_hits.distance FROM vector_hits "
        "JOIN embeddings AS e ON e.id = vector_hits.embedding_id JOIN documents AS d ON d.id = e.document_id "
        "JOIN chunks AS c ON c.content_hash = e.content_hash AND c.chunk_index = e.chunk_index "
        "WHERE d.extraction_status = 'ready' ORDER BY vector_hits.distance, d.project_name, d.path, e.chunk_index");
    query.bindBlob(1, vectorBytes).bind(2, k).bind(3, project);
    std::vector<SearchHit> hits;
    while (query.step()) {
        SearchHit hit;
        hit.project = query.columnText(0);
        hit.path = query.columnText(1);
        hit.title = query.columnText(2);
        hit.contentHash = query.columnText(3);
        hit.chunkIndex = query.columnInt(4);
        hit.evidenceStartOffset = query.columnInt(5);
        hit.evidenceEndOffset = query.columnInt(6);
        hit.evidenceBody = query.columnText(7);
        hit.score = SqliteIndexQueries::vectorScore(query.columnDouble(8));
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The closest chunk of each document, in the order the hits came.
std::vector<SearchHit> collapseToDocuments(std::vector<SearchHit> hits) {
    std::vector<SearchHit> collapsed;
    std::unordered_set<std::string> seen;
    for (auto& hit : hits) {
        if (seen.insert(hit.virtualPath()).second) collapsed.push_back(std::move(hit));
    }
    return collapsed;
}

// One query over the distinct content hashes, not one per hit.
std::vector<SearchHit> withDocumentBodies(SqliteConnection& connection, std::vector<SearchHit> hits) {
    std::vector<std::string> hashes;
    for (const auto& hit : hits) hashes.push_back(hit.contentHash);
    hashes = SqliteWorkspaceIndex::uniqueNonBlankStrings(hashes);
    if (hashes.empty()) return hits;
    auto query = connection.prepare("SELECT content_hash, body FROM contents WHERE content_hash IN (" +
                                    SqliteWorkspaceIndex::parameterMarkers(hashes.size()) + ")");
    query.bindStringParameters(1, hashes);
    std::unordered_map<std::string, std::string> bodies;
    while (query.step()) bodies.emplace(query.columnText(0), query.columnText(1));
    for (auto& hit : hits) {
        auto found = bodies.find(hit.contentHash);
        hit.documentBody = found == bodies.end() ? std::string() : found->second;
    }
    return hits;
}

}  // namespace

std::string SqliteIndexQueries::quoteFtsToken(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

std::string SqliteIndexQueries::buildLexicalMatchExpression(const LexicalQuery& query) {
    std::vector<std::string> positive;
    std::vector<std::string> negative;
    for (const auto& clause : query.clauses()) {
        if (clause.excluded && isCjkPhrase(clause)) continue;
        std::string expression = clause.phrase ? buildLexicalPhraseClause(clause.text) : buildLexicalTermClause(clause.text);
        (clause.excluded ? negative : positive).push_back(std::move(expression));
    }
    std::string match;
    for (const auto& expression : positive) match += (match.empty() ? "" : " AND ") + expression;
    for (const auto& expression : negative) {
        const bool compound = expression.find(" AND ") != std::string::npos;
        match += " NOT " + (compound ? "(" + expression + ")" : expression);
    }
    return match;
}

bool SqliteIndexQueries::requiresOriginalPhraseVerification(const LexicalQuery& query) {
    return std::any_of(query.clauses().begin(), query.clauses().end(), isCjkPhrase);
}

bool SqliteIndexQueries::matchesOriginalPhrases(const LexicalQuery& query, const std::string& evidenceBody) {
    const std::string body = normalizeOriginalText(evidenceBody);
    for (const auto& clause : query.clauses()) {
        if (!isCjkPhrase(clause)) continue;
        const bool contained = body.find(normalizeOriginalText(clause.text)) != std::string::npos;
        if (contained == clause.excluded) return false;
    }
    return true;
}

double SqliteIndexQueries::lexicalScore(double rawBm25) {
    const double a = std::fabs(rawBm25);
    if (std::isnan(a)) return 0.0;
    if (std::isinf(a)) return 1.0;
    return a / (1.0 + a);
}

double SqliteIndexQueries::vectorScore(double distance) {
    double d = distance;
    if (std::isnan(d) || std::isinf(d)) d = std::numeric_limits<double>::max();
    if (d < 0) d = 0;
    return 1.0 / (1.0 + d);
}

std::vector<SearchHit> SqliteIndexQueries::lexicalSearch(const std::filesystem::path& databaseFile,
                                                         const std::vector<std::string>& projects,
                                                         const LexicalQuery& query, int limit) const {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty() || limit < 1) return {};
    const std::string match = buildLexicalMatchExpression(query);
    const bool verify = requiresOriginalPhraseVerification(query);
    SqliteConnection connection = index_.openVerifiedTextReadConnection(databaseFile);
    return translatingReadFailures("Could not search the lexical index.", kRunSyncHint, [&] {
        // Ranking sorts every match, so the sort carries only narrow columns,
        // and a body is read only for a row that is actually consumed. A row
        // whose body is missing is skipped there, just as a join with contents
        // would drop it, so that join is left out of the ranking.
        const std::string sql =
            "SELECT d.project_name, d.path, d.title, d.content_hash, bm25(fts_index) AS raw_bm25 "
            "FROM fts_index JOIN documents AS d ON d.id = fts_index.rowid WHERE fts_index MATCH ? "
            "AND d.extraction_status = 'ready' AND d.project_name IN (" +
            SqliteWorkspaceIndex::parameterMarkers(names.size()) +
            ") ORDER BY raw_bm25 ASC, d.project_name, d.path LIMIT ?";
        auto body = connection.prepare("SELECT body FROM contents WHERE content_hash = ?");
        // Ranks the matches, keeping only the best `window` rows (all when
        // negative), and fills `hits` with the consumed ones; true when a
        // skipped row may have cut the bounded window short.
        auto collect = [&](std::int64_t window, std::vector<SearchHit>& hits) {
            auto rows = connection.prepare(sql);
            rows.bind(1, match).bindStringParameters(2, names).bind(static_cast<int>(names.size()) + 2, window);
            bool skipped = false;
            while (static_cast<int>(hits.size()) < limit && rows.step()) {
                body.reset();
                body.bind(1, rows.columnText(3));
                if (!body.step()) {
                    skipped = true;
                    continue;
                }
                SearchHit hit = readLexicalSearchHit(rows, body.columnText(0));
                // Rejected rows do not count towards the limit.
                if (verify && !matchesOriginalPhrases(query, hit.evidenceBody)) continue;
                hits.push_back(std::move(hit));
            }
            return window >= 0 && skipped && static_cast<int>(hits.size()) < limit;
        };
        // Without phrase verification every row is consumed until the limit is
        // reached, so SQLite keeps only the best `limit` rows while sorting
        // instead of ordering every match. Should a row without a body have
        // used up part of that window, the search runs again unbounded, from
        // the start, so the answer still comes from one consistent snapshot.
        std::vector<SearchHit> hits;
        const bool cutShort = !verify && collect(limit, hits);
        if (verify || cutShort) {
            hits.clear();
            collect(-1, hits);
        }
        return hits;
    });
}

std::vector<SearchHit> SqliteIndexQueries::vectorSearch(const std::filesystem::path& databaseFile,
                                                        const std::vector<std::string>& projects,
                                                        const std::vector<float>& embedding, int limit) const {
    SqliteWorkspaceIndex::validateEmbeddingVector(embedding);
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    if (names.empty() || limit < 1) return {};
    const std::string vectorBytes = SqliteWorkspaceIndex::serializeVectorAsBinary(embedding);
    SqliteConnection connection = index_.openVerifiedReadConnection(databaseFile);
    return translatingReadFailures("Could not search the vector index.", "Run `vesk system embed`.", [&] {
        std::vector<SearchHit> all;
        // k applies per partition, so each project is asked on its own and the
        // union is ranked afterwards.
        for (const auto& project : names) {
            // Counting a partition reads every row's partition value, dearer than
            // the search itself, so it is counted only when the first answer comes
            // up short. Asking for more rows than a partition holds returns them
            // all, so the hits are those of a k capped by the count beforehand.
            int k = std::min(limit, kMaxVectorK);
            std::optional<int> maxK;
            std::vector<SearchHit> collapsed;
            while (true) {
                collapsed = collapseToDocuments(searchProjectVectorHits(connection, vectorBytes, k, project));
                // Many chunks of one document can crowd the top: widen until
                // enough documents are found or the partition is exhausted.
                if (static_cast<int>(collapsed.size()) >= limit) break;
                if (!maxK) {
                    maxK = static_cast<int>(std::min<std::int64_t>(countProjectVectorRows(connection, project),
                                                                   kMaxVectorK));
                }
                if (k >= *maxK) break;
                k = static_cast<int>(std::min<std::int64_t>(*maxK, 2LL * k));
            }
            if (static_cast<int>(collapsed.size()) > limit) collapsed.resize(static_cast<std::size_t>(limit));
            for (auto& hit : withDocumentBodies(connection, std::move(collapsed))) all.push_back(std::move(hit));
        }
        std::stable_sort(all.begin(), all.end(), [](const SearchHit& a, const SearchHit& b) {
            if (a.score != b.score) return a.score > b.score;
            if (int order = support::compareUtf16(a.project, b.project); order != 0) return order < 0;
            return support::compareUtf16(a.path, b.path) < 0;
        });
        if (static_cast<int>(all.size()) > limit) all.resize(static_cast<std::size_t>(limit));
        return all;
    });
}

std::vector<WorkspaceIndex::ChunkRead> SqliteIndexQueries::chunks(const std::filesystem::path& databaseFile,
                                                                  const std::vector<std::string>& contentHashes) const {
    const std::vector<std::string> hashes = SqliteWorkspaceIndex::uniqueNonBlankStrings(contentHashes);
    if (hashes.empty()) return {};
    SqliteConnection connection = index_.openVerifiedReadConnection(databaseFile);
    return translatingReadFailures("Could not read persisted chunks.", "Run `vesk system embed`.", [&] {
        auto rows = connection.prepare(
            "SELECT content_hash, chunk_index, body, char_start_offset, char_end_offset FROM chunks "
            "WHERE content_hash IN (" +
            SqliteWorkspaceIndex::parameterMarkers(hashes.size()) + ") ORDER BY content_hash, chunk_index");
        rows.bindStringParameters(1, hashes);
        std::vector<WorkspaceIndex::ChunkRead> result;
        while (rows.step()) {
            result.push_back({rows.columnText(0), rows.columnInt(1), rows.columnText(2), rows.columnInt(3),
                              rows.columnInt(4)});
        }
        return result;
    });
}

std::optional<DocumentRead> SqliteIndexQueries::findDocument(const std::filesystem::path& databaseFile,
                                                             const std::string& project, const std::string& path,
                                                             std::int64_t maxInlineBodyBytes) const {
    SqliteWorkspaceIndex::requireNonBlank(project, "project");
    SqliteWorkspaceIndex::requireNonBlank(path, "path");
    SqliteConnection connection = index_.openVerifiedTextReadConnection(databaseFile);
    return translatingReadFailures("Could not read the indexed document.", kRunSyncHint, [&] {
        auto row = connection.prepare(std::string("SELECT ") + kDocumentColumns +
                                      " FROM documents AS d LEFT JOIN contents AS c ON c.content_hash = d.content_hash "
                                      "WHERE d.project_name = ? AND d.path = ?");
        row.bind(1, maxInlineBodyBytes).bind(2, project).bind(3, path);
        std::optional<DocumentRead> document;
        if (row.step()) document = readDocumentRow(row);
        return document;
    });
}

namespace {

// The SQL function path_matches(path): the caller's predicate, called by
// SQLite for each row before that row's body is read.
void pathMatchesFunction(sqlite3_context* context, int, sqlite3_value** values) {
    const auto& predicate = *static_cast<const std::function<bool(std::string_view)>*>(sqlite3_user_data(context));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    if (text == nullptr) return sqlite3_result_int(context, 0);
    const std::string_view path(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    try {
        sqlite3_result_int(context, predicate(path) ? 1 : 0);
    } catch (const std::exception& failure) {
        sqlite3_result_error(context, failure.what(), -1);
    }
}

}  // namespace

std::vector<DocumentRead> SqliteIndexQueries::readMatchingDocuments(
    const std::filesystem::path& databaseFile, const std::string& project,
    const std::function<bool(std::string_view)>& pathMatches, std::int64_t maxInlineBodyBytes) const {
    SqliteWorkspaceIndex::requireNonBlank(project, "project");
    SqliteConnection connection = index_.openVerifiedTextReadConnection(databaseFile);
    return translatingReadFailures("Could not read the indexed document.", kRunSyncHint, [&] {
        // The connection is this call's alone, so the function lives no longer than the predicate.
        void* predicate = const_cast<void*>(static_cast<const void*>(&pathMatches));
        if (sqlite3_create_function_v2(connection.handle(), "path_matches", 1, SQLITE_UTF8, predicate,
                                       pathMatchesFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw support::IllegalState("Could not register the path filter.");
        }
        auto rows = connection.prepare(std::string("SELECT ") + kDocumentColumns +
                                       " FROM documents AS d LEFT JOIN contents AS c ON c.content_hash = d.content_hash "
                                       "WHERE d.project_name = ? AND path_matches(d.path) ORDER BY d.path");
        rows.bind(1, maxInlineBodyBytes).bind(2, project);
        std::vector<DocumentRead> documents;
        while (rows.step()) documents.push_back(readDocumentRow(rows));
        return documents;
    });
}

std::vector<DocumentRead> SqliteIndexQueries::findReadyDocumentsByDocId(const std::filesystem::path& databaseFile,
                                                                        const std::string& docId,
                                                                        std::int64_t maxInlineBodyBytes) const {
    SqliteWorkspaceIndex::requireNonBlank(docId, "DocID");
    const std::string lowered = support::toLowerRoot(docId);
    SqliteConnection connection = index_.openVerifiedTextReadConnection(databaseFile);
    return translatingReadFailures("Could not resolve the indexed DocID.", kRunSyncHint, [&] {
        auto rows = connection.prepare(std::string("SELECT ") + kDocumentColumns +
                                       " FROM documents AS d JOIN contents AS c ON c.content_hash = d.content_hash "
                                       "WHERE d.extraction_status = 'ready' AND '@' || substr(d.content_hash, 1, " +
                                       std::to_string(kDocIdHashPrefixLength) + ") = ? ORDER BY d.project_name, d.path");
        rows.bind(1, maxInlineBodyBytes).bind(2, lowered);
        std::vector<DocumentRead> documents;
        while (rows.step()) documents.push_back(readDocumentRow(rows));
        return documents;
    });
}

std::vector<DocumentRead> SqliteIndexQueries::listDocuments(const std::filesystem::path& databaseFile,
                                                            const std::string& project,
                                                            const std::optional<std::string>& pathPrefix) const {
    SqliteWorkspaceIndex::requireNonBlank(project, "project");
    const std::string prefix = pathPrefix.value_or("");
    const std::string directoryPrefix = !prefix.empty() && prefix.back() == '/' ? prefix : prefix + "/";
    SqliteConnection connection = index_.openVerifiedTextReadConnection(databaseFile);
    return translatingReadFailures("Could not list indexed project files.", kRunSyncHint, [&] {
        // Matching the folder by its "/"-terminated prefix keeps docs2/a.md out of docs.
        auto rows = connection.prepare(
            "SELECT project_name, path, content_hash, title, source_size_bytes, source_mtime_ns, file_type, "
            "extraction_status, 0 AS body_size_bytes, NULL AS body FROM documents WHERE project_name = ? "
            "AND (? = '' OR path = ? OR substr(path, 1, length(?)) = ?) ORDER BY path");
        rows.bind(1, project).bind(2, prefix).bind(3, prefix).bind(4, directoryPrefix).bind(5, directoryPrefix);
        std::vector<DocumentRead> documents;
        while (rows.step()) documents.push_back(readDocumentRow(rows));
        return documents;
    });
}

std::map<std::string, WorkspaceIndex::ProjectStats> SqliteIndexQueries::projectStats(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects) const {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    // Opened even for no names, so a missing or incompatible index still fails.
    SqliteConnection connection = index_.openVerifiedReadConnection(databaseFile);
    if (names.empty()) return {};
    return translatingReadFailures("Could not read project index statistics.", kRunSyncHint, [&] {
        std::string requested;
        for (std::size_t i = 0; i < names.size(); ++i) requested += i == 0 ? "(?)" : ", (?)";
        // One walk over the requested projects' documents gathers every
        // per-document count. The IN list walks the (project_name, path) index
        // one project after another, so the grouping needs no sort (a sort of
        // every document spills to a temporary file on a large index). The
        // full-text rows are counted through fts_index_docsize, the FTS5 table
        // that holds one small row per full-text row under the same rowid
        // (column sizes are on): probing fts_index itself by rowid would read
        // each stored title and body. Chunks and embeddings are counted per
        // document, as a join would; vectors per project, from its partition.
        // vec0 counts a partition by reading each of its vectors; its own
        // tables answer the same without them: vectors_rowids holds one row
        // per vector (added on insert, removed on delete) naming the chunk
        // blob it sits in, and vectors_chunks names each blob's partition.
        // An index without chunks or embeddings (lexical search only) skips
        // those per-document probes: the emptiness tests are constant
        // subqueries, run once, in the statement's own snapshot. Only a
        // project with ready documents and no chunks has its bodies read, to
        // tell whether they are all blank (by the chunker's white-space set),
        // and only until the first that is not.
        auto rows = connection.prepare(
            "WITH requested(project_name) AS (VALUES " + requested +
            "), doc_stats AS (SELECT d.project_name, COUNT(*) AS documents, "
            "SUM(d.extraction_status = 'ready') AS ready_documents, "
            "SUM(d.extraction_status = 'pending') AS pending_documents, "
            "SUM(d.extraction_status = 'failed') AS failed_documents, COUNT(f.id) AS lexical_documents, "
            "SUM(CASE WHEN (SELECT EXISTS (SELECT 1 FROM chunks)) "
            "THEN (SELECT COUNT(*) FROM chunks AS c WHERE c.content_hash = d.content_hash) ELSE 0 END) AS chunks, "
            "SUM(CASE WHEN (SELECT EXISTS (SELECT 1 FROM embeddings)) "
            "THEN (SELECT COUNT(*) FROM embeddings AS e WHERE e.document_id = d.id) ELSE 0 END) AS embeddings, "
            "MAX(d.updated_at) AS updated_at FROM documents AS d "
            "LEFT JOIN fts_index_docsize AS f ON f.id = d.id "
            "WHERE d.project_name IN (SELECT project_name FROM requested) GROUP BY d.project_name) "
            "SELECT r.project_name, COALESCE(ds.documents, 0) AS documents, "
            "COALESCE(ds.ready_documents, 0) AS ready_documents, "
            "COALESCE(ds.pending_documents, 0) AS pending_documents, "
            "COALESCE(ds.failed_documents, 0) AS failed_documents, "
            "COALESCE(ds.lexical_documents, 0) AS lexical_documents, COALESCE(ds.chunks, 0) AS chunks, "
            "COALESCE(ds.embeddings, 0) AS embeddings, "
            "(" + std::string(kPartitionVectorCount) + "r.project_name) AS vectors, ds.updated_at, "
            "CASE WHEN ds.ready_documents > 0 AND ds.chunks = 0 THEN NOT EXISTS (SELECT 1 FROM documents AS d "
            "JOIN contents AS c ON c.content_hash = d.content_hash WHERE d.project_name = r.project_name "
            "AND d.extraction_status = 'ready' AND length(trim(c.body, ?)) > 0) ELSE 0 END AS blank_only "
            "FROM requested AS r LEFT JOIN doc_stats AS ds ON ds.project_name = r.project_name");
        rows.bindStringParameters(1, names);
        rows.bind(static_cast<int>(names.size()) + 1, SqliteWorkspaceIndex::whiteSpaceCharacters());
        std::map<std::string, WorkspaceIndex::ProjectStats> stats;
        while (rows.step()) {
            WorkspaceIndex::ProjectStats entry;
            entry.documents = rows.columnInt64(1);
            entry.ready = rows.columnInt64(2);
            entry.pending = rows.columnInt64(3);
            entry.failed = rows.columnInt64(4);
            entry.lexical = rows.columnInt64(5);
            entry.chunks = rows.columnInt64(6);
            entry.embeddings = rows.columnInt64(7);
            entry.vectors = rows.columnInt64(8);
            entry.updatedAt = rows.columnNullableText(9);
            entry.blankOnly = rows.columnInt64(10) != 0;
            stats.emplace(rows.columnText(0), std::move(entry));
        }
        return stats;
    });
}

std::map<std::string, WorkspaceIndex::StatusCounts> SqliteIndexQueries::projectStatusCounts(
    const std::filesystem::path& databaseFile, const std::vector<std::string>& projects) const {
    const std::vector<std::string> names = SqliteWorkspaceIndex::uniqueNonBlankStrings(projects);
    // Opened even for no names, so a missing or incompatible index still fails.
    SqliteConnection connection = index_.openVerifiedTextReadConnection(databaseFile);
    return projectStatusCounts(connection, names);
}

std::map<std::string, WorkspaceIndex::StatusCounts> SqliteIndexQueries::projectStatusCounts(
    SqliteConnection& connection, const std::vector<std::string>& projects) {
    if (projects.empty()) return {};
    return translatingReadFailures("Could not read project index statistics.", kRunSyncHint, [&] {
        std::string requested;
        for (std::size_t i = 0; i < projects.size(); ++i) requested += i == 0 ? "(?)" : ", (?)";
        // Each count is a range of the (project, status, id) index, counted
        // without reading a table row; grouping the same rows instead costs
        // twice as much. One statement, so all counts come from one snapshot.
        constexpr const char* kCount =
            "(SELECT COUNT(*) FROM documents AS d WHERE d.project_name = r.project_name AND d.extraction_status = ";
        auto rows = connection.prepare("WITH requested(project_name) AS (VALUES " + requested +
                                       ") SELECT r.project_name, " + kCount + "'ready'), " + kCount + "'pending'), " +
                                       kCount + "'failed') FROM requested AS r");
        rows.bindStringParameters(1, projects);
        std::map<std::string, WorkspaceIndex::StatusCounts> counts;
        while (rows.step()) {
            counts.emplace(rows.columnText(0),
                           WorkspaceIndex::StatusCounts{rows.columnInt64(1), rows.columnInt64(2), rows.columnInt64(3)});
        }
        return counts;
    });
}

}  // namespace vesk::infra
