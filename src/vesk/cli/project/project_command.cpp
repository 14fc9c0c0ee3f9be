/*
 * Implements the `vesk project` subcommands. declare() ties each parameter to a field of the
 * command object, and the execute callbacks hand those fields to the matching handler. The four
 * editing handlers check their input, describe the change as a callback and pass it to mutate(),
 * which fixes the order of lock, load, edit, save, scan and report. The reading handlers load the
 * configuration, pick projects or documents from it and emit a listing. A bad project name raises
 * ConversionException while parsing; the handlers report refused input as an AppException with
 * INVALID_REQUEST or NOT_FOUND.
 */
#include "vesk/cli/project/project_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "vesk/app/system/operation_report.hpp"
#include "vesk/cli/common/write_lock_guard.hpp"
#include "vesk/domain/document/document_path.hpp"
#include "vesk/domain/document/virtual_path.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;

// Shared help line of add, update, rename and remove, the subcommands that go through mutate().
constexpr const char* kWritesThenScans =
    "Writes config, then incrementally scans projects; the change remains if scanning fails.";
// Goes to the error stream between saving and scanning, so it appears whether or not the scan
// succeeds.
constexpr const char* kSavedNote = "Project configuration was saved; the YAML change is preserved.";
// Takes the place of the original hint when an AppException is raised after the save.
constexpr const char* kScanFailureHint = "Project configuration was saved. Fix the reported problem, then run `vesk sync`.";
constexpr const char* kAddNextStep = "Next: run `vesk sync` to complete indexing for hybrid search.";

// Fills a spec for one positional parameter. The arity pair bounds how many values it takes: 1, 1
// makes it mandatory and single, while update passes -1 as the maximum for its list of names.
PositionalSpec positional(std::string label, std::vector<std::string> description, int minArity, int maxArity,
                          std::function<void(const std::string&)> setter) {
    PositionalSpec spec;
    spec.paramLabel = std::move(label);
    spec.description = std::move(description);
    spec.minArity = minArity;
    spec.maxArity = maxArity;
    spec.setValue = std::move(setter);
    return spec;
}

// Adds up one counter over all projects; the pointer to member picks which one, so ready, pending
// and failed share this loop. Projects with 3 and 4 ready documents give 7, and an empty map gives
// 0.
std::int32_t total(const std::map<std::string, app::StatusCounts>& stats, std::int64_t app::StatusCounts::*field) {
    std::int64_t sum = 0;
    for (const auto& [name, entry] : stats) sum += entry.*field;
    // The sum is kept in 64 bits so that this test can see a value outside the narrower range. A
    // total of 2147483648 is one too many and throws, where the bare cast below would yield a
    // wrong count.
    if (sum > std::numeric_limits<std::int32_t>::max() || sum < std::numeric_limits<std::int32_t>::min()) {
        throw support::IllegalState("document total does not fit a 32-bit count: " + std::to_string(sum));
    }
    return static_cast<std::int32_t>(sum);
}

}  // namespace

// Only references are stored, so every collaborator passed in must outlive the command object.
ProjectCommand::ProjectCommand(const app::ConfigStore& configStore, app::DocumentReader& documentReader,
                               app::IndexStatistics& indexStatistics, app::WriteLock& writeLock,
                               const app::ProjectScanning& projectScanning,
                               const app::ActiveWorkspace& workspace)
    : configStore_(configStore),
      documentReader_(documentReader),
      indexStatistics_(indexStatistics),
      writeLock_(writeLock),
      projectScanning_(projectScanning),
      workspace_(workspace) {}

// Turns the domain's refusal into the exception type used for parameter conversion and keeps its
// message. projectName() applies the same domain check to a folder name, but reports
// INVALID_REQUEST because that name was not typed as a parameter.
domain::ProjectName ProjectCommand::convertProjectName(const std::string& text) {
    try {
        return domain::ProjectName(text);
    } catch (const support::InvalidArgument& failure) {
        throw ConversionException(failure.what());
    }
}

