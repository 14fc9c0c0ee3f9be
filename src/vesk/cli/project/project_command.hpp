// `vesk project` add, update, rename and remove: under the workspace write lock,
// load, change, validate and save the configuration, then scan all projects
// incrementally so the index follows at once (the saved change stays even when
// the scan fails). `list`, `show` and `files` only read, without the lock.
// One object per run, used by the thread that runs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/document_reader.hpp"
#include "vesk/app/ports/index_statistics.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/project/project_listing.hpp"
#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::cli {

class ProjectCommand final : public SubcommandRequiredCommand {
public:
    // The editable working copy of a configuration, made once per edit.
    struct ConfigEdit {
        int version;
        std::vector<domain::ProjectConfig> projects;
        std::vector<domain::ContextConfig> context;
    };
    using Edit = std::function<void(ConfigEdit&)>;
    using ProjectList = cli::ProjectList;
    using ProjectFiles = cli::ProjectFiles;

    ProjectCommand(const app::ConfigStore& configStore, app::DocumentReader& documentReader,
                   app::IndexStatistics& indexStatistics, app::WriteLock& writeLock,
                   const app::ProjectScanning& projectScanning, const app::ActiveWorkspace& workspace);

    void declare(CommandSpec& spec) override;

    int add(const std::string& root, const std::optional<domain::ProjectName>& name,
            const std::vector<std::string>& include, const std::vector<std::string>& exclude, bool noIgnoreFiles,
            bool noDefaultSearch);
    int update(const std::vector<domain::ProjectName>& names, bool defaultSearch);
    int rename(const domain::ProjectName& oldName, const domain::ProjectName& newName);
    int remove(const domain::ProjectName& name);
    int list(bool defaultSearchOnly);
    int show(const domain::ProjectName& name);
    int files(const std::string& path);

    // The documents `project files` selects for a project name, a virtual path
    // or a filesystem path below a configured root.
    std::vector<app::DocumentRead> projectFiles(const domain::VeskConfig& config, const std::string& input) const;
    std::vector<app::DocumentRead> projectFiles(const domain::ProjectConfig& project, const std::string& prefix) const;
    // "" stays ""; anything else must be a valid document path (INVALID_REQUEST).
    static std::string documentPrefix(const std::string& text);

    // The configuration edit shared by the four subcommands; `nextStep` is the
    // report's last line when present.
    int mutate(app::Invocation& invocation, const std::string& subcommand, const std::string& successLine,
               const std::optional<std::string>& nextStep, const Edit& edit);

    // The absolute, normalised folder a root text names; INVALID_REQUEST when
    // it is blank, no valid path, or no readable folder.
    static std::filesystem::path projectRoot(const std::string& root);
    // The canonical form of a folder's own name ("" for a file-system root).
    static domain::ProjectName projectName(const std::optional<std::filesystem::path>& folderName);
    static domain::ProjectConfig projectConfig(const domain::ProjectName& name, const std::filesystem::path& root,
                                               const std::vector<std::string>& include,
                                               const std::vector<std::string>& exclude, bool defaultSearch,
                                               bool ignoreFiles);
    // The first project of that name, or NOT_FOUND "Project not found: <name>".
    static const domain::ProjectConfig& requireProject(const std::vector<domain::ProjectConfig>& projects,
                                                       const domain::ProjectName& name);
    static app::AppException invalid(const std::string& message, std::exception_ptr cause = nullptr);
    static std::string join(const std::vector<domain::ProjectName>& names);
    // The parser's converter for every parameter that names a project.
    static domain::ProjectName convertProjectName(const std::string& text);

private:
    const app::ConfigStore& configStore_;
    app::DocumentReader& documentReader_;
    app::IndexStatistics& indexStatistics_;
    app::WriteLock& writeLock_;
    const app::ProjectScanning& projectScanning_;
    const app::ActiveWorkspace& workspace_;

    // Values the parser fills, one set per subcommand.
    std::string addRoot_;
    std::optional<domain::ProjectName> addName_;
    std::vector<std::string> addInclude_;
    std::vector<std::string> addExclude_;
    bool addNoIgnoreFiles_ = false;
    bool addNoDefaultSearch_ = false;
    std::vector<domain::ProjectName> updateNames_;
    bool updateDefaultSearch_ = false;
    std::optional<domain::ProjectName> renameOld_;
    std::optional<domain::ProjectName> renameNew_;
    std::optional<domain::ProjectName> removeName_;
    bool listDefaultSearch_ = false;
    std::optional<domain::ProjectName> showName_;
    std::string filesPath_;
};

}  // namespace vesk::cli
