/*
 * Declares five maintenance subcommands and routes each to a method of the same object. Four of
 * them go through locked(), which supplies the invocation, the workspace lock and the output, so
 * they provide only the work itself and, where needed, a step to run before the lock. pull()
 * stands apart: it checks its option combinations and emits its own report. Option values are
 * parsed into members that the subcommand callbacks read later.
 */
#include "vesk/cli/system/system_command.hpp"

#include "vesk/app/system/operation_report.hpp"
#include "vesk/cli/common/write_lock_guard.hpp"
#include "vesk/cli/vesk_command.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {

// Several collaborators may be null, so the command tree can be built without them; each
// subcommand checks the pointers it needs when it runs, and scan relies on the check in locked().
SystemCommand::SystemCommand(const app::ProjectScanning& projectScanning, app::WriteLock* writeLock,
                             const app::ActiveWorkspace* workspace, app::ArtifactProvisioner* artifacts,
                             const app::EmbeddingGeneration* embeddingGeneration,
                             const app::ContentExtraction* contentExtraction, const app::IndexCleanup* indexCleanup)
    : projectScanning_(projectScanning),
      writeLock_(writeLock),
      workspace_(workspace),
      artifacts_(artifacts),
      embeddingGeneration_(embeddingGeneration),
      contentExtraction_(contentExtraction),
      indexCleanup_(indexCleanup) {}

// The callbacks capture this and the options are bound to members, so this object must stay alive
// and in place for as long as the spec can be parsed or executed.
void SystemCommand::declare(CommandSpec& spec) {
    spec.description({"Run diagnostics and maintenance; prefer sync for routine use."});
    auto scan = std::make_unique<CommandSpec>("scan");
    scan->description(
        {"Fully rescan every included file and rebuild the index.", "Always rereads files and commits in batches."});
    scan->execute([this] { return this->scan(); });
    spec.addSubcommand(std::move(scan));

    auto pull = std::make_unique<CommandSpec>("pull");
    pull->description({"Download missing artifacts, or export/import packages."});
    // The conflicts named in these help texts are not declared to the parser here; pull() enforces
    // them once all three values are known.
    pull->addOption(OptionSpec::flag({"--refresh"},
                                     {"Reverify and redownload packages; conflicts with --export/--import."},
                                     pullRefresh_));
    pull->addOption(OptionSpec::value({"--export"}, "<arc.zip>",
                                      {"Export all platform and shared packages; conflicts with --refresh/--import."},
                                      pullExport_));
    pull->addOption(OptionSpec::value(
        {"--import"}, "<arc.zip>",
        {"Import current-platform and shared packages offline; conflicts with --refresh/--export."}, pullImport_));
    pull->execute([this] {
        // An absent option stays absent instead of becoming an empty path, because pull() chooses
        // its mode by whether a path is present.
        auto asPath = [](const std::optional<std::string>& text) -> std::optional<std::filesystem::path> {
            if (!text) return std::nullopt;
            return std::filesystem::path(*text);
        };
        return this->pull(pullRefresh_, asPath(pullExport_), asPath(pullImport_));
    });
    spec.addSubcommand(std::move(pull));

    auto extract = std::make_unique<CommandSpec>("extract");
    extract->description({"Run PDF extraction, Office/EPUB-to-Markdown conversion, OCR, vision extraction, and "
                          "transcription."});
    extract->execute([this] { return this->extract(); });
    spec.addSubcommand(std::move(extract));

    auto embed = std::make_unique<CommandSpec>("embed");
    embed->description({"Generate or refresh embeddings; omit -p to process all projects."});
    // The scope object adds its own options to this leaf, and the same object is read back when
    // the callback runs.
    embedScope_.declare(*embed);
    embed->execute([this] { return this->embed(embedScope_); });
    spec.addSubcommand(std::move(embed));

    auto clean = std::make_unique<CommandSpec>("clean");
    clean->description({"Clean orphaned index records; do not modify the processing cache."});
    clean->execute([this] { return this->clean(); });
    spec.addSubcommand(std::move(clean));
}

int SystemCommand::extract() {
    // These two pointers are tested here because locked() checks only the lock and the workspace,
    // and its first step would already dereference the provisioner.
    if (artifacts_ == nullptr || contentExtraction_ == nullptr) {
        throw support::IllegalState("write commands must run via CommandRunner");
    }
    // The pull is passed as the step before the lock, so a slow download does not keep other
    // writers waiting. The argument false asks for no refresh.
    return locked(
        [this](app::Invocation& invocation) { artifacts_->pull(false, CliCommand::progress(invocation)); },
        [this](const app::WriteLock::Token& token, app::Invocation& invocation) {
            // An action receives only the token and the invocation, so it resolves the workspace
            // itself to get the config and database paths.
            const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
            return std::make_shared<app::OperationReport>(contentExtraction_->extractPending(
                selection.configFile(), selection.dbFile(), token, CliCommand::progress(invocation)));
        });
}

