// The root command "vesk": its five global options (inherited by every
// command), the once-only rule for --verbose, --no-color and --workspace, the
// environment presets, its help text and the version line. One object per run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/invocation.hpp"
#include "vesk/cli/parser/command_model.hpp"

namespace vesk::cli {

class VeskCommand : public CommandObject {
public:
    using Properties = std::map<std::string, std::string>;

    // Applies the VESK_VERBOSE and NO_COLOR presets unless the invocation is captured.
    explicit VeskCommand(app::Invocation& invocation);
    VeskCommand(const VeskCommand&) = delete;
    VeskCommand& operator=(const VeskCommand&) = delete;

    // Declares the root model: name, description, synopsis label, global options.
    void declare(CommandSpec& spec);

    app::Invocation& invocation() const { return invocation_; }
    bool verbose() const { return verbose_; }
    bool noColor() const { return noColor_; }
    std::optional<std::string> requestedWorkspaceName() const { return workspace_; }
    bool workspaceGiven() const { return workspaceGiven_; }
    bool helpRequested() const { return helpRequested_; }
    bool versionRequested() const { return versionRequested_; }

    // The option setters, where the once-only rule lives.
    void setVerbose(bool value);
    void setNoColor(bool value);
    void setWorkspace(const std::string& value);

    // Runs when no command was named: refuses with "Missing required command.".
    int call();

    // The invocation of the run a command model belongs to. Throws IllegalState
    // "not under VeskCommand tree - run via CommandRunner" outside such a tree.
    static app::Invocation& invocation(const CommandSpec* spec);

    // "vesk <version> (commit <12 hex digits>)" from build properties (version,
    // ref, ref-type, commit); a release tag must read vMAJOR.MINOR.PATCH.
    static std::string formatVersion(const Properties& properties);

    class BuildInfoVersionProvider {
    public:
        // The version line of the build information carried inside the program.
        std::vector<std::string> getVersion() const;
        static Properties buildProperties();
    };

    static const std::vector<std::string>& descriptionLines();

private:
    void rejectRepeat(bool given, const char* longName) const;

    app::Invocation& invocation_;
    CommandSpec* spec_ = nullptr;
    bool helpRequested_ = false;
    bool versionRequested_ = false;
    std::optional<std::string> workspace_;
    bool verbose_ = false;
    bool noColor_ = false;
    bool workspaceGiven_ = false;
    bool verboseGiven_ = false;
    bool noColorGiven_ = false;
};

}  // namespace vesk::cli
