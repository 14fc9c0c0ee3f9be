/*
 * Lists and edits the path contexts kept in the workspace configuration. Declaring the command
 * binds the parser's positionals to member strings, and the subcommand handlers read those strings
 * when they run. `set` and `remove` share one edit that loads the configuration under the write
 * lock, splits its contexts into targeted and kept ones, and saves a rebuilt list. Every
 * successful path ends by emitting a ContextResult, which can be rendered as text or written as
 * JSON and read back.
 */
#include "vesk/cli/context/context_command.hpp"

#include <algorithm>
#include <memory>

#include "vesk/app/project/project_selection.hpp"
#include "vesk/cli/common/write_lock_guard.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::cli {
namespace {

using app::AppError;
using app::AppException;
using support::Json;
using support::JsonParseError;

constexpr const char* kPathHint = "Use `/` or an absolute project path without a trailing slash.";

PositionalSpec positional(std::string label, std::string description, std::string& target) {
    PositionalSpec spec;
    spec.paramLabel = std::move(label);
    spec.description = {std::move(description)};
    // The setter holds a reference, so `target` must outlive the model; the callers pass members
    // of the command object, not locals.
    spec.setValue = [&target](const std::string& text) { target = text; };
    return spec;
}

// A missing member and one of another type, null included, give the same error. `where` only
// builds the message, as in "ContextRow.path: expected a string".
std::string readString(const Json& object, const char* name, const std::string& where) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) throw JsonParseError(where + "." + name + ": expected a string");
    return found->get<std::string>();
}

}  // namespace

ContextCommand::ContextRow ContextCommand::ContextRow::from(const domain::ContextConfig& context) {
    return ContextRow{context.project() ? std::optional<std::string>(context.project()->value()) : std::nullopt,
                      context.path(), context.text()};
}

void ContextCommand::ContextRow::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("project", project);
    json.field("path", path);
    json.field("text", text);
    json.endObject();
}

ContextCommand::ContextResult::ContextResult(std::string summary, std::vector<ContextRow> contexts)
    : summary_(std::move(summary)), contexts_(std::move(contexts)) {}

void ContextCommand::ContextResult::render(app::OutputFormat format, app::TextWriter& out) const {
    if (format != app::OutputFormat::text) throw support::InvalidArgument(app::kTextOnlyMessage);
    out.line(summary_);
    for (const ContextRow& row : contexts_) {
        // A global context on the root scope prints as "  <global> /", with its text on the next
        // line, indented by four spaces.
        out.line("  " + row.project.value_or("<global>") + " " + row.path);
        out.line("    " + row.text);
    }
}

void ContextCommand::ContextResult::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("summary", summary_);
    json.key("contexts");
    json.beginArray();
    for (const ContextRow& row : contexts_) row.writeJson(json);
    json.endArray();
    json.endObject();
}

// Strict about names but lenient about `contexts`: an unknown property is refused at both levels,
// while a missing or null `contexts` gives an empty list. `summary` is required but read last, so
// a fault in the rows is reported before a missing summary.
ContextCommand::ContextResult ContextCommand::ContextResult::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonParseError("ContextResult: expected an object");
    std::vector<ContextRow> rows;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.key() != "summary" && it.key() != "contexts") {
            throw JsonParseError("ContextResult." + it.key() + ": unknown property");
        }
    }
    const auto contexts = json.find("contexts");
    if (contexts != json.end() && !contexts->is_null()) {
        if (!contexts->is_array()) throw JsonParseError("ContextResult.contexts: expected an array");
        for (const Json& row : *contexts) {
            if (!row.is_object()) throw JsonParseError("ContextResult.contexts: expected objects");
            for (auto it = row.begin(); it != row.end(); ++it) {
                if (it.key() != "project" && it.key() != "path" && it.key() != "text") {
                    throw JsonParseError("ContextRow." + it.key() + ": unknown property");
                }
            }
            const auto project = row.find("project");
            std::optional<std::string> name;
            // Null and absent both mean a global context, which matches the null that `writeJson`
            // puts out for a row without a project.
            if (project != row.end() && !project->is_null()) {
                if (!project->is_string()) throw JsonParseError("ContextRow.project: expected a string");
                name = project->get<std::string>();
            }
            rows.push_back(ContextRow{name, readString(row, "path", "ContextRow"), readString(row, "text", "ContextRow")});
        }
    }
    return ContextResult(readString(json, "summary", "ContextResult"), std::move(rows));
}

