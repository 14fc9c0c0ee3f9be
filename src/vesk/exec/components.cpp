#include "vesk/exec/components.hpp"

#include <memory>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/app/init/workspace_initializer.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/exec/command_runner.hpp"
#include "vesk/infra/config/yaml_config_store.hpp"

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
    container.registerSingleton<CommandRunner>([](ComponentContainer& c) {
        return std::make_unique<CommandRunner>(c, &c.get<app::ActiveWorkspace>());
    });
}

}  // namespace vesk::exec
