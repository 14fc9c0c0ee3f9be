// WorkspaceInitializer: creates a directory-local workspace (".vesk/local.yml"
// with the empty configuration) without ever replacing an existing file,
// reports an existing one instead, and refuses the user's home directory.
// Stateless apart from its store, so any thread may use it; racing processes
// are settled by the hard link that only one of them can make.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/config_store.hpp"

namespace vesk::app {

class WorkspaceInitializer {
public:
    // The outcome of one `initialize`; renders as text only.
    class InitResult final : public Renderable {
    public:
        InitResult(std::string configFile, bool created, bool hasProjects);

        const std::string& configFile() const { return configFile_; }
        bool created() const { return created_; }
        bool hasProjects() const { return hasProjects_; }

        void render(OutputFormat format, TextWriter& out) const override;
        void writeJson(support::JsonWriter& json) const override;
        std::string toString() const;
        bool operator==(const InitResult& other) const {
            return configFile_ == other.configFile_ && created_ == other.created_ && hasProjects_ == other.hasProjects_;
        }

    private:
        std::string configFile_;
        bool created_;
        bool hasProjects_;
    };

    explicit WorkspaceInitializer(const ConfigStore& configStore);
    // For tests: the directory that counts as the user's home.
    WorkspaceInitializer(const ConfigStore& configStore, std::filesystem::path homeDirectory);

    // `configFile` is the directory-local configuration file (".vesk/local.yml").
    // Failures are AppException: INVALID_REQUEST for the home directory,
    // CONFIG_ERROR for a conflicting path or an input/output failure, and the
    // store's own errors for an invalid existing file.
    InitResult initialize(const std::filesystem::path& configFile) const;

private:
    const ConfigStore& configStore_;
    std::optional<std::filesystem::path> homeDirectory_;
};

}  // namespace vesk::app
