// `vesk system`: the group of single maintenance steps. `scan` rebuilds the
// document index from a full rescan under the workspace write lock and prints
// the scan report; `pull` downloads, refreshes, exports or imports the managed
// artifacts without any lock. One object per run, used by the thread that runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/artifact_provisioner.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/content_extraction.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/app/system/index_cleanup.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/common/project_scope_mixin.hpp"

namespace vesk::cli {

class SystemCommand final : public SubcommandRequiredCommand {
public:
    using Before = std::function<void(app::Invocation&)>;
    using Action = std::function<std::shared_ptr<const app::Renderable>(const app::WriteLock::Token&, app::Invocation&)>;

    // The write lock and the workspace come from the container; without them
    // the locked subcommands refuse to run.
    SystemCommand(const app::ProjectScanning& projectScanning, app::WriteLock* writeLock,
                  const app::ActiveWorkspace* workspace, app::ArtifactProvisioner* artifacts = nullptr,
                  const app::EmbeddingGeneration* embeddingGeneration = nullptr,
                  const app::ContentExtraction* contentExtraction = nullptr,
                  const app::IndexCleanup* indexCleanup = nullptr);

    void declare(CommandSpec& spec) override;

    int scan();
    // Pulls missing artifacts (progress shown, report dropped), then extracts
    // every pending rich or media document under the write lock.
    int extract();
    // Removes orphaned index contents under the write lock; the processing
    // cache is left alone.
    int clean();
    // Pulls missing artifacts (progress shown, report dropped), then embeds
    // the scoped projects (all when none is named) under the write lock.
    int embed(const ProjectScopeMixin& projectScope);
    int pull(bool refresh, const std::optional<std::filesystem::path>& exportArchive,
             const std::optional<std::filesystem::path>& importArchive);
    // Counted events go to the progress line; a message-only event ends it
    // and is printed on its own line, indented by two blanks.
    static app::ArtifactProvisioner::ProgressListener pullProgress(app::Invocation& invocation);

    // Runs `before` outside the lock, then `action` under the workspace write
    // lock owned by the invoked subcommand's name, and emits its result as
    // text before the lock is released (on every path).
    int locked(const Before& before, const Action& action);
    int locked(const Action& action);

private:
    const app::ProjectScanning& projectScanning_;
    app::WriteLock* writeLock_;
    const app::ActiveWorkspace* workspace_;
    app::ArtifactProvisioner* artifacts_;
    const app::EmbeddingGeneration* embeddingGeneration_;
    const app::ContentExtraction* contentExtraction_;
    const app::IndexCleanup* indexCleanup_;
    ProjectScopeMixin embedScope_;
    bool pullRefresh_ = false;
    std::optional<std::string> pullExport_;
    std::optional<std::string> pullImport_;
};

}  // namespace vesk::cli
