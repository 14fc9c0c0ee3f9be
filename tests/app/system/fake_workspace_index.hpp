// An in-process stand-in for the workspace index with just enough of the
// scan side to test the scan phase and the commands above it: stored
// documents, the call log, applyScan in batches of 100 with the index's
// metadata-only rule, project statistics and status counts, and injectable
// failures. Not thread-safe; one test owns it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/index_statistics.hpp"
#include "vesk/app/ports/scan_index.hpp"

namespace vesk::scantest {

using app::DocumentScanReport;
using app::DocumentSnapshot;
using app::DocumentWrite;
using app::ProjectStats;
using app::StatusCounts;

// Both ports work on the same map of documents, so statistics asked for after applyScan show what
// that scan stored. The map is ordered by project and then path, which fixes the order of the path
// and snapshot lists.
class FakeWorkspaceIndex : public app::ScanIndex, public app::IndexStatistics {
public:
    // applyScan keeps the id when it rewrites a document, so an id seen in a snapshot stays valid
    // for a later removal.
    struct Stored {
        std::int64_t id;
        DocumentWrite document;
    };

    std::vector<std::string> calls;
    // Holds successful opens only; a failing open is in the call log but not here.
    std::vector<std::filesystem::path> openedFiles;
    std::vector<std::string> lexicalRecipes;
    // This and lastRemoved are replaced, not extended, by each applyScan that gets past the
    // injected damage.
    std::vector<DocumentWrite> lastWrites;
    std::vector<std::int64_t> lastRemoved;
    // Unlike damageOnNextApply, this and failStats keep throwing until the test clears them.
    std::optional<app::AppException> failOpen;
    std::optional<app::AppException> failStats;
    // Raised by the next applyScan, after the stored documents were dropped as
    // the real index drops a damaged database.
    std::optional<app::IndexDamaged> damageOnNextApply;
    // Sees the source applyScan receives, before anything is read from it.
    std::function<void(const DocumentWriteSource&)> inspectSource;
    // visitDocumentSnapshots lists the documents from the last stored back, as
    // an index that keeps them in the order written may.
    bool visitNewestFirst = false;

    // Stores a document as if an earlier scan had written it.
    std::int64_t store(DocumentWrite document) {
        const std::int64_t id = nextId_++;
        // The key is copied out first because the document is moved into the map on the next line.
        // Storing the same project and path again gives the document a new id, unlike a rewrite
        // through applyScan.
        std::pair<std::string, std::string> key{document.project, document.path};
        documents_[std::move(key)] = Stored{id, std::move(document)};
        return id;
    }
    // Returns a copy, so a test can hold the state from before a scan and compare it with the
    // state after.
    std::optional<Stored> find(const std::string& project, const std::string& path) const {
        const auto found = documents_.find({project, path});
        if (found == documents_.end()) return std::nullopt;
        return found->second;
    }
    std::vector<std::string> virtualPaths() const {
        std::vector<std::string> paths;
        for (const auto& [key, stored] : documents_) paths.push_back("vesk://" + key.first + "/" + key.second);
        return paths;
    }

