// ContentExtraction: the extract phase of a sync and the service behind
// `vesk system extract`. It re-queues documents extracted with an older
// recipe, brings the full-text index in line with the lexical recipe, then
// turns every pending PDF, office, EPUB, image, audio and video document into
// text through the ContentExtractor and publishes it, or marks it failed. Text
// is published only when the file still has the bytes the scan saw and the
// extractor's recipe did not change meanwhile, so nothing stale is stored.
// Stateless; a call runs on the caller's thread, which holds the workspace
// write lock, one document at a time, and no index call spans a conversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "vesk/app/common/progress_event.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/content_extractor.hpp"
#include "vesk/app/ports/extraction_index.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/operation_report.hpp"
#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::app {

class ContentExtraction {
public:
    using ProgressListener = std::function<void(const ProgressEvent&)>;
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    enum class ExtractionDisposition { EXTRACTED, FAILED, SKIPPED };

    struct ExtractionOutcome {
        ExtractionDisposition disposition = ExtractionDisposition::EXTRACTED;
        std::string progressStatus;
        bool operator==(const ExtractionOutcome&) const = default;
    };

    struct ExtractionSummary {
        std::int32_t extractedDocumentCount = 0;
        std::int32_t failedDocumentCount = 0;
        std::int32_t skippedDocumentCount = 0;
        bool operator==(const ExtractionSummary&) const = default;
    };

    // Each collaborator is required (MissingValue "configStore",
    // "workspaceIndex", "extractor"); an empty clock means the steady clock.
    ContentExtraction(const ConfigStore* configStore, ExtractionIndex* workspaceIndex, ContentExtractor* extractor,
                      Clock clock = {});
    ContentExtraction(const ContentExtraction&) = delete;
    ContentExtraction& operator=(const ContentExtraction&) = delete;

    // Loads the configuration file, then runs the phase with it.
    OperationReport extractPending(const std::filesystem::path& configFile, const std::filesystem::path& dbFile,
                                   const WriteLock::Token& token, const ProgressListener& progress) const;
    // Action "extract"; the message ends with the duration.
    OperationReport extractPending(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                   const WriteLock::Token& token, const ProgressListener& progress) const;

private:
    std::map<domain::FileType, std::string> desiredRecipeIds() const;
    ExtractionSummary processExtractionWork(const std::vector<ExtractionWork>& work,
                                            const std::map<std::string, const domain::ProjectConfig*>& projects,
                                            const std::map<domain::FileType, std::string>& desired,
                                            const ProgressListener& progress) const;
    ExtractionOutcome processExtractionWorkItem(const ExtractionWork& item,
                                                const domain::ProjectConfig* project, const std::string& desiredRecipe,
                                                const std::string& virtualPath) const;

    const ConfigStore& configStore_;
    ExtractionIndex& workspaceIndex_;
    ContentExtractor& extractor_;
    Clock clock_;
};

}  // namespace vesk::app
