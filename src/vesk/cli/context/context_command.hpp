// `vesk context` list, set and remove: path contexts of the workspace
// configuration. `set` and `remove` rewrite the configuration under the
// workspace write lock; `list` only reads. One object per run, used by the
// thread that runs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/write_lock.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/common/project_scope_mixin.hpp"
#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::cli {

class ContextCommand final : public SubcommandRequiredCommand {
public:
    // One context entry as shown; `project` is absent for a global context.
    struct ContextRow {
        std::optional<std::string> project;
        std::string path;
        std::string text;

        static ContextRow from(const domain::ContextConfig& context);
        void writeJson(support::JsonWriter& json) const;  // absent project as null
        bool operator==(const ContextRow&) const = default;
    };

    class ContextResult final : public app::Renderable {
    public:
        ContextResult(std::string summary, std::vector<ContextRow> contexts);

        const std::string& summary() const { return summary_; }
        const std::vector<ContextRow>& contexts() const { return contexts_; }

        // Text only: the summary, then two lines per row.
        void render(app::OutputFormat format, app::TextWriter& out) const override;
        void writeJson(support::JsonWriter& json) const override;
        // Reads the JSON form back; throws support::JsonParseError for another shape.
        static ContextResult fromJson(const support::Json& json);
        bool operator==(const ContextResult& other) const {
            return summary_ == other.summary_ && contexts_ == other.contexts_;
        }

    private:
        std::string summary_;
        std::vector<ContextRow> contexts_;
    };

    ContextCommand(const app::ConfigStore& configStore, app::WriteLock& writeLock,
                   const app::ActiveWorkspace& workspace);

    void declare(CommandSpec& spec) override;

    int list();
    int set(const std::string& path, const std::string& text);
    int remove(const std::string& path);
    // `operation` is "set" or "remove"; any other word edits as set.
    int editContext(const std::string& operation, const std::string& path, const std::optional<std::string>& text);

    std::vector<domain::ProjectName> explicitProjectNames(const domain::VeskConfig& config) const;
    // The stored form of a scope; INVALID_REQUEST "Invalid context path: ..." otherwise.
    static std::string normalizeContextPath(const std::string& path);
    static bool isTargeted(const domain::ContextConfig& context, bool global,
                           const std::vector<domain::ProjectName>& projects, const std::string& path);

private:
    const app::ConfigStore& configStore_;
    app::WriteLock& writeLock_;
    const app::ActiveWorkspace& workspace_;
    ProjectScopeMixin projectScope_;
    std::string setPath_;
    std::string setText_;
    std::string removePath_;
};

}  // namespace vesk::cli
