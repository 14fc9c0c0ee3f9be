// The workspace index as `get` and `project files` read it: documents by path,
// by path pattern, by DocID, and listed by project. Each call opens its own
// connection on `databaseFile`, checks the schema and closes it before
// returning, so calls may run in parallel with each other and with writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/app/ports/index_records.hpp"

namespace vesk::app {

class DocumentReader {
public:
    DocumentReader() = default;
    virtual ~DocumentReader() = default;
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    virtual std::optional<DocumentRead> findDocument(const std::filesystem::path& databaseFile,
                                                     const std::string& project, const std::string& path,
                                                     std::int64_t maxInlineBodyBytes) = 0;
    // The documents of `project` whose path `pathMatches` accepts, whatever
    // their status, ordered by path, each as findDocument reads it. An index
    // reads them in one pass on one connection; this form serves one that cannot.
    virtual std::vector<DocumentRead> readMatchingDocuments(const std::filesystem::path& databaseFile,
                                                            const std::string& project,
                                                            const std::function<bool(std::string_view)>& pathMatches,
                                                            std::int64_t maxInlineBodyBytes) {
        std::vector<DocumentRead> found;
        for (const DocumentRead& listed : listDocuments(databaseFile, project, std::string())) {
            if (!pathMatches(listed.path)) continue;
            if (auto document = findDocument(databaseFile, project, listed.path, maxInlineBodyBytes)) {
                found.push_back(std::move(*document));
            }
        }
        return found;
    }
    virtual std::vector<DocumentRead> findReadyDocumentsByDocId(const std::filesystem::path& databaseFile,
                                                                const std::string& docId,
                                                                std::int64_t maxInlineBodyBytes) = 0;
    virtual std::vector<DocumentRead> listDocuments(const std::filesystem::path& databaseFile,
                                                    const std::string& project,
                                                    const std::optional<std::string>& pathPrefix) = 0;
};

}  // namespace vesk::app