// The setters and execute callbacks registered here hold `this` or references to its fields, so
// the command object must stay alive and in place for as long as the spec is used.
void ProjectCommand::declare(CommandSpec& spec) {
    spec.description({"Manage projects."});
    // Makes a setter that converts the text and stores it in `target`. The setter keeps a
    // reference, so `target` has to be a field of the command, not a local of declare().
    const auto name = [](std::optional<domain::ProjectName>& target) {
        return [&target](const std::string& text) { target = convertProjectName(text); };
    };

    auto add = std::make_unique<CommandSpec>("add");
    add->description({"Add a project and index matching files.", kWritesThenScans});
    add->addPositional(positional("<root>", {"Project root directory.", "Relative and ~ paths are accepted."}, 1, 1,
                                  [this](const std::string& text) { addRoot_ = text; }));
    // Without this option addName_ stays empty, which tells add() to derive the name from the
    // folder.
    add->addOption(OptionSpec::value({"--name"}, "<name>", {"Project name; defaults to the root basename."},
                                     name(addName_)));
    OptionSpec include = OptionSpec::list({"--include"}, "<glob>",
                                          {"Files to index; repeatable (default: ${DEFAULT-VALUE}).",
                                           "Globs are root-relative."},
                                          addInclude_);
    // Supplies the value shown in the help text. add() has its own copy of this glob for an empty
    // list, so the two must be changed together.
    include.defaultValue = "**/*";
    add->addOption(std::move(include));
    add->addOption(OptionSpec::list({"--exclude"}, "<glob>", {"Files to skip; repeatable.", "Globs are root-relative."},
                                    addExclude_));
    // This flag and the next are phrased as negatives; add() inverts both before building the
    // project configuration.
    add->addOption(OptionSpec::flag({"--no-ignore-files"},
                                    {"Do not respect ignore files.", "Includes .gitignore-style files."},
                                    addNoIgnoreFiles_));
    add->addOption(OptionSpec::flag({"--no-default-search"},
                                    {"Exclude from the default search scope.", "Projects are included by default."},
                                    addNoDefaultSearch_));
    // `this->` is required: inside declare() the plain name `add` means the local spec pointer,
    // not the method. The same holds for the other subcommands.
    add->execute([this] {
        return this->add(addRoot_, addName_, addInclude_, addExclude_, addNoIgnoreFiles_, addNoDefaultSearch_);
    });
    // Ownership moves to the parent spec, so all options and callbacks must be attached before
    // this call and the local pointer must not be used after it.
    spec.addSubcommand(std::move(add));

    auto list = std::make_unique<CommandSpec>("list");
    list->aliases({"ls"});
    list->description({"List configured project attributes from YAML."});
    list->addOption(OptionSpec::flag({"--default-search"}, {"Only projects in the default search scope."},
                                     listDefaultSearch_));
    list->execute([this] { return this->list(listDefaultSearch_); });
    spec.addSubcommand(std::move(list));

    auto show = std::make_unique<CommandSpec>("show");
    show->description({"Show project root, globs, search scope, and index statistics."});
    show->addPositional(positional("<name>", {"Project name."}, 1, 1, name(showName_)));
    // The dereference depends on the arity of exactly one above: showName_ is empty until the
    // parser has called its setter. rename and remove rely on the same rule.
    show->execute([this] { return this->show(*showName_); });
    spec.addSubcommand(std::move(show));

    auto files = std::make_unique<CommandSpec>("files");
    files->description({"List one project's files by literal path prefix."});
    files->addPositional(positional("<path>", {"Project name or path prefix. Accepts Virtual and filesystem paths."}, 1,
                                    1, [this](const std::string& text) { filesPath_ = text; }));
    files->execute([this] { return this->files(filesPath_); });
    spec.addSubcommand(std::move(files));

    auto update = std::make_unique<CommandSpec>("update");
    update->description({"Update project attributes.", kWritesThenScans});
    // The setter appends instead of assigning, so several names add up in the order given.
    // Repeated names are dropped later, in update().
    update->addPositional(positional("<names>", {"Project names."}, 1, -1, [this](const std::string& text) {
        updateNames_.push_back(convertProjectName(text));
    }));
    OptionSpec defaultSearch = OptionSpec::flag(
        {"--default-search"}, {"Add to the default search scope; use --no-default-search to remove."},
        updateDefaultSearch_);
    // Lets the same option carry false through its --no- form.
    defaultSearch.negatable = true;
    // The field starts as false, which is also a valid request. If the option could be left out, a
    // bare `update <names>` would take the projects out of the default search scope.
    defaultSearch.required = true;
    update->addOption(std::move(defaultSearch));
    update->execute([this] { return this->update(updateNames_, updateDefaultSearch_); });
    spec.addSubcommand(std::move(update));

    auto rename = std::make_unique<CommandSpec>("rename");
    rename->description({"Rename a project.", "Also updates contexts that reference the old name.", kWritesThenScans});
    // Positionals are told apart by their order alone, so the old name must be registered before
    // the new one.
    rename->addPositional(positional("<old>", {"Current project name."}, 1, 1, name(renameOld_)));
    rename->addPositional(positional("<new>", {"New project name."}, 1, 1, name(renameNew_)));
    rename->execute([this] { return this->rename(*renameOld_, *renameNew_); });
    spec.addSubcommand(std::move(rename));

    auto remove = std::make_unique<CommandSpec>("remove");
    remove->description({"Remove a project.", "Also removes contexts that reference it.", kWritesThenScans});
    remove->addPositional(positional("<name>", {"Project name."}, 1, 1, name(removeName_)));
    remove->execute([this] { return this->remove(*removeName_); });
    spec.addSubcommand(std::move(remove));
}

