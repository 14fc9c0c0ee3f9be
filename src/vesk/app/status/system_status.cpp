/*
 * Collects the state of one workspace and presents it as a text report or JSON. A status call
 * loads the configuration, inspects the artifacts, probes the index database and attaches the
 * counts found to one view per configured project, gathering warnings on the way. The outcome is a
 * snapshot with its own values, and rendering works from those alone. Whether the index status
 * equals the ready constant steers much of the rest: without it projects carry no counts, and the
 * report says unknown instead of zero.
 */
#include "vesk/app/status/system_status.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/common/display_format.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/host_file_system.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

// Compared by content with the status text, so the value produced by inspectIndexHealth and the
// tests in status and render must keep sharing this constant.
constexpr const char* kReady = "ready";

// The error_code overload does not throw. A missing path, or one that cannot be examined, counts
// as not being a regular file.
bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

void heading(TextWriter& out, const std::string& title) {
    out.line(title);
    out.line(std::string(title.size(), '-'));
}

// The indent is part of the padded label, so the values start after 20 characters at either indent
// and line up with the hand-spaced labels in render.
void statisticsLines(TextWriter& out, const std::string& indent, const ProjectStats& s) {
    out.line(fmt::format("{:<20}{} total, {} ready, {} pending, {} failed", indent + "Documents:", s.documents, s.ready,
                         s.pending, s.failed));
    out.line(fmt::format("{:<20}{} lexical, {} chunks, {} embeddings, {} vectors", indent + "Index:", s.lexical,
                         s.chunks, s.embeddings, s.vectors));
}

std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
    return text + "]";
}

}  // namespace

SystemStatus::StatusResult::StatusResult(std::string workspace, std::string source, std::string configFile,
                                         bool configExists, std::string databaseFile, bool databaseExists,
                                         std::int64_t databaseSize, std::string logFile, std::string lockFile,
                                         std::vector<ProjectView> projects,
                                         std::vector<ArtifactProvisioner::ArtifactState> artifacts,
                                         std::string indexStatus, std::vector<std::string> warnings)
    : workspace_(std::move(workspace)),
      source_(std::move(source)),
      configFile_(std::move(configFile)),
      configExists_(configExists),
      databaseFile_(std::move(databaseFile)),
      databaseExists_(databaseExists),
      databaseSize_(databaseSize),
      logFile_(std::move(logFile)),
      lockFile_(std::move(lockFile)),
      projects_(std::move(projects)),
      artifacts_(std::move(artifacts)),
      indexStatus_(std::move(indexStatus)),
      warnings_(std::move(warnings)) {}