    void openOrRebuildForScan(const std::filesystem::path& databaseFile, const app::WriteLock::Token&) override {
        calls.push_back("openOrRebuildForScan");
        if (failOpen) throw *failOpen;
        openedFiles.push_back(databaseFile);
    }
    // The id counter is not reset, so documents stored after a full reset get ids that no earlier
    // document had.
    void resetForFullScan() override {
        calls.push_back("resetForFullScan");
        documents_.clear();
    }
    std::vector<DocumentSnapshot> documentSnapshots() override {
        calls.push_back("documentSnapshots");
        std::vector<DocumentSnapshot> snapshots;
        for (const auto& [key, stored] : documents_) {
            snapshots.push_back({stored.id, key.first, key.second, stored.document.modifiedTimeNs,
                                 stored.document.sizeBytes});
        }
        return snapshots;
    }
    // Walks a copy of the snapshots, so the visitor may change the index while it runs. The log
    // shows documentSnapshots for this call, because the list comes from there.
    void visitDocumentSnapshots(const SnapshotVisitor& visit) override {
        std::vector<DocumentSnapshot> snapshots = documentSnapshots();
        if (visitNewestFirst) {
            // Ids only grow, so descending id means newest first. A document rewritten by
            // applyScan keeps its old id and with it its old place.
            std::sort(snapshots.begin(), snapshots.end(),
                      [](const DocumentSnapshot& a, const DocumentSnapshot& b) { return a.id > b.id; });
        }
        for (const DocumentSnapshot& snapshot : snapshots) {
            visit({snapshot.id, snapshot.project, snapshot.path, snapshot.modifiedTimeNs, snapshot.sizeBytes});
        }
    }
    using ScanIndex::applyScan;
    // Applies the writes first and the removals after them. Each write either refreshes time and
    // size or replaces the stored document, and the report counts the two cases apart. The
    // progress count runs on through both loops.
    DocumentScanReport applyScan(const DocumentWriteSource& source, const std::vector<std::int64_t>& removed,
                                 int unchangedCount, const ScanProgress& progress) override {
        calls.push_back("applyScan");
        if (damageOnNextApply) {
            // The copy is needed because reset() destroys the stored exception before it is
            // thrown. Clearing it makes the damage strike once, so a caller that retries succeeds
            // against an empty index.
            const app::IndexDamaged damage = *damageOnNextApply;
            damageOnNextApply.reset();
            documents_.clear();
            throw damage;
        }
        if (inspectSource) inspectSource(source);
        std::vector<DocumentWrite> writes;
        // Reads the whole source before any document changes, so an exception while reading leaves
        // the stored documents as they were.
        for (std::size_t i = 0; i < source.size(); ++i) writes.push_back(source.at(i));
        lastWrites = writes;
        lastRemoved = removed;
        DocumentScanReport report;
        report.unchanged = unchangedCount;
        std::int64_t done = 0;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const DocumentWrite& write = writes[i];
            const auto existing = documents_.find({write.project, write.path});
            if (existing != documents_.end() && metadataOnly(existing->second.document, write)) {
                // Only time and size move; the stored content hash and status stay, so text
                // already extracted is not lost.
                existing->second.document.modifiedTimeNs = write.modifiedTimeNs;
                existing->second.document.sizeBytes = write.sizeBytes;
                ++report.metadataUpdated;
            } else {
                // A known path keeps its id and a new one takes the next.
                const std::int64_t id = existing != documents_.end() ? existing->second.id : nextId_++;
                documents_[{write.project, write.path}] = Stored{id, write};
                ++report.upserted;
            }
            // Reports after every 100 writes and after the last: 250 writes give 100, 200 and 250.
            // With no writes the loop reports nothing.
            if (++done % 100 == 0 || i + 1 == writes.size()) progress(done);
        }
        for (std::size_t i = 0; i < removed.size(); ++i) {
            // The map is keyed by path, so removing by id has to search all entries.
            std::erase_if(documents_, [&](const auto& entry) { return entry.second.id == removed[i]; });
            ++report.removed;
            ++done;
            // The batches count removals alone, but the reported number includes the writes: after
            // 250 writes, 150 removals report 350 and 400.
            if ((i + 1) % 100 == 0 || i + 1 == removed.size()) progress(done);
        }
        return report;
    }
    void rebuildLexicalIndexForRecipe(const std::string& recipeId) override {
        calls.push_back("rebuildLexicalIndexForRecipe");
        lexicalRecipes.push_back(recipeId);
    }
    // The database path is ignored; the figures come from memory.
    std::map<std::string, ProjectStats> projectStats(const std::filesystem::path&,
                                                     const std::vector<std::string>& projects) override {
        calls.push_back("projectStats");
        if (failStats) throw *failStats;
        std::map<std::string, ProjectStats> stats;
        for (const std::string& project : projects) {
            // Indexing creates the entry before any document is seen, so a project without
            // documents is returned with zeros instead of being absent.
            ProjectStats& entry = stats[project];
            for (const auto& [key, stored] : documents_) {
                if (key.first != project) continue;
                ++entry.documents;
                switch (stored.document.status) {
                    case domain::ExtractionStatus::READY: ++entry.ready; break;
                    case domain::ExtractionStatus::PENDING: ++entry.pending; break;
                    case domain::ExtractionStatus::FAILED: ++entry.failed; break;
                }
            }
        }
        return stats;
    }

    // Counts by status as projectStats does, without the document total, and likewise returns
    // zeros for a project that has no documents.
    std::map<std::string, StatusCounts> projectStatusCounts(const std::filesystem::path&,
                                                            const std::vector<std::string>& projects) override {
        calls.push_back("projectStatusCounts");
        if (failStats) throw *failStats;
        std::map<std::string, StatusCounts> counts;
        for (const std::string& project : projects) {
            StatusCounts& entry = counts[project];
            for (const auto& [key, stored] : documents_) {
                if (key.first != project) continue;
                switch (stored.document.status) {
                    case domain::ExtractionStatus::READY: ++entry.ready; break;
                    case domain::ExtractionStatus::PENDING: ++entry.pending; break;
                    case domain::ExtractionStatus::FAILED: ++entry.failed; break;
                }
            }
        }
        return counts;
    }

private:
    // Every type except TEXT and OTHER counts, so a file type added later is treated as rich by
    // default.
    static bool isRichOrMedia(domain::FileType type) {
        return type != domain::FileType::TEXT && type != domain::FileType::OTHER;
    }
    // Decides whether a write may leave the stored document in place. A changed source hash, title
    // or file type always means a full write; beyond that, content hash and status must match too,
    // except for a rich file that the scan reports as pending.
    static bool metadataOnly(const DocumentWrite& stored, const DocumentWrite& write) {
        if (stored.sourceHash != write.sourceHash || stored.title != write.title || stored.fileType != write.fileType) {
            return false;
        }
        // A scan may hand in an unchanged rich file as PENDING although it was extracted earlier.
        // Stored READY and written PENDING with the same source hash counts as metadata only, so
        // the READY state and its content survive. A TEXT file in the same position would be
        // rewritten.
        const bool richStillPending = isRichOrMedia(stored.fileType) && write.status == domain::ExtractionStatus::PENDING;
        return richStillPending || (stored.contentHash == write.contentHash && stored.status == write.status);
    }

    std::map<std::pair<std::string, std::string>, Stored> documents_;
    std::int64_t nextId_ = 1;
};

}  // namespace vesk::scantest