// Refuses blank text first, then resolves it, and only then looks at the file system, so each
// message fits the stage that failed.
fs::path ProjectCommand::projectRoot(const std::string& root) {
    if (support::isBlank(root)) throw invalid("Project root must not be blank.");
    fs::path resolved;
    try {
        resolved = support::PathSupport::resolveUserPath(root);
    } catch (const std::exception&) {
        throw invalid("Invalid project root: " + root, std::current_exception());
    }
    const std::string notReadable = "Project root is not a readable directory: " + resolved.string();
    struct stat st {};
    // stat follows links, so a link to a directory is accepted. The order matters: st is
    // meaningful only after stat succeeds, and access is asked only about an existing directory.
    // access tests read permission with the real user and group ids of the process.
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(resolved.c_str(), R_OK) != 0) {
        throw invalid(notReadable);
    }
    // The resolved text is already absolute and normalised; on this platform
    // names are stored as spelled and a link stands for itself, so the real
    // form only needs the path to be there without following links.
    if (::lstat(resolved.c_str(), &st) != 0) {
        // stat has just succeeded on this path, so a failure here typically means the entry
        // vanished in between. errno is read at once, before another call can change it, and its
        // text is attached as the cause.
        throw invalid(notReadable, std::make_exception_ptr(support::IoError(std::generic_category().message(errno))));
    }
    return resolved;
}

// A missing folder name is passed on as empty text, which leaves the decision to ProjectName; if
// it refuses, its message is kept under INVALID_REQUEST.
domain::ProjectName ProjectCommand::projectName(const std::optional<fs::path>& folderName) {
    try {
        return domain::ProjectName(folderName ? folderName->string() : std::string());
    } catch (const support::InvalidArgument& failure) {
        throw invalid(failure.what());
    }
}

// The checks belong to the ProjectConfig constructor. This wrapper only translates its two failure
// types, so that add() reports a bad glob or value as a request error before any lock is taken.
domain::ProjectConfig ProjectCommand::projectConfig(const domain::ProjectName& name, const fs::path& root,
                                                    const std::vector<std::string>& include,
                                                    const std::vector<std::string>& exclude, bool defaultSearch,
                                                    bool ignoreFiles) {
    try {
        return domain::ProjectConfig(name, root, include, exclude, defaultSearch, ignoreFiles);
    } catch (const support::InvalidArgument& failure) {
        throw invalid(failure.what());
    } catch (const support::MissingValue& failure) {
        throw invalid(failure.what());
    }
}

// The result refers to an element of `projects`, so it is valid only while that vector exists and
// is not changed. The edit callbacks ignore the result and call this just to stop on an unknown
// name.
const domain::ProjectConfig& ProjectCommand::requireProject(const std::vector<domain::ProjectConfig>& projects,
                                                            const domain::ProjectName& name) {
    const auto found = std::find_if(projects.begin(), projects.end(),
                                    [&](const domain::ProjectConfig& project) { return project.name() == name; });
    if (found == projects.end()) {
        throw AppException(AppError::Code::NOT_FOUND, "Project not found: " + name.value(), std::nullopt);
    }
    return *found;
}

// Builds the exception but leaves the throw to the caller. Catch blocks pass
// std::current_exception() as the cause to keep the original failure attached; without a cause the
// error carries no hint either.
AppException ProjectCommand::invalid(const std::string& message, std::exception_ptr cause) {
    if (cause) return AppException(AppError(AppError::Code::INVALID_REQUEST, message), cause);
    return AppException(AppError::Code::INVALID_REQUEST, message, std::nullopt);
}

