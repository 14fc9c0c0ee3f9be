/*
 * Takes the index's pending documents one at a time, gives each exactly one of three outcomes and
 * tallies these into the report. extractPending first applies recipe changes to the index, then
 * reads the work list and passes it on with a project lookup and a snapshot of the recipe ids. A
 * document's own trouble becomes a FAILED outcome and the loop goes on, while an exception from an
 * index call ends the whole phase. The recipe snapshot is checked again after a conversion, before
 * its text is published.
 */
#include "vesk/app/system/content_extraction.hpp"

#include <chrono>
#include <system_error>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/ports/log_sink.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/domain/document/virtual_path.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger instance("vesk.app.system.ContentExtraction");
    return instance;
}

// desiredRecipeIds() takes its keys from this list, and processExtractionWork looks up each item's
// type with at(). A work item of a type not listed here would throw std::out_of_range and end the
// run.
constexpr domain::FileType kExtractableTypes[] = {domain::FileType::PDF,   domain::FileType::OFFICE,
                                                  domain::FileType::EPUB,  domain::FileType::IMAGE,
                                                  domain::FileType::AUDIO, domain::FileType::VIDEO};

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failure of one document: its message is what the progress line and the
// log show.
class ItemFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stored path joined to the project root, when it stays under the root.
std::optional<fs::path> sourceUnderRoot(const fs::path& root, const std::string& storedPath) {
    // Normalizing first resolves inner dots, so the test below sees where the path really leads.
    // With root /w, "a/../b.pdf" becomes /w/b.pdf and is accepted, while "../x" becomes /x, whose
    // relative form "../x" is refused. An absolute stored path replaces the root in the join and
    // passes only if it lies under the root.
    const fs::path source = (root / fs::path(storedPath)).lexically_normal();
    const fs::path relative = source.lexically_relative(root);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    return source;
}

std::string errorMessageOrFallback(const std::exception_ptr& failure) {
    std::optional<std::string> message = exceptionMessage(failure);
    // The text ends up in the progress line after "Failed: ", so an absent or blank message is
    // replaced to keep that line meaningful.
    if (support::isBlank(message)) return "Processing failed";
    return *message;
}

}  // namespace

ContentExtraction::ContentExtraction(const ConfigStore* configStore, ExtractionIndex* workspaceIndex,
                                     ContentExtractor* extractor, Clock clock)
    : configStore_(configStore ? *configStore : throw support::MissingValue("configStore")),
      workspaceIndex_(workspaceIndex ? *workspaceIndex : throw support::MissingValue("workspaceIndex")),
      extractor_(extractor ? *extractor : throw support::MissingValue("extractor")),
      clock_(clock ? std::move(clock) : Clock(steadyNanos)) {}

OperationReport ContentExtraction::extractPending(const fs::path& configFile, const fs::path& dbFile,
                                                  const WriteLock::Token& token,
                                                  const ProgressListener& progress) const {
    // The load comes before the other overload reads the clock, so its time is not part of the
    // reported duration, and a configuration error leaves the index unopened.
    return extractPending(configStore_.load(configFile), dbFile, token, progress);
}

OperationReport ContentExtraction::extractPending(const domain::VeskConfig& config, const fs::path& dbFile,
                                                  const WriteLock::Token& token,
                                                  const ProgressListener& progress) const {
    const std::int64_t start = clock_();
    workspaceIndex_.openExistingForWrite(dbFile, token);
    const std::map<domain::FileType, std::string> desired = desiredRecipeIds();
    // Has to come before extractionWork(), so that documents re-queued here are already in the
    // list this run processes. The lexical rebuild below likewise runs even when no document is
    // pending.
    workspaceIndex_.invalidateExtractionForRecipeChanges(desired);
    workspaceIndex_.rebuildLexicalIndexForRecipe(ProjectScanning::lexicalRecipeId());
    const std::vector<ExtractionWork> work = workspaceIndex_.extractionWork();

    std::optional<OperationReport> report;
    if (work.empty()) {
        report.emplace("extract", "No pending rich/media extractions.", OperationReport::Counts{{"processed", 0}});
    } else {
        std::map<std::string, const domain::ProjectConfig*> projects;
        // Stores addresses instead of copies, so the entries must stay alive until
        // processExtractionWork returns. If a name occurs twice, the later entry wins.
        for (const domain::ProjectConfig& project : config.projects()) projects[project.name().value()] = &project;
        const ExtractionSummary summary = processExtractionWork(work, projects, desired, progress);
        // Counts failed and skipped documents too, so it equals the sum of the other three counts:
        // 3 extracted, 1 failed and 1 skipped give 5 processed.
        const auto n = static_cast<std::int32_t>(work.size());
        report.emplace("extract",
                       "Processed " + std::to_string(n) + " rich/media document(s): " +
                           std::to_string(summary.extractedDocumentCount) + " extracted, " +
                           std::to_string(summary.failedDocumentCount) + " failed, " +
                           std::to_string(summary.skippedDocumentCount) + " skipped.",
                       OperationReport::Counts{{"skipped", summary.skippedDocumentCount},
                                               {"extracted", summary.extractedDocumentCount},
                                               {"processed", n},
                                               {"failed", summary.failedDocumentCount}});
    }
    return report->withDuration((clock_() - start) / 1000000);
}

