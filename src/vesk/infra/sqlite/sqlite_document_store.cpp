/*
 * Turns the store's report and row structs into one line of text each, to be read rather than
 * parsed: values go in as they stand, without quotes or escaping.
 */
#include "vesk/infra/sqlite/sqlite_document_store.hpp"

#include <string>

// The store's parts live in files of their own: sqlite_document_scan.cpp,
// sqlite_document_snapshots.cpp, sqlite_document_extraction.cpp and
// sqlite_lexical_rebuild.cpp.
namespace vesk::infra {

std::string SqliteDocumentStore::DocumentBatchReport::toString() const {
    return "DocumentBatchReport[upserted=" + std::to_string(upserted) +
           ", metadataUpdated=" + std::to_string(metadataUpdated) + "]";
}

std::string SqliteDocumentStore::LexicalDocument::toString() const {
    return "LexicalDocument[id=" + std::to_string(id) + ", title=" + title + ", path=" + path + ", body=" + body + "]";
}

std::string SqliteDocumentStore::StoredDocument::toString() const {
    // A document without a hash prints contentHash=null, the same text a hash spelled null would
    // give.
    return "StoredDocument[title=" + title + ", path=" + path + ", contentHash=" + contentHash.value_or("null") +
           ", extractionStatus=" + extractionStatus + "]";
}

}  // namespace vesk::infra