ContextCommand::ContextCommand(const app::ConfigStore& configStore, app::WriteLock& writeLock,
                               const app::ActiveWorkspace& workspace)
    : configStore_(configStore), writeLock_(writeLock), workspace_(workspace) {}

void ContextCommand::declare(CommandSpec& spec) {
    spec.description({"Manage global or project path context."});
    // Declared on the group, so the option is inherited by the three subcommands below and all of
    // them read the same list.
    projectScope_.declare(spec);

    auto list = std::make_unique<CommandSpec>("list");
    list->aliases({"ls"});
    list->description({"List contexts; omit -p to include all."});
    list->execute([this] { return this->list(); });
    spec.addSubcommand(std::move(list));

    const std::string pathHelp = "Scope starting with /; no trailing slash except /, which matches every document.";
    auto set = std::make_unique<CommandSpec>("set");
    set->description({"Add or replace context for a path; omit -p for global context."});
    set->addPositional(positional("<path>", pathHelp, setPath_));
    set->addPositional(positional("<text>", "Nonblank context text.", setText_));
    // The lambda captures `this` and reads the members only when it runs, after the parser has
    // stored the positionals. Capturing the strings by value here would freeze them while still
    // empty.
    set->execute([this] { return this->set(setPath_, setText_); });
    spec.addSubcommand(std::move(set));

    auto remove = std::make_unique<CommandSpec>("remove");
    remove->description({"Remove context; omit -p for global context; missing entries are ignored."});
    remove->addPositional(positional("<path>", pathHelp, removePath_));
    remove->execute([this] { return this->remove(removePath_); });
    spec.addSubcommand(std::move(remove));
}

int ContextCommand::list() {
    const domain::VeskConfig config = configStore_.load(workspace_.requireSelectedWorkspace().configFile());
    const std::vector<domain::ProjectName> projects = explicitProjectNames(config);
    std::vector<ContextRow> rows;
    for (const domain::ContextConfig& context : config.context()) {
        // Without a project filter everything is listed, global contexts included. With one, a
        // global context has no project to match and is left out, so `-p x` shows only the entries
        // of x.
        const bool selected = projects.empty() || (context.project() && std::find(projects.begin(), projects.end(),
                                                                                    *context.project()) != projects.end());
        if (selected) rows.push_back(ContextRow::from(context));
    }
    std::string summary = rows.empty() ? "No contexts configured." : "Configured Contexts";
    invocation().emit(std::make_shared<ContextResult>(std::move(summary), std::move(rows)), app::OutputFormat::text);
    return 0;
}

int ContextCommand::set(const std::string& path, const std::string& text) { return editContext("set", path, text); }

int ContextCommand::remove(const std::string& path) { return editContext("remove", path, std::nullopt); }