void SystemStatus::StatusResult::render(OutputFormat format, TextWriter& out) const {
    // Any other format is refused before the first line goes out, so the caller never gets half a
    // report.
    if (format != OutputFormat::text) throw support::InvalidArgument(kTextOnlyMessage);
    out.line("Vesk Status");
    out.line("===========");
    out.line("");

    heading(out, "Workspace");
    out.line("  Name:             " + workspace_);
    out.line("  Source:           " + source_);
    out.line("  Config:           " + configFile_ + (configExists_ ? "" : " (missing)"));
    out.line("  Index DB:         " + databaseFile_);
    out.line("  Log:              " + logFile_);
    out.line("  Lock:             " + lockFile_);
    out.line("");

    heading(out, "Index");
    out.line("  Status:           " + indexStatus_);
    out.line("  Database:         " + databaseFile_ + (databaseExists_ ? "" : " (missing)"));
    // If the file exists but its size could not be read, this shows a size of 0, and the warnings
    // list tells why.
    if (databaseExists_) out.line("  Size:             " + DisplayFormat::bytes(databaseSize_));
    out.line(std::string("  Compatible:       ") + (indexStatus_ == kReady ? "yes" : "no"));
    out.line("");

    bool statsKnown = false;
    // Computed before the section begins because the tips at the end use the totals as well. The
    // call also sets statsKnown.
    const ProjectStats totals = calculateProjectTotals(projects_, statsKnown);
    heading(out, "Projects");
    if (projects_.empty()) {
        out.line("  No projects configured");
    } else {
        out.line("  Configured:       " + std::to_string(projects_.size()));
        // The summed line appears only if every project has counts, since a partial sum would pass
        // for the whole workspace.
        if (statsKnown) statisticsLines(out, "  ", totals);
        for (const ProjectView& view : projects_) {
            out.line("");
            out.line(fmt::format("  {:<20} {}", view.name(), "vesk://" + view.name() + "/"));
            out.line("    Root:           " + view.root());
            out.line(std::string("    Default search scope: ") + (view.defaultSearch() ? "yes" : "no"));
            // Absent counts mean the index could not be consulted, which is different from a
            // project with zero documents. The remaining lines need the counts, so the project
            // ends here.
            if (!view.stats()) {
                out.line("    Stats:          unknown (index database unavailable)");
                continue;
            }
            statisticsLines(out, "    ", *view.stats());
            if (!support::isBlank(view.stats()->updatedAt)) {
                out.line("    Last updated:   " + *view.stats()->updatedAt);
            }
        }
    }
    out.line("");

    heading(out, "Managed Artifacts");
    std::size_t width = 18;
    // The extra 2 is for the colon and at least one space. An id of 20 characters widens the
    // column to 22, and shorter ids keep the 18 that lines up with the other sections.
    for (const auto& artifact : artifacts_) width = std::max(width, artifact.id.size() + 2);
    for (const auto& artifact : artifacts_) {
        // The inner braces take their value from the second argument, so width pads the id and the
        // next two arguments fill the fields after it.
        out.line(fmt::format("  {:<{}}{} ({})", artifact.id + ":", width, artifact.available ? "installed" : "missing",
                             artifact.version));
        // The path goes under the status column, indented by the same 2 + width characters. Only
        // an installed artifact has its size shown.
        out.line("  " + std::string(width, ' ') + artifact.path +
                 (artifact.available ? " [" + DisplayFormat::bytes(artifact.sizeBytes) + "]" : ""));
    }
    if (artifacts_.empty()) out.line("  No managed artifacts for this platform");
    out.line("");

    heading(out, "Health Warnings");
    // With no warnings the report ends here, so tips are printed only next to at least one
    // warning. Both exits flush the writer.
    if (warnings_.empty()) {
        out.line("  No health warnings");
        out.flush();
        return;
    }
    for (const std::string& warning : warnings_) out.line("  ! " + warning);
    out.line("");
    heading(out, "Tips");
    const bool anyMissing = std::any_of(artifacts_.begin(), artifacts_.end(),
                                        [](const auto& artifact) { return !artifact.available; });
    if (projects_.empty()) out.line("  * Add a project:        vesk project add <root>");
    if (indexStatus_ != kReady) out.line("  * Refresh the index:    vesk sync");
    // If some project has no counts, the totals were never summed, so this tip and the next rest
    // on real numbers only when the counts are known.
    if (totals.pending >= 1) out.line("  * Process pending docs: vesk sync");
    if (totals.embeddings < totals.chunks) out.line("  * Generate embeddings: vesk system embed");
    if (anyMissing) out.line("  * Install artifacts:    vesk system pull");
    out.flush();
}

// The two existence flags and the size are written every time, with size 0 for a missing database.
// Empty project and artifact lists are left out entirely, so a reader must take a missing key as
// an empty list.
void SystemStatus::StatusResult::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.fieldIfPresent("workspace", std::string_view(workspace_));
    json.fieldIfPresent("source", std::string_view(source_));
    json.fieldIfPresent("configFile", std::string_view(configFile_));
    json.field("configExists", configExists_);
    json.fieldIfPresent("databaseFile", std::string_view(databaseFile_));
    json.field("databaseExists", databaseExists_);
    json.field("databaseSize", databaseSize_);
    json.fieldIfPresent("logFile", std::string_view(logFile_));
    json.fieldIfPresent("lockFile", std::string_view(lockFile_));
    if (!projects_.empty()) {
        json.key("projects").beginArray();
        for (const ProjectView& view : projects_) view.writeJson(json);
        json.endArray();
    }
    if (!artifacts_.empty()) {
        json.key("artifacts").beginArray();
        for (const auto& artifact : artifacts_) artifact.writeJson(json);
        json.endArray();
    }
    json.fieldIfPresent("indexStatus", std::string_view(indexStatus_));
    json.fieldIfPresent("warnings", warnings_);
    json.endObject();
}