// The separator is added once there is text before it, so {a, b} gives "a, b" and an empty list
// gives an empty string.
std::string ProjectCommand::join(const std::vector<domain::ProjectName>& names) {
    std::string text;
    for (const domain::ProjectName& name : names) text += (text.empty() ? "" : ", ") + name.value();
    return text;
}

// Root, name and globs are checked here, before mutate() takes the lock. Whether the name is
// already in use cannot be known yet; that shows when mutate() builds the new configuration.
int ProjectCommand::add(const std::string& root, const std::optional<domain::ProjectName>& name,
                        const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                        bool noIgnoreFiles, bool noDefaultSearch) {
    const fs::path folder = projectRoot(root);
    // A given name wins; otherwise the last part of the folder is used, so /work/notes proposes
    // "notes". The file-system root has no such part and yields std::nullopt. The call is
    // qualified because the local variable hides the function of the same name.
    const domain::ProjectName projectName =
        name ? *name
             : ProjectCommand::projectName(folder.has_filename() ? std::optional<fs::path>(folder.filename())
                                                                 : std::nullopt);
    const std::vector<std::string> globs = include.empty() ? std::vector<std::string>{"**/*"} : include;
    // With neither flag given, both inverted values are true: the project is in the default search
    // scope and ignore files are respected.
    const domain::ProjectConfig entry =
        projectConfig(projectName, folder, globs, exclude, !noDefaultSearch, !noIgnoreFiles);
    // Capturing the local `entry` by reference works because mutate() runs the callback before it
    // returns.
    return mutate(invocation(), "add", "Added project: " + projectName.value(), std::string(kAddNextStep),
                  [&entry](ConfigEdit& copy) { copy.projects.push_back(entry); });
}

// Collapses repeated names but keeps the order of first appearance, so `a b a` becomes a, b and
// the success line names each project once.
int ProjectCommand::update(const std::vector<domain::ProjectName>& names, bool defaultSearch) {
    std::vector<domain::ProjectName> unique;
    for (const domain::ProjectName& name : names) {
        if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
    }
    return mutate(invocation(), "update", "Updated projects: " + join(unique), std::nullopt,
                  [&unique, defaultSearch](ConfigEdit& copy) {
                      // All names are looked up before the first project is changed. One unknown
                      // name therefore ends the command before the save, and no part of the update
                      // is written.
                      for (const domain::ProjectName& name : unique) requireProject(copy.projects, name);
                      for (domain::ProjectConfig& project : copy.projects) {
                          if (std::find(unique.begin(), unique.end(), project.name()) == unique.end()) continue;
                          // The project is replaced by a newly constructed one with just the
                          // search flag changed. An attribute added to ProjectConfig must be
                          // passed on here and in rename(), or these edits would lose it.
                          project = domain::ProjectConfig(project.name(), project.root(), project.include(),
                                                          project.exclude(), defaultSearch, project.ignoreFiles());
                      }
                  });
}

// Moves the project and the contexts that refer to it in one edit, so the saved file never has
// contexts left under the old name.
int ProjectCommand::rename(const domain::ProjectName& oldName, const domain::ProjectName& newName) {
    const std::string successLine = "Renamed project: " + oldName.value() + " -> " + newName.value() +
                                    "\nVirtual paths: vesk://" + oldName.value() + "/ -> vesk://" +
                                    newName.value() + "/";
    return mutate(invocation(), "rename", successLine, std::nullopt, [&](ConfigEdit& copy) {
        // Without this check an unknown old name would match nothing below, and the command would
        // still save and report a rename.
        requireProject(copy.projects, oldName);
        for (domain::ProjectConfig& project : copy.projects) {
            if (project.name() != oldName) continue;
            // A new name that another project already holds is not detected here. It surfaces as a
            // duplicate when mutate() constructs the configuration, before anything is saved.
            project = domain::ProjectConfig(newName, project.root(), project.include(), project.exclude(),
                                            project.defaultSearch(), project.ignoreFiles());
        }
        for (domain::ContextConfig& context : copy.context) {
            if (context.project() != oldName) continue;
            context = domain::ContextConfig(newName, context.path(), context.text());
        }
    });
}

int ProjectCommand::remove(const domain::ProjectName& name) {
    return mutate(invocation(), "remove", "Removed project: " + name.value(), std::nullopt, [&](ConfigEdit& copy) {
        // Erasing matches nothing for an unknown name, so the name has to be checked first for
        // NOT_FOUND to be raised.
        requireProject(copy.projects, name);
        std::erase_if(copy.projects, [&](const domain::ProjectConfig& project) { return project.name() == name; });
        // Contexts refer to their project by name, so they go in the same edit; otherwise they
        // would point to a project that is gone.
        std::erase_if(copy.context, [&](const domain::ContextConfig& context) { return context.project() == name; });
    });
}

