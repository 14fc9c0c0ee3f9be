// The workspace index as the scan phase uses it: open (creating or rebuilding)
// under the write lock, read the stored file metadata, apply one scan's writes
// and removals, keep the full-text rows on the current lexical recipe. Calls
// are serialised on the one write connection the open established.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/index_records.hpp"
#include "vesk/app/ports/write_lock.hpp"

namespace vesk::app {

// Raised by a write-side operation that found the index database damaged while
// working on it (pages that do not read back, a table gone under an intact
// digest). The index has already discarded the damaged file, so a scan that
// starts again builds a fresh one; any other writer reports the failure.
class IndexDamaged : public AppException {
public:
    using AppException::AppException;
};

class ScanIndex {
public:
    // Receives the running number of writes and removals applied so far.
    using ScanProgress = std::function<void(std::int64_t applied)>;

    // The writes of one scan in order. A source may keep the bodies outside
    // memory, so a scan never has to hold the whole corpus; `at` builds the
    // record afresh on each call and may be called from several threads at once.
    class DocumentWriteSource {
    public:
        DocumentWriteSource() = default;
        virtual ~DocumentWriteSource() = default;
        DocumentWriteSource(const DocumentWriteSource&) = delete;
        DocumentWriteSource& operator=(const DocumentWriteSource&) = delete;

        virtual std::size_t size() const = 0;
        virtual DocumentWrite at(std::size_t index) const = 0;
    };

    // A source over writes already in memory; it views, never copies, the list.
    class DocumentWriteSpan final : public DocumentWriteSource {
    public:
        explicit DocumentWriteSpan(const std::vector<DocumentWrite>& writes) : writes_(writes) {}
        std::size_t size() const override { return writes_.size(); }
        DocumentWrite at(std::size_t index) const override { return writes_.at(index); }

    private:
        const std::vector<DocumentWrite>& writes_;
    };

    // One stored document as the index reads it; the texts stay valid only
    // for the call that receives it.
    struct DocumentSnapshotView {
        std::int64_t id = 0;
        std::string_view project;
        std::string_view path;
        std::int64_t modifiedTimeNs = 0;
        std::int64_t sizeBytes = 0;
    };
    using SnapshotVisitor = std::function<void(const DocumentSnapshotView&)>;

    ScanIndex() = default;
    virtual ~ScanIndex() = default;
    ScanIndex(const ScanIndex&) = delete;
    ScanIndex& operator=(const ScanIndex&) = delete;

    // Closes any write connection, then opens the file, creating it when missing
    // and rebuilding it empty when it carries another schema. The token proves
    // that the caller holds the workspace write lock.
    virtual void openOrRebuildForScan(const std::filesystem::path& databaseFile, const WriteLock::Token& token) = 0;
    // Removes every document, content, chunk, embedding, vector and full-text row
    // and all metadata except the schema digest.
    virtual void resetForFullScan() = 0;
    // Every indexed document, ordered by project, then path.
    virtual std::vector<DocumentSnapshot> documentSnapshots() = 0;
    // The same documents one at a time, so that a caller keeping less than
    // the whole list never holds it all at once (nor a copy of each text it
    // only compares), in whatever order the index reads them fastest: the
    // caller orders what it keeps.
    virtual void visitDocumentSnapshots(const SnapshotVisitor& visit) {
        for (const DocumentSnapshot& snapshot : documentSnapshots()) {
            visit({snapshot.id, snapshot.project, snapshot.path, snapshot.modifiedTimeNs, snapshot.sizeBytes});
        }
    }
    // Stores the writes, then removes the ids; `progress` follows each batch.
    virtual DocumentScanReport applyScan(const DocumentWriteSource& writes,
                                         const std::vector<std::int64_t>& removedDocumentIds, int unchangedCount,
                                         const ScanProgress& progress) = 0;
    DocumentScanReport applyScan(const std::vector<DocumentWrite>& writes,
                                 const std::vector<std::int64_t>& removedDocumentIds, int unchangedCount,
                                 const ScanProgress& progress) {
        return applyScan(DocumentWriteSpan(writes), removedDocumentIds, unchangedCount, progress);
    }
    virtual void rebuildLexicalIndexForRecipe(const std::string& recipeId) = 0;
};

}  // namespace vesk::app