std::string SystemStatus::StatusResult::toString() const {
    std::string projects = "[";
    for (std::size_t i = 0; i < projects_.size(); ++i) projects += (i > 0 ? ", " : "") + projects_[i].toString();
    std::string artifacts = "[";
    for (std::size_t i = 0; i < artifacts_.size(); ++i) artifacts += (i > 0 ? ", " : "") + artifacts_[i].toString();
    // Both lists were opened above without a closing bracket, which the literals here supply.
    return "StatusResult[workspace=" + workspace_ + ", source=" + source_ + ", configFile=" + configFile_ +
           ", configExists=" + (configExists_ ? "true" : "false") + ", databaseFile=" + databaseFile_ +
           ", databaseExists=" + (databaseExists_ ? "true" : "false") +
           ", databaseSize=" + std::to_string(databaseSize_) + ", logFile=" + logFile_ + ", lockFile=" + lockFile_ +
           ", projects=" + projects + "], artifacts=" + artifacts + "], indexStatus=" + indexStatus_ +
           ", warnings=" + listText(warnings_) + "]";
}

SystemStatus::SystemStatus(const ConfigStore& configStore, ArtifactProvisioner& artifacts,
                           IndexStatistics& workspaceIndex)
    : configStore_(configStore), artifacts_(artifacts), workspaceIndex_(workspaceIndex) {}

// Nothing here catches an exception from loading the configuration or inspecting the artifacts, so
// in that case the caller gets no result. Problems with the index itself become warnings if
// inspectIndexHealth recognizes them.
SystemStatus::StatusResult SystemStatus::status(const std::string& workspace, const std::string& source,
                                                const fs::path& configFile, const fs::path& databaseFile,
                                                const fs::path& logFile, const fs::path& lockFile) const {
    const domain::VeskConfig config = configStore_.load(configFile);
    std::vector<ArtifactProvisioner::ArtifactState> artifacts = artifacts_.inspect();
    std::vector<std::string> names;
    // The counts are requested under these names and looked up by the same name string below, so
    // both places must use the same form.
    for (const domain::ProjectConfig& project : config.projects()) names.push_back(project.name().value());
    IndexInspection inspection = inspectIndexHealth(databaseFile, names);

    std::vector<std::string> warnings = inspection.warnings;
    const bool ready = inspection.indexStatus == kReady;
    std::vector<ProjectView> views;
    for (const domain::ProjectConfig& project : config.projects()) {
        std::optional<ProjectStats> stats;
        if (ready) {
            const auto found = inspection.projectStats.find(project.name().value());
            // With a ready index, a project it has no entry for gets the empty counts. With an
            // index that is not ready the value stays absent, which later shows as unknown.
            stats = found == inspection.projectStats.end() ? ProjectStats::empty() : found->second;
        }
        views.push_back(ProjectView::from(project, std::move(stats)));
    }
    // Needs the finished views, which are moved into the result only at the end. Warnings keep the
    // order index, projects, artifacts, database size.
    for (std::string& warning : projectHealthWarnings(views, ready)) warnings.push_back(std::move(warning));
    const auto missing = std::count_if(artifacts.begin(), artifacts.end(),
                                       [](const auto& artifact) { return !artifact.available; });
    if (missing >= 1) {
        // One warning covers all missing artifacts together, with their number.
        warnings.push_back(std::to_string(missing) + " managed artifact(s) are missing. Run `vesk system pull`.");
    }

    const bool configExists = isRegularFile(configFile);
    const bool databaseExists = isRegularFile(databaseFile);
    std::int64_t databaseSize = 0;
    if (databaseExists) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(databaseFile, error);
        // On failure file_size returns the largest unsigned value, which must not reach the
        // result. The size stays 0 and the reason becomes a warning.
        if (error) {
            warnings.push_back("Could not read index database size: " + error.message());
        } else {
            databaseSize = static_cast<std::int64_t>(size);
        }
    }
    using support::PathSupport::toPortableString;
    return StatusResult(workspace, source, toPortableString(configFile), configExists, toPortableString(databaseFile),
                        databaseExists, databaseSize, toPortableString(logFile), toPortableString(lockFile),
                        std::move(views), std::move(artifacts), inspection.indexStatus, std::move(warnings));
}

SystemStatus::IndexInspection SystemStatus::inspectIndexHealth(const fs::path& databaseFile,
                                                              const std::vector<std::string>& projects) const {
    // The checks run from cheap to costly, and the first that fails decides the status. Each
    // return lists the status, the counts by project and the warnings, in that order.
    if (!isRegularFile(databaseFile)) return {"missing", {}, {"Index database is missing. Run `vesk sync`."}};
    if (!support::HostFileSystem::isReadable(databaseFile)) {
        return {"unreadable",
                {},
                {"Index database is not readable. Check its filesystem permissions, then run `vesk sync`."}};
    }
    try {
        // Success here is the only way to the ready status. An AppException means the index could
        // not be used and becomes a warning, while other exceptions pass on to the caller.
        return {kReady, workspaceIndex_.projectStats(databaseFile, projects), {}};
    } catch (const AppException& failure) {
        std::string warning = failure.error().message;
        // The advice is joined to the message with a space, so each problem stays a single warning
        // line.
        if (!support::isBlank(failure.error().remediation)) warning += " " + *failure.error().remediation;
        return {"incompatible", {}, {warning}};
    }
}