// Runs `edit` on a working copy and saves the result only if it forms a valid configuration.
// Success returns 0; failures leave as exceptions. Until the save, an exception means the edit was
// not written; after it, the edit stays and only the scan or the report is incomplete.
int ProjectCommand::mutate(app::Invocation& invocation, const std::string& subcommand, const std::string& successLine,
                           const std::optional<std::string>& nextStep, const Edit& edit) {
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    // Taken before the load, so that two editing commands cannot both start from the same state
    // and overwrite each other's change. The guard is a local of the whole function and so also
    // spans the scan, which is given its token.
    const WriteLockGuard lock(writeLock_.acquire(selection.lockFile(), "vesk project " + subcommand));
    // The store can pass a notice through the callback while it loads. It is flushed at once so
    // that it is visible even if a later step throws.
    const domain::VeskConfig config =
        configStore_.loadOrBackupResetForUpdate(selection.configFile(), [&invocation](const std::string& notice) {
            invocation.err().line(notice);
            invocation.err().flush();
        });

    // Optional because the configuration is built inside the try block but needed after it.
    std::optional<domain::VeskConfig> next;
    try {
        ConfigEdit copy{config.version(), config.projects(), config.context()};
        edit(copy);
        // Constructing the whole configuration again is what checks the edit, including the
        // uniqueness of project names. The vectors are moved out, so `copy` must not be read after
        // this.
        next.emplace(copy.version, std::move(copy.projects), std::move(copy.context));
    } catch (const domain::VeskConfig::DuplicateProjectNameException& failure) {
        // Only add gets the hint, as it is the one subcommand with a --name option. Renaming to a
        // name in use reports the same code without a hint.
        throw AppException(AppError::Code::INVALID_REQUEST, failure.what(),
                           subcommand == "add" ? std::optional<std::string>("Run again with `--name <different-name>`.")
                                               : std::nullopt);
    } catch (const support::InvalidArgument& failure) {
        throw invalid(failure.what());
    } catch (const support::MissingValue& failure) {
        throw invalid(failure.what());
    }

    // The turning point of the command: a failure up to and including this call is reported
    // without the saved-configuration hint, a later AppException with it.
    configStore_.save(selection.configFile(), *next);
    // Flushed before the scan, so the user knows the change is kept even if the scan is slow or
    // interrupted.
    invocation.err().line(kSavedNote);
    invocation.err().flush();

    try {
        const app::OperationReport scanned = projectScanning_.scan(*next, selection.dbFile(), lock.token(),
                                                                   CliCommand::progress(invocation), false);
        // The names come from the edited configuration, so a removed project is no longer counted
        // and a renamed one is asked for under its new name.
        std::vector<std::string> names;
        for (const domain::ProjectConfig& project : next->projects()) names.push_back(project.name().value());
        // Only the three totals are printed: the other statistics cost more
        // to gather than the scan of an unchanged workspace.
        const auto stats = indexStatistics_.projectStatusCounts(selection.dbFile(), names);
        app::OperationReport::Counts counts = scanned.counts();
        counts.put("ready", total(stats, &app::StatusCounts::ready));
        counts.put("pending", total(stats, &app::StatusCounts::pending));
        counts.put("failed", total(stats, &app::StatusCounts::failed));
        // The numbers are read back from `counts`, so the text and the structured report agree.
        // Three ready, one pending and no failed documents read "Scan: 3 ready, 1 pending, 0
        // failed".
        std::string message = successLine + std::string(support::kLineSeparator) + "Scan: " +
                              std::to_string(counts.get("ready").value_or(0)) + " ready, " +
                              std::to_string(counts.get("pending").value_or(0)) + " pending, " +
                              std::to_string(counts.get("failed").value_or(0)) + " failed";
        if (nextStep) message += std::string(support::kLineSeparator) + *nextStep;
        // The message and counts are moved into the report, so this must stay their last use. The
        // operation name is composed from the subcommand, for example "project.add".
        invocation.emit(std::make_shared<app::OperationReport>("project." + subcommand, std::move(message),
                                                               std::move(counts)),
                        app::OutputFormat::text);
    } catch (const AppException& failure) {
        // Keeps the code and message, replaces the hint and chains the original exception.
        // Exceptions of other types pass through without the hint.
        throw AppException(AppError(failure.error().code, failure.error().message, kScanFailureHint),
                           std::current_exception());
    }
    return 0;
}

