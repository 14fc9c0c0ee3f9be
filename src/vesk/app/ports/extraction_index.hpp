// The workspace index as the extraction phase uses it: re-queue documents whose
// extraction recipe changed, list the rich and media documents that wait for
// extraction, and record each result or failure. Calls are serialised on the
// one write connection the open established.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk/app/ports/index_records.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/domain/document/file_type.hpp"

namespace vesk::app {

class ExtractionIndex {
public:
    ExtractionIndex() = default;
    virtual ~ExtractionIndex() = default;
    ExtractionIndex(const ExtractionIndex&) = delete;
    ExtractionIndex& operator=(const ExtractionIndex&) = delete;

    // Reuses the write connection of the same file and token; otherwise opens the
    // existing database, never creating or rebuilding it. The token proves that
    // the caller holds the workspace write lock.
    virtual void openExistingForWrite(const std::filesystem::path& databaseFile, const WriteLock::Token& token) = 0;
    // `desired` maps each of PDF, OFFICE, EPUB, IMAGE, AUDIO and VIDEO to its
    // current extraction recipe id; AUDIO and VIDEO name the same one.
    virtual void invalidateExtractionForRecipeChanges(const std::map<domain::FileType, std::string>& desired) = 0;
    virtual void rebuildLexicalIndexForRecipe(const std::string& recipeId) = 0;
    virtual std::vector<ExtractionWork> extractionWork() = 0;
    virtual void publishExtraction(std::int64_t documentId, const std::string& contentHash, const std::string& body) = 0;
    virtual void failExtraction(std::int64_t documentId) = 0;
};

}  // namespace vesk::app