std::map<domain::FileType, std::string> ContentExtraction::desiredRecipeIds() const {
    std::map<domain::FileType, std::string> desired;
    for (domain::FileType type : kExtractableTypes) desired[type] = extractor_.recipeId(type);
    return desired;
}

ContentExtraction::ExtractionSummary ContentExtraction::processExtractionWork(
    const std::vector<ExtractionWork>& work,
    const std::map<std::string, const domain::ProjectConfig*>& projects,
    const std::map<domain::FileType, std::string>& desired, const ProgressListener& progress) const {
    ExtractionSummary summary;
    const std::string total = std::to_string(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
        const ExtractionWork& item = work[i];
        const std::string virtualPath = domain::VirtualPath(item.project, item.path).toString();
        // The position is one-based, so the second of seven items starts with "[2/7] ". Both
        // progress lines of an item share this prefix, which lets a listener pair them.
        const std::string prefix = "[" + std::to_string(i + 1) + "/" + total + "] " + virtualPath + " - ";
        if (progress) progress(ProgressEvent(prefix + "Extracting"));
        // A project that is in the index but not in the configuration is passed on as nullptr, so
        // it fails this one document inside the item's try block instead of stopping the loop.
        const auto project = projects.find(item.project);
        const ExtractionOutcome outcome =
            processExtractionWorkItem(item, project == projects.end() ? nullptr : project->second,
                                      desired.at(item.fileType), virtualPath);
        switch (outcome.disposition) {
            case ExtractionDisposition::EXTRACTED: ++summary.extractedDocumentCount; break;
            case ExtractionDisposition::FAILED: ++summary.failedDocumentCount; break;
            case ExtractionDisposition::SKIPPED: ++summary.skippedDocumentCount; break;
        }
        if (progress) progress(ProgressEvent(prefix + outcome.progressStatus));
    }
    return summary;
}

ContentExtraction::ExtractionOutcome ContentExtraction::processExtractionWorkItem(
    const ExtractionWork& item, const domain::ProjectConfig* project,
    const std::string& desiredRecipe, const std::string& virtualPath) const {
    ContentExtractor::Extraction extraction;
    std::string body;
    // Everything that depends on the document itself happens in this block. ItemFailure and
    // exceptions from the extractor meet in one handler, so they are logged, recorded and reported
    // alike.
    try {
        if (project == nullptr) throw ItemFailure("Project is not configured.");
        const std::optional<fs::path> source = sourceUnderRoot(project->root(), item.path);
        std::error_code error;
        // The error_code overload returns false on a filesystem error instead of throwing, so an
        // unreadable location gets the same short message as a missing file or a path outside the
        // root.
        if (!source || !fs::is_regular_file(*source, error)) throw ItemFailure("Source file is missing.");
        extraction = extractor_.extract(*source, item.fileType);
        // Only the stripped text is kept: it decides whether the result counts as empty, and it is
        // what gets hashed and published.
        body = support::strip(extraction.body);
        if (body.empty()) throw ItemFailure("Extraction produced no searchable text.");
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        const std::string message = errorMessageOrFallback(failure);
        logger().warn(failure, "Content extraction failed for {} ({}): {}", virtualPath,
                      support::toLowerRoot(domain::name(item.fileType)), message);
        // Called from within the handler, so an exception thrown here is not caught again; it
        // leaves the loop and the remaining documents stay unprocessed.
        workspaceIndex_.failExtraction(item.documentId);
        return {ExtractionDisposition::FAILED, "Failed: " + message};
    }
    // The extraction carries the hash of the file it read, and the item the hash recorded in the
    // index. If they differ, the text belongs to other content than the index knows. Returning
    // without an index call leaves the document's entry as it was, neither published nor failed.
    if (extraction.sourceHash != item.sourceHash) {
        logger().warn("Content extraction skipped for {}: source file changed.", virtualPath);
        return {ExtractionDisposition::SKIPPED, "Skipped: source changed"};
    }
    // Asks for the recipe again because it may have changed during the conversion. If the run
    // began with recipe A and the extractor now answers B, the text cannot be attributed to A, so
    // it is dropped without touching the index.
    if (extractor_.recipeId(item.fileType) != desiredRecipe) {
        logger().warn("Content extraction skipped for {}: managed artifacts changed.", virtualPath);
        return {ExtractionDisposition::SKIPPED, "Skipped: artifacts changed"};
    }
    // Stands outside the try block on purpose of control flow: an index error here reaches the
    // caller and does not mark a well-converted document as failed. The hash covers exactly the
    // stripped body stored with it.
    workspaceIndex_.publishExtraction(item.documentId, support::Hashing::sha256HexUtf8(body), body);
    return {ExtractionDisposition::EXTRACTED, "Extracted"};
}

}  // namespace vesk::app