// Needs neither artifacts nor the config file, so it has no step before the lock and reports no
// progress.
int SystemCommand::clean() {
    if (indexCleanup_ == nullptr) throw support::IllegalState("write commands must run via CommandRunner");
    return locked([this](const app::WriteLock::Token& token, app::Invocation&) {
        const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
        return std::make_shared<app::OperationReport>(indexCleanup_->removeOrphans(selection.dbFile(), token));
    });
}

int SystemCommand::embed(const ProjectScopeMixin& projectScope) {
    if (artifacts_ == nullptr || embeddingGeneration_ == nullptr) {
        throw support::IllegalState("write commands must run via CommandRunner");
    }
    // Read once before the lock. The action captures this local by reference, which is valid
    // because locked() runs the action before it returns.
    const std::vector<std::string> projects = projectScope.projects();
    return locked(
        [this](app::Invocation& invocation) { artifacts_->pull(false, CliCommand::progress(invocation)); },
        [this, &projects](const app::WriteLock::Token& token, app::Invocation& invocation) {
            const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
            return std::make_shared<app::OperationReport>(embeddingGeneration_->generate(
                selection.configFile(), selection.dbFile(), projects, token, CliCommand::progress(invocation)));
        });
}

// Picks one of three modes: export, import, or a plain pull when neither archive is given. Usage
// errors are raised first, so a bad combination is reported even if no provisioner is present.
// With all three options given, the export/import message wins because that pair is tested first.
int SystemCommand::pull(bool refresh, const std::optional<std::filesystem::path>& exportArchive,
                        const std::optional<std::filesystem::path>& importArchive) {
    CommandSpec& leaf = leafSpec();
    if (exportArchive && importArchive) {
        throw ParameterException("`--export` and `--import` are mutually exclusive.", &leaf);
    }
    if (refresh && exportArchive) throw ParameterException("`--refresh` cannot be used with `--export`.", &leaf);
    if (refresh && importArchive) throw ParameterException("`--refresh` cannot be used with `--import`.", &leaf);
    if (artifacts_ == nullptr) throw support::IllegalState("system pull must run via CommandRunner");
    app::Invocation& invocation = VeskCommand::invocation(&leaf);
    const app::ArtifactProvisioner::ProgressListener listener = pullProgress(invocation);
    if (exportArchive) {
        invocation.emit(std::make_shared<app::ArtifactProvisioner::ArchiveReport>(
                            artifacts_->exportArchive(*exportArchive, listener)),
                        app::OutputFormat::text);
    } else if (importArchive) {
        invocation.emit(std::make_shared<app::ArtifactProvisioner::ArchiveReport>(
                            artifacts_->importArchive(*importArchive, listener)),
                        app::OutputFormat::text);
    } else {
        // Only this mode uses the refresh flag; the checks above guarantee it is false whenever an
        // archive is given.
        invocation.emit(std::make_shared<app::ArtifactProvisioner::PullReport>(artifacts_->pull(refresh, listener)),
                        app::OutputFormat::text);
    }
    return 0;
}

// The returned listener keeps a reference to the invocation, so it must not be called after that
// invocation is gone.
app::ArtifactProvisioner::ProgressListener SystemCommand::pullProgress(app::Invocation& invocation) {
    return [&invocation](const app::ProgressEvent& event) {
        if (event.completed) {
            invocation.progress(event);
            return;
        }
        invocation.finishProgress();
        invocation.err().line("  " + event.message);
        // Flushed at once so the message shows while the operation is still running.
        invocation.err().flush();
    };
}

// No artifacts are needed for a scan, so it uses the overload without a preliminary step.
int SystemCommand::scan() {
    return locked([this](const app::WriteLock::Token& token, app::Invocation& invocation) {
        const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
        return std::make_shared<app::OperationReport>(projectScanning_.scanAll(
            selection.configFile(), selection.dbFile(), token, CliCommand::progress(invocation)));
    });
}

int SystemCommand::locked(const Action& action) {
    // A do-nothing lambda is passed because the other overload calls its first argument
    // unconditionally; an empty std::function would throw std::bad_function_call there.
    return locked([](app::Invocation&) {}, action);
}

// The common frame of the locked subcommands. The preliminary step runs before the workspace is
// resolved, so a missing workspace is reported only after that step has finished. An exception
// from either callback passes through to the caller, and no report is emitted.
int SystemCommand::locked(const Before& before, const Action& action) {
    if (writeLock_ == nullptr || workspace_ == nullptr) {
        throw support::IllegalState("write commands must run via CommandRunner");
    }
    CommandSpec& leaf = leafSpec();
    app::Invocation& invocation = VeskCommand::invocation(&leaf);
    before(invocation);
    const app::WorkspaceSelection selection = workspace_->requireSelectedWorkspace();
    // Must stay in scope until after the emit below, since the action works with the token taken
    // from this guard.
    const WriteLockGuard lock(writeLock_->acquire(selection.lockFile(), leaf.qualifiedName()));
    invocation.emit(action(lock.token(), invocation), app::OutputFormat::text);
    return 0;
}

}  // namespace vesk::cli
