// ProjectScanning: the scan phase. Walks every configured project, turns each
// file that had to be read into a document write, collects the documents whose
// files are gone, and applies it all to the index in one call. The writes wait
// in a list that moves what passes a memory budget to a scratch file beside the
// database, so a scan never holds the whole corpus. Stateless; a scan runs on
// the caller's thread (files are read, and their writes encoded, on helper
// threads) and the caller holds the workspace write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/app/common/progress_event.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/scan_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/document_write_list.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/app/system/operation_report.hpp"
#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::app {

class ProjectScanning {
public:
    using ProgressListener = std::function<void(const ProgressEvent&)>;
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    // Each service is required (a missing one is a missing-value error named
    // "configStore", "workspaceIndex" or "scanner"); an empty clock means the
    // steady clock. `memoryBudget` is the bytes of pending writes kept in memory.
    ProjectScanning(const ConfigStore* configStore, ScanIndex* workspaceIndex, const NioProjectScanner* scanner,
                    Clock clock = {}, std::size_t memoryBudget = DocumentWriteList::kDefaultMemoryBudget);
    ProjectScanning(const ProjectScanning&) = delete;
    ProjectScanning& operator=(const ProjectScanning&) = delete;

    // Incremental (full = false): only new and changed files are read and the
    // documents of vanished files and unconfigured projects are removed.
    // Full: every included file is read and the index is emptied once all
    // walks succeeded. Action "scan"; the message ends with the duration. An
    // index found damaged on the way is rebuilt and the scan runs once more.
    OperationReport scan(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                         const WriteLock::Token& token, const ProgressListener& progress, bool full) const;

    // Loads the configuration file and runs a full scan with it.
    OperationReport scanAll(const std::filesystem::path& configFile, const std::filesystem::path& dbFile,
                            const WriteLock::Token& token, const ProgressListener& progress) const;

    // The recipe id of the full-text projection the scan asks the index for.
    static std::string lexicalRecipeId();
    // The index write for one read file of `project`; the text moves into it.
    static DocumentWrite document(const std::string& project, NioProjectScanner::ReadFile&& file);
    // The first level-one or level-two Markdown heading of the body, else the
    // file name without its last extension.
    static std::string deriveDocumentTitle(const std::optional<std::string>& body, std::string_view documentPath);

private:
    OperationReport scanOnce(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                             const WriteLock::Token& token, const ProgressListener& progress, bool full) const;

    const ConfigStore& configStore_;
    ScanIndex& workspaceIndex_;
    const NioProjectScanner& scanner_;
    Clock clock_;
    std::size_t memoryBudget_;
};

}  // namespace vesk::app
