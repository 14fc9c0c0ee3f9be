// The configuration store port: how the application reads and writes the
// workspace configuration file. Every path is made absolute and normalised
// first. Implementations keep no mutable state and may be called from any thread;
// writers are kept apart by the workspace write lock, not by the store.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "vesk/domain/config/vesk_config.hpp"

namespace vesk::app {

class ConfigStore {
public:
    virtual ~ConfigStore() = default;
    ConfigStore() = default;
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The configuration in the file; the empty configuration when nothing is
    // at the path (nothing is created). An invalid file is CONFIG_ERROR.
    virtual domain::VeskConfig load(const std::filesystem::path& configFile) const = 0;

    // Writes the whole file from the model through a temporary file in the
    // same directory, moved into place atomically.
    virtual void save(const std::filesystem::path& configFile, const domain::VeskConfig& config) const = 0;

    // What a reset of an invalid file tells the user: which file, where its
    // content went, and that the projects it listed are no longer configured.
    using Notice = std::function<void(const std::string&)>;

    // Like load, but an invalid regular file is copied aside and replaced by
    // the empty configuration, which is returned after `notice` was told. A
    // file that cannot be read (permissions, input/output) is not invalid: its
    // error is raised and nothing is reset.
    virtual domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path& configFile,
                                                          const Notice& notice) const = 0;
};

}  // namespace vesk::app
