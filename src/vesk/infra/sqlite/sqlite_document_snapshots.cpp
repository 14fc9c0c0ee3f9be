#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/infra/sqlite/sqlite_document_id_gaps.hpp"
#include "vesk/infra/sqlite/sqlite_document_store.hpp"
#include "vesk/infra/sqlite/sqlite_failure_mapping.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"
#include "vesk/support/parallel.hpp"

// The visit of the stored documents: their snapshots for a scan, read in
// stripes of ids on helper connections when the index is large.
namespace vesk::infra {

using app::WorkspaceIndex;

namespace {

// Also tells `status` whether each document is ready.
template <class Status>
void visitSnapshotRows(SqliteStatement& query, const WorkspaceIndex::SnapshotVisitor& visit, Status&& status) {
    while (query.step()) {
        const std::int64_t id = query.columnInt64(0);
        visit({id, query.columnTextView(1), query.columnTextView(2), query.columnInt64(3), query.columnInt64(4)});
        status(id, query.columnTextView(5) == "ready");
    }
}

template <class Status>
void visitSnapshots(SqliteConnection& connection, const std::string& sql, const WorkspaceIndex::SnapshotVisitor& visit,
                    Status&& status) {
    translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
        auto query = connection.prepare(sql);
        visitSnapshotRows(query, visit, status);
    });
}

constexpr const char* kSnapshotColumns =
    "SELECT id, project_name, path, source_mtime_ns, source_size_bytes, extraction_status FROM documents";
constexpr const char* kSnapshotStripe =
    "SELECT id, project_name, path, source_mtime_ns, source_size_bytes, extraction_status FROM documents "
    "WHERE id >= ? AND id < ?";

// The rows of one stripe of ids, read on a helper connection: their numbers,
// and their texts back to back.
struct SnapshotStripe {
    struct Row {
        std::int64_t id;
        std::int64_t modifiedTimeNs;
        std::int64_t sizeBytes;
        std::size_t projectAt;
        std::size_t pathAt;
        std::uint32_t projectLength;
        std::uint32_t pathLength;
        bool ready;
    };
    std::vector<Row> rows;
    std::string texts;
    bool read = false;  // false: the helper could not read it

    void clear() {
        rows.clear();
        texts.clear();
        read = false;
    }
};

// Reading every document row costs more than a scan of an unchanged project
// spends on anything else but the walk, and most of it is SQLite stepping
// through table pages. Helper connections read the rows in stripes of ids,
// a round of stripes ahead of the caller, which visits them strictly in id
// order, as the one table scan would. A stripe holds at most this many ids,
// so at most two rounds of stripes are held whatever the ids look like.
constexpr std::int64_t kStripeIds = 2048;
// Below this many ids opening the helpers costs more than it saves; above
// the other bound ids are so sparse that most stripes would be empty.
constexpr std::int64_t kMinStripedIds = 4 * kStripeIds;
constexpr std::int64_t kMaxStripes = 4096;
constexpr std::size_t kMaxSnapshotReaders = 4;

}  // namespace

SqliteDocumentStore::Stamp SqliteDocumentStore::stamp(SqliteConnection& connection) const {
    auto version = connection.prepare("PRAGMA data_version");
    const std::int64_t dataVersion = version.step() ? version.columnInt64(0) : -1;
    return {connection.handle(), index_.writeGeneration(), connection.totalChanges(), dataVersion};
}

std::vector<WorkspaceIndex::DocumentSnapshot> SqliteDocumentStore::documentSnapshots() {
    std::vector<WorkspaceIndex::DocumentSnapshot> snapshots;
    visitSnapshots(index_.requireWriteConnection(), std::string(kSnapshotColumns) + " ORDER BY project_name, path",
                   [&](const WorkspaceIndex::DocumentSnapshotView& snapshot) {
                       snapshots.push_back({snapshot.id, std::string(snapshot.project), std::string(snapshot.path),
                                            snapshot.modifiedTimeNs, snapshot.sizeBytes});
                   },
                   [](std::int64_t, bool) {});
    return snapshots;
}

void SqliteDocumentStore::visitDocumentSnapshots(const WorkspaceIndex::SnapshotVisitor& visit) {
    readyIdsSeen_.reset();
    SqliteConnection& connection = index_.requireWriteConnection();
    // Taken before the read, so a commit of another connection during it
    // makes the ids too old rather than passing unseen.
    ReadyIds seen{{}, translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint,
                                           [&] { return stamp(connection); }),
                  std::nullopt};
    bool ascending = true;
    std::int64_t last = 0;
    const auto status = [&](std::int64_t id, bool ready) {
        if (!ready || !ascending) return;
        if (id <= last) {
            ascending = false;
            return;
        }
        appendGap(seen.gaps, static_cast<std::uint64_t>(id - last));
        last = id;
    };
    // In the table's own order: going through the (project, path) index would
    // cost a table lookup per document, three times the whole read. That is
    // id order, as the look for missing full-text rows needs it; should the
    // ids come otherwise, they are read again there.
    if (!visitSnapshotStripes(connection, visit, status, seen.fullTextGaps)) {
        visitSnapshots(connection, kSnapshotColumns, visit, status);
    }
    if (ascending) readyIdsSeen_ = std::move(seen);
}