// Works from the configuration alone and never asks for index statistics. Projects keep their
// configured order, and an empty selection is still emitted, as ProjectList has a line of its own
// for it.
int ProjectCommand::list(bool defaultSearchOnly) {
    const domain::VeskConfig config = configStore_.load(workspace_.requireSelectedWorkspace().configFile());
    std::vector<app::ProjectView> views;
    for (const domain::ProjectConfig& project : config.projects()) {
        if (defaultSearchOnly && !project.defaultSearch()) continue;
        views.push_back(app::ProjectView::from(project));
    }
    invocation().emit(std::make_shared<ProjectList>(std::move(views), false), app::OutputFormat::text);
    return 0;
}

int ProjectCommand::show(const domain::ProjectName& name) {
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    const domain::VeskConfig config = configStore_.load(selection.configFile());
    const domain::ProjectConfig& project = requireProject(config.projects(), name);
    const auto stats = indexStatistics_.projectStats(selection.dbFile(), {name.value()});
    const auto found = stats.find(name.value());
    // A configured project may have no entry in the result. The empty statistics take its place,
    // so the view is still built with a statistics value.
    app::ProjectStats entry = found == stats.end() ? app::ProjectStats::empty() : found->second;
    invocation().emit(std::make_shared<ProjectList>(std::vector<app::ProjectView>{app::ProjectView::from(project, entry)},
                                                    true),
                      app::OutputFormat::text);
    return 0;
}

int ProjectCommand::files(const std::string& path) {
    const domain::VeskConfig config = configStore_.load(workspace_.requireSelectedWorkspace().configFile());
    invocation().emit(std::make_shared<ProjectFiles>(projectFiles(config, path)), app::OutputFormat::text);
    return 0;
}

// Tries the input as a project name first and as a filesystem path second, so a configured project
// wins over a folder of the same name in the current directory.
std::vector<app::DocumentRead> ProjectCommand::projectFiles(const domain::VeskConfig& config,
                                                            const std::string& input) const {
    if (support::isBlank(input)) throw invalid("Project files requires a path.");
    const domain::VirtualPath::Input parsed = domain::VirtualPath::parseInput(input);
    if (const auto project = config.projectByCanonicalName(parsed.project)) {
        // A bare project name gives an empty prefix, which stands for the whole project; text
        // after a separator must pass documentPrefix().
        return projectFiles(*project, parsed.hasPathSeparator ? documentPrefix(parsed.path) : std::string());
    }
    if (parsed.isExplicit) {
        // An explicit virtual path cannot also mean a file on disk, so an unknown project ends the
        // search here instead of falling through.
        throw AppException(AppError::Code::NOT_FOUND, "Project not found: " + parsed.project, std::nullopt);
    }
    fs::path resolved;
    try {
        // The operating system takes no path with a NUL in it.
        if (input.find('\0') != std::string::npos) throw support::InvalidArgument("the path contains a NUL character");
        // This failure and the NUL refusal above are both caught below and become the same
        // INVALID_REQUEST, with the original attached as cause.
        resolved = support::PathSupport::resolveUserPath(input);
    } catch (const std::exception&) {
        throw invalid("Invalid filesystem path: " + input, std::current_exception());
    }
    // Finds the project that contains the path and the remainder below its root: with root
    // /work/notes, the path /work/notes/a/b.md selects the prefix a/b.md.
    const auto mapped = config.mapSourcePath(resolved);
    if (!mapped) throw AppException(AppError::Code::NOT_FOUND, "No project contains path: " + input, std::nullopt);
    return projectFiles(mapped->project, mapped->relativePath);
}

std::vector<app::DocumentRead> ProjectCommand::projectFiles(const domain::ProjectConfig& project,
                                                            const std::string& prefix) const {
    return documentReader_.listDocuments(workspace_.requireSelectedWorkspace().dbFile(), project.name().value(),
                                         prefix);
}

// Empty text returns before DocumentPath can judge it, because here it means "no prefix" and not a
// malformed path.
std::string ProjectCommand::documentPrefix(const std::string& text) {
    if (text.empty()) return text;
    try {
        return domain::DocumentPath(text).value();
    } catch (const support::InvalidArgument& failure) {
        throw invalid(failure.what());
    }
}

}  // namespace vesk::cli