// Does the whole edit in one pass: lock, load, validate, split, save, report. Both validations
// come before the save, so a bad path or blank text leaves with an exception and this edit stores
// nothing.
int ContextCommand::editContext(const std::string& operation, const std::string& path,
                                const std::optional<std::string>& text) {
    const bool removing = operation == "remove";
    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    // Taken before the load so that reading, changing and saving happen under one hold; loading
    // first could overwrite an edit another process saved in between. The guard lives to the end
    // of the function, so the lock also covers emitting the result.
    const WriteLockGuard lock(writeLock_.acquire(selection.lockFile(), "vesk context " + std::string(removing ? "remove" : "set")));
    app::Invocation& run = invocation();
    const domain::VeskConfig config =
        configStore_.loadOrBackupResetForUpdate(selection.configFile(), [&run](const std::string& notice) {
            run.err().line(notice);
            run.err().flush();
        });
    const std::vector<domain::ProjectName> projects = explicitProjectNames(config);
    // No project means something else here than in `list`: an edit without `-p` touches only
    // global contexts, not the contexts of all projects.
    const bool global = projects.empty();
    const std::string scope = normalizeContextPath(path);
    // `text` is empty for a removal, so `removing` must be tested first. Past this check a `set`
    // has a value, which the dereferences of `text` below rely on.
    if (!removing && support::isBlank(text)) {
        throw AppException(AppError::Code::INVALID_REQUEST, "Context text must not be blank.", "Provide context text.");
    }

    // Splits the stored contexts without changing their order. With global /a, x /a and y /a
    // stored, `set /a T -p x` matches only x /a and keeps the other two.
    std::vector<domain::ContextConfig> kept;
    std::vector<ContextRow> matched;
    for (const domain::ContextConfig& context : config.context()) {
        if (isTargeted(context, global, projects, scope)) {
            matched.push_back(ContextRow::from(context));
        } else {
            kept.push_back(context);
        }
    }
    std::vector<domain::ContextConfig> added;
    if (!removing) {
        if (global) {
            added.emplace_back(std::nullopt, scope, *text);
        } else {
            // One entry for each selected project, all with the same scope and text: `-p x -p y`
            // adds two.
            for (const domain::ProjectName& project : projects) added.emplace_back(project, scope, *text);
        }
    }
    // A removal that matched nothing skips the save and leaves the configuration as loaded. A
    // `set` saves even when the new text equals the old.
    if (!removing || !matched.empty()) {
        std::vector<domain::ContextConfig> next = kept;
        // Replacements go to the end rather than into the old position, so in the example above
        // the saved order is global /a, y /a, x /a. The old x /a is dropped because it was never
        // copied to `kept`.
        next.insert(next.end(), added.begin(), added.end());
        configStore_.save(selection.configFile(), domain::VeskConfig(config.version(), config.projects(), next));
    }

    std::shared_ptr<ContextResult> result;
    if (!removing) {
        std::vector<ContextRow> rows;
        for (const domain::ContextConfig& context : added) rows.push_back(ContextRow::from(context));
        result = std::make_shared<ContextResult>("Context set:", std::move(rows));
    } else if (matched.empty()) {
        result = std::make_shared<ContextResult>("No context removed.", std::vector<ContextRow>{});
    } else {
        // Reports the removed entries with their old texts, taken from the loaded configuration.
        // Moving `matched` is fine only because the save decision above has already used it.
        result = std::make_shared<ContextResult>("Context removed:", std::move(matched));
    }
    invocation().emit(std::move(result), app::OutputFormat::text);
    return 0;
}

std::vector<domain::ProjectName> ContextCommand::explicitProjectNames(const domain::VeskConfig& config) const {
    return app::ProjectSelection::resolveExplicitProjectNames(config, projectScope_.projects());
}

// Turns the domain's rejection into a request error with a hint. Stored paths are compared by
// equality, so an edit must go through this form first to find its entry.
std::string ContextCommand::normalizeContextPath(const std::string& path) {
    try {
        return domain::ContextConfig::normalizeAndValidatePath(path);
    } catch (const support::InvalidArgument& failure) {
        throw AppException(AppError::Code::INVALID_REQUEST, "Invalid context path: " + path + " " + failure.what(),
                           kPathHint);
    }
}

bool ContextCommand::isTargeted(const domain::ContextConfig& context, bool global,
                                const std::vector<domain::ProjectName>& projects, const std::string& path) {
    // Exact match, not a prefix test: editing /docs leaves /docs/api alone.
    if (context.path() != path) return false;
    if (global) return !context.project().has_value();
    // A global context is never targeted by a project edit, even on the same path; the presence
    // test also guards the dereference that follows.
    return context.project() && std::find(projects.begin(), projects.end(), *context.project()) != projects.end();
}

}  // namespace vesk::cli
