// YamlConfigStore: the ConfigStore on a YAML file. Reads it into VeskConfig
// (defaults, root rules of named and directory-local workspaces), writes the
// model back through a temporary file moved into place, and backs up and resets
// an invalid file for write commands. No mutable state: calls may come from any
// thread without locking.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vesk/app/ports/config_store.hpp"
#include "vesk/domain/config/vesk_config.hpp"
#include "vesk/infra/config/yaml_document.hpp"

namespace vesk::infra {

class YamlConfigStore final : public app::ConfigStore {
public:
    using ContextKey = domain::VeskConfig::ContextKey;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    YamlConfigStore();
    // For tests: the clock that stamps backup names.
    explicit YamlConfigStore(Clock clock);

    domain::VeskConfig load(const std::filesystem::path& configFile) const override;
    void save(const std::filesystem::path& configFile, const domain::VeskConfig& config) const override;
    domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path& configFile,
                                                  const Notice& notice) const override;

    // The workspace directory when the file is ".vesk/local.yml" (exact
    // names), otherwise absent (a named workspace).
    static std::optional<std::filesystem::path> localWorkspaceRoot(const std::filesystem::path& configFile);

    // The text `save` writes for `config` at `configFile` (roots depend on the
    // kind of workspace). A directory-local root outside the workspace is
    // AppException INVALID_REQUEST.
    static std::string toYamlText(const std::filesystem::path& configFile, const domain::VeskConfig& config);

private:
    std::filesystem::path nextBackup(const std::filesystem::path& configFile) const;

    Clock clock_;
};

}  // namespace vesk::infra
