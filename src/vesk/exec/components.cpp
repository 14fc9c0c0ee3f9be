#include "vesk/exec/components.hpp"

#include <memory>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/app/init/workspace_initializer.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/app/status/system_status.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/exec/command_runner.hpp"
#include "vesk/infra/config/yaml_config_store.hpp"
#include "vesk/infra/embedding/unavailable_search_models.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::exec {

void registerComponents(ComponentContainer& container) {
    container.registerSingleton<app::WorkspaceResolver>(
        [](ComponentContainer&) { return std::make_unique<app::WorkspaceResolver>(); });
    container.registerSingleton<app::ActiveWorkspace>([](ComponentContainer& c) {
        return std::make_unique<app::ActiveWorkspace>(c.get<app::WorkspaceResolver>());
    });
    container.registerSingleton<app::ConfigStore>(
        [](ComponentContainer&) { return std::make_unique<infra::YamlConfigStore>(); });
    container.registerSingleton<app::WorkspaceInitializer>([](ComponentContainer& c) {
        return std::make_unique<app::WorkspaceInitializer>(c.get<app::ConfigStore>());
    });
    container.registerSingleton<app::SearchModels>(
        [](ComponentContainer&) { return std::make_unique<infra::UnavailableSearchModels>(); });
    container.registerSingleton<app::DocumentSearch>([](ComponentContainer& c) {
        return std::make_unique<app::DocumentSearch>(&c.get<app::ConfigStore>(), &c.get<app::WorkspaceIndex>(),
                                                     &c.get<app::SearchModels>());
    });
    container.registerSingleton<CommandRunner>([](ComponentContainer& c) {
        return std::make_unique<CommandRunner>(c, &c.get<app::ActiveWorkspace>());
    });
    container.registerSingleton<app::NioProjectScanner>(
        [](ComponentContainer&) { return std::make_unique<app::NioProjectScanner>(); });
    container.registerSingleton<app::ProjectScanning>([](ComponentContainer& c) {
        return std::make_unique<app::ProjectScanning>(&c.get<app::ConfigStore>(), &c.get<app::WorkspaceIndex>(),
                                                      &c.get<app::NioProjectScanner>());
    });
    container.registerSingleton<app::WriteLock>(
        [](ComponentContainer&) { return std::make_unique<infra::FileWriteLock>(); });
    container.registerSingleton<app::SystemStatus>([](ComponentContainer& c) {
        return std::make_unique<app::SystemStatus>(c.get<app::ConfigStore>(), c.get<app::ArtifactProvisioner>(),
                                                   c.get<app::WorkspaceIndex>());
    });
    // Stopping closes the one write connection of this process.
    container.registerSingleton<app::WorkspaceIndex>(
        [](ComponentContainer&) { return std::make_unique<infra::SqliteWorkspaceIndex>(); },
        [](app::WorkspaceIndex& index) { index.close(); });
    // The artifact store is the one ArtifactProvisioner; the runtime asks it for paths directly.
    container.registerSingleton<infra::ManagedArtifacts>(
        [](ComponentContainer&) { return infra::ManagedArtifacts::createDefault(); });
    container.registerAlias<app::ArtifactProvisioner, infra::ManagedArtifacts>();
}

}  // namespace vesk::exec