std::vector<std::string> SystemStatus::projectHealthWarnings(const std::vector<ProjectView>& projects,
                                                             bool indexReady) {
    // Tested before the index state, so a workspace without projects is told so even when its
    // database is missing too.
    if (projects.empty()) return {"No projects are configured. Run `vesk project add <root>`."};
    // The inspection has already given its own warning in this case. The views hold no counts, so
    // going on would also report every project as having no documents.
    if (!indexReady) return {};
    std::vector<std::string> warnings;
    std::int64_t documents = 0;
    for (const ProjectView& view : projects) documents += view.stats() ? view.stats()->documents : 0;
    // The sum runs over all projects, so one with 12 documents silences this warning for another
    // with none.
    if (documents == 0) warnings.emplace_back("No indexed documents were found. Run `vesk sync`.");
    for (const ProjectView& view : projects) {
        for (std::string& warning : indexGapWarnings(view.name(), view.stats().value_or(ProjectStats{}))) {
            warnings.push_back(std::move(warning));
        }
    }
    return warnings;
}

// Follows documents through the stages of indexing: ready, lexical rows, chunks, embeddings,
// vectors. A stage is compared with the one it depends on, and several warnings can come from one
// project. With 5 ready, 5 lexical, 40 chunks, 30 embeddings and 30 vectors, only the missing
// embeddings are reported.
std::vector<std::string> SystemStatus::indexGapWarnings(const std::string& project,
                                                        const ProjectStats& s) {
    const std::string prefix = "Project `" + project + "` ";
    std::vector<std::string> warnings;
    if (s.pending >= 1) {
        warnings.push_back(prefix + "has " + std::to_string(s.pending) + " pending extraction document(s). Run `vesk sync`.");
    }
    if (s.failed >= 1) {
        warnings.push_back(prefix + "has " + std::to_string(s.failed) +
                           " failed extraction document(s). Inspect the log, resolve the issue, then run `vesk sync`.");
    }
    // Only a shortage counts. More lexical rows than ready documents give no warning.
    if (s.lexical < s.ready) warnings.push_back(prefix + "has ready documents missing lexical index rows. Run `vesk sync`.");
    // Blank bodies are never chunked: a project of only those lacks nothing.
    if (s.ready >= 1 && s.chunks == 0 && !s.blankOnly) warnings.push_back(prefix + "has ready documents but no chunks. Run `vesk sync`.");
    // With no chunks at all this compares 0 with 0 and stays silent, which is why the check above
    // for missing chunks is separate.
    if (s.embeddings < s.chunks) warnings.push_back(prefix + "has chunks missing embeddings. Run `vesk system embed`.");
    // Unlike the checks before it, this one reports a difference in either direction, so surplus
    // vectors are noticed too.
    if (s.embeddings != s.vectors) {
        warnings.push_back(prefix + "has embedding/vector count mismatch. Run `vesk system embed`.");
    }
    return warnings;
}

ProjectStats SystemStatus::calculateProjectTotals(const std::vector<ProjectView>& projects,
                                                  bool& known) {
    // True for an empty list, since no project lacks counts then. The caller's earlier value of
    // known is overwritten in every case.
    known = std::all_of(projects.begin(), projects.end(), [](const ProjectView& view) { return view.stats().has_value(); });
    ProjectStats totals;
    if (!known) return totals;
    for (const ProjectView& view : projects) {
        // The dereference relies on the early return above, which leaves only lists where each
        // view has counts.
        const ProjectStats& s = *view.stats();
        // Only the counters are added up. The blankOnly flag and the update time describe a single
        // project and are not carried into the totals.
        totals.documents += s.documents;
        totals.ready += s.ready;
        totals.pending += s.pending;
        totals.failed += s.failed;
        totals.lexical += s.lexical;
        totals.chunks += s.chunks;
        totals.embeddings += s.embeddings;
        totals.vectors += s.vectors;
    }
    return totals;
}

}  // namespace vesk::app
