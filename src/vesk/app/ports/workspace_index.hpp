// The whole workspace index port: every role its one implementation carries,
// and `close`. Services and fakes depend on the one role they use; only the
// composition root, which creates the index and closes it when disposed of,
// and the implementation see this class. Write-side roles share the one write
// connection the last successful open established and are serialised on it;
// read-side roles use their own connections and may run beside anything.
#pragma once

#include <filesystem>
#include <string>

#include "vesk/app/ports/cleanup_index.hpp"
#include "vesk/app/ports/document_reader.hpp"
#include "vesk/app/ports/extraction_index.hpp"
#include "vesk/app/ports/index_records.hpp"
#include "vesk/app/ports/index_statistics.hpp"
#include "vesk/app/ports/scan_index.hpp"
#include "vesk/app/ports/search_index.hpp"
#include "vesk/app/ports/semantic_index.hpp"
#include "vesk/app/ports/write_lock.hpp"

namespace vesk::app {

class WorkspaceIndex : public ScanIndex,
                       public ExtractionIndex,
                       public SemanticIndex,
                       public CleanupIndex,
                       public SearchIndex,
                       public DocumentReader,
                       public IndexStatistics {
public:
    // The records under the port's name, as the implementation spells them.
    using DocumentWrite = app::DocumentWrite;
    using DocumentSnapshot = app::DocumentSnapshot;
    using DocumentScanReport = app::DocumentScanReport;
    using ExtractionWork = app::ExtractionWork;
    using ChunkingWork = app::ChunkingWork;
    using ChunkWrite = app::ChunkWrite;
    using EmbeddingWork = app::EmbeddingWork;
    using EmbeddingWrite = app::EmbeddingWrite;
    using ChunkRead = app::ChunkRead;
    using SearchHit = app::SearchHit;
    using DocumentRead = app::DocumentRead;
    using ProjectStats = app::ProjectStats;
    using StatusCounts = app::StatusCounts;

    // One operation serves each role that opens the index or rebuilds its
    // full-text rows: there is one write connection and one lexical recipe.
    void openExistingForWrite(const std::filesystem::path& databaseFile, const WriteLock::Token& token) override = 0;
    void rebuildLexicalIndexForRecipe(const std::string& recipeId) override = 0;

    // Closes the write connection, if any.
    virtual void close() = 0;
};

}  // namespace vesk::app