bool SqliteDocumentStore::visitSnapshotStripes(SqliteConnection& connection,
                                               const WorkspaceIndex::SnapshotVisitor& visit,
                                               const std::function<void(std::int64_t, bool)>& status,
                                               std::optional<std::vector<std::uint8_t>>& fullTextGaps) {
    const std::optional<std::filesystem::path> file = index_.writeDatabaseFile();
    const std::size_t readers = support::usefulThreadCount(kMaxSnapshotReaders);
    // Helpers see only what is committed, so the write connection must hold nothing uncommitted.
    if (!file || readers < 2 || !connection.isAutocommit()) return false;
    std::int64_t first = 0;
    std::int64_t last = 0;
    translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
        // Two subqueries: each is one step to an end of the table, where
        // min and max side by side read every row.
        auto bounds = connection.prepare("SELECT (SELECT min(id) FROM documents), (SELECT max(id) FROM documents)");
        if (bounds.step() && !bounds.isNull(0)) {
            first = bounds.columnInt64(0);
            last = bounds.columnInt64(1);
        }
    });
    if (first < 1 || last < first || last > std::numeric_limits<std::int64_t>::max() - kStripeIds) return false;
    const std::int64_t span = last - first + 1;
    if (span < kMinStripedIds || span / kStripeIds >= kMaxStripes) return false;
    const std::int64_t stripes = (span + kStripeIds - 1) / kStripeIds;
    const auto stripeStart = [&](std::int64_t stripe) { return first + stripe * kStripeIds; };

    // Each helper has its own connection; a helper that cannot open or read
    // leaves its stripe unread, and this thread reads it on the write connection.
    std::vector<std::optional<SqliteConnection>> helpers(readers);
    std::vector<std::optional<SqliteStatement>> queries(readers);
    std::vector<char> broken(readers, 0);  // one byte each: helpers set theirs at the same time
    std::vector<SnapshotStripe> current(readers);
    std::vector<SnapshotStripe> upcoming(readers);
    // The full-text rows' ids, which the look for missing rows compares with
    // the ready ones, are read beside the stripes on a pool of its own, as
    // one loop runs on a pool at a time; should that fail, the look reads
    // them itself. Its pool waits for it before this returns or throws.
    std::optional<std::vector<std::uint8_t>> fullText;
    support::WorkerPool fullTextPool(1);
    fullTextPool.begin(1, [&](std::size_t) {
        try {
            SqliteConnection reader = index_.openVerifiedTextReadConnection(*file);
            reader.execute("PRAGMA cache_size = -256");
            fullText = readFullTextGaps(reader);
        } catch (...) {
            fullText.reset();
        }
    });
    support::WorkerPool pool(readers);
    const auto readRound = [&](std::vector<SnapshotStripe>& round, std::int64_t firstStripe) {
        return [&, firstStripe](std::size_t i) {
            SnapshotStripe& stripe = round[i];
            stripe.clear();
            const std::int64_t number = firstStripe + static_cast<std::int64_t>(i);
            if (number >= stripes || broken[i]) return;
            try {
                if (!helpers[i]) {
                    helpers[i].emplace(index_.openVerifiedTextReadConnection(*file));
                    // A page is read once, in order: a few suffice, and the
                    // default cache would hold 2 MiB per helper for nothing.
                    helpers[i]->execute("PRAGMA cache_size = -256");
                    queries[i].emplace(helpers[i]->prepare(kSnapshotStripe));
                }
                SqliteStatement& query = *queries[i];
                query.reset();
                query.bind(1, stripeStart(number)).bind(2, stripeStart(number) + kStripeIds);
                while (query.step()) {
                    const std::string_view project = query.columnTextView(1);
                    const std::string_view path = query.columnTextView(2);
                    stripe.rows.push_back({query.columnInt64(0), query.columnInt64(3), query.columnInt64(4),
                                           stripe.texts.size(), stripe.texts.size() + project.size(),
                                           static_cast<std::uint32_t>(project.size()),
                                           static_cast<std::uint32_t>(path.size()), query.columnTextView(5) == "ready"});
                    stripe.texts.append(project).append(path);
                }
                query.reset();
                stripe.read = true;
            } catch (...) {
                stripe.clear();
                broken[i] = 1;
            }
        };
    };
    const auto visitRound = [&](std::vector<SnapshotStripe>& round, std::int64_t firstStripe) {
        for (std::size_t i = 0; i < round.size(); ++i) {
            const std::int64_t number = firstStripe + static_cast<std::int64_t>(i);
            if (number >= stripes) return;
            const SnapshotStripe& stripe = round[i];
            if (!stripe.read) {
                translatingSqlErrors("Could not read indexed document metadata.", kRunSyncHint, [&] {
                    auto query = connection.prepare(kSnapshotStripe);
                    query.bind(1, stripeStart(number)).bind(2, stripeStart(number) + kStripeIds);
                    visitSnapshotRows(query, visit, status);
                });
                continue;
            }
            const std::string_view texts = stripe.texts;
            for (const SnapshotStripe::Row& row : stripe.rows) {
                visit({row.id, texts.substr(row.projectAt, row.projectLength), texts.substr(row.pathAt, row.pathLength),
                       row.modifiedTimeNs, row.sizeBytes});
                status(row.id, row.ready);
            }
        }
    };

    const auto roundSize = static_cast<std::int64_t>(readers);
    pool.run(readers, readRound(current, 0));
    for (std::int64_t start = 0; start < stripes; start += roundSize) {
        const bool more = start + roundSize < stripes;
        if (more) pool.begin(readers, readRound(upcoming, start + roundSize));
        try {
            visitRound(current, start);
        } catch (...) {
            if (more) pool.wait();
            throw;
        }
        if (more) {
            pool.wait();
            current.swap(upcoming);
        }
    }
    fullTextPool.wait();
    fullTextGaps = std::move(fullText);
    return true;
}

}  // namespace vesk::infra
