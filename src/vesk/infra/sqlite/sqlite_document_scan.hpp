// A scan's writes and removals applied to the index in committed batches:
// every write validated before anything is stored, metadata-only touches for
// unchanged content, bodies kept under their content hash, full-text rows
// inserted together at the end of each batch. Worker threads validate, read
// and project the next batch while the calling thread alone uses the write
// connection; the caller holds the index lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk/app/ports/workspace_index.hpp"

namespace vesk::infra {

class SqliteWorkspaceIndex;

// With `workers` threads beside the calling one (none: all on this thread);
// tokens are recorded ahead only when there are workers to record them.
app::WorkspaceIndex::DocumentScanReport applyDocumentScan(SqliteWorkspaceIndex& index,
                                                          const app::WorkspaceIndex::DocumentWriteSource& writes,
                                                          const std::vector<std::int64_t>& removedDocumentIds,
                                                          int unchangedCount,
                                                          const app::WorkspaceIndex::ScanProgress& progress,
                                                          std::size_t workers);

}  // namespace vesk::infra
