/*
 * Fills the container with the recipes for the program's services; no service is constructed here,
 * because each factory runs on the first get() of its type. A factory names its dependencies by
 * calling get() on the container, so the order of registrations does not matter, while the order
 * in which objects are finished at run time fixes the order of disposal. Aliases let services
 * depend on app interfaces that infra classes implement. Some registrations also carry a disposer
 * that closes or stops the service before it is destroyed.
 */
#include "vesk/exec/components.hpp"

#include <memory>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/app/init/workspace_initializer.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/app/ports/workspace_index.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/app/status/system_status.hpp"
#include "vesk/app/system/artifact_provisioning.hpp"
#include "vesk/app/system/content_extraction.hpp"
#include "vesk/app/system/embedding_generation.hpp"
#include "vesk/app/system/index_cleanup.hpp"
#include "vesk/app/system/maintenance_cycle.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/exec/command_runner.hpp"
#include "vesk/exec/command_table.hpp"
#include "vesk/http/embedded_server.hpp"
#include "vesk/http/shutdown_hooks.hpp"
#include "vesk/http/task_scheduler.hpp"
#include "vesk/infra/cache/processing_cache.hpp"
#include "vesk/infra/config/yaml_config_store.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"
#include "vesk/infra/embedding/managed_search_models.hpp"
#include "vesk/infra/locking/file_write_lock.hpp"
#include "vesk/infra/runtime/llama_runtime.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/infra/runtime/managed_processes.hpp"
#include "vesk/infra/sqlite/sqlite_workspace_index.hpp"

namespace vesk::exec {

void registerComponents(ComponentContainer& container) {
    container.registerSingleton<app::WorkspaceResolver>(
        [](ComponentContainer&) { return std::make_unique<app::WorkspaceResolver>(); });
    container.registerSingleton<app::ActiveWorkspace>([](ComponentContainer& c) {
        // The resolver is finished before the object that receives it, so at stop it is also
        // destroyed after it.
        return std::make_unique<app::ActiveWorkspace>(c.get<app::WorkspaceResolver>());
    });
    // The key is the interface: the YAML store is reached only as app::ConfigStore, and get() on
    // the concrete type would throw IllegalState.
    container.registerSingleton<app::ConfigStore>(
        [](ComponentContainer&) { return std::make_unique<infra::YamlConfigStore>(); });
    container.registerSingleton<app::WorkspaceInitializer>([](ComponentContainer& c) {
        return std::make_unique<app::WorkspaceInitializer>(c.get<app::ConfigStore>());
    });
    // ManagedSearchModels is registered further down; an alias looks up its target only on get(),
    // so it may stand before it.
    container.registerAlias<app::SearchModels, infra::ManagedSearchModels>();
    container.registerSingleton<app::DocumentSearch>([](ComponentContainer& c) {
        return std::make_unique<app::DocumentSearch>(&c.get<app::ConfigStore>(), &c.get<app::SearchIndex>(),
                                                     &c.get<app::SearchModels>());
    });
    // commandTable(c) keeps using the container after this factory returns. A service first asked
    // for during a run is therefore made after the runner and disposed of before it.
    container.registerSingleton<CommandRunner>([](ComponentContainer& c) {
        return std::make_unique<CommandRunner>(&c.get<app::ActiveWorkspace>(), commandTable(c));
    });
    container.registerSingleton<app::NioProjectScanner>(
        [](ComponentContainer&) { return std::make_unique<app::NioProjectScanner>(); });
    container.registerSingleton<app::ProjectScanning>([](ComponentContainer& c) {
        return std::make_unique<app::ProjectScanning>(&c.get<app::ConfigStore>(), &c.get<app::ScanIndex>(),
                                                      &c.get<app::NioProjectScanner>());
    });
    container.registerSingleton<app::WriteLock>(
        [](ComponentContainer&) { return std::make_unique<infra::FileWriteLock>(); });
    // Two of these dependencies are aliases, so creating the status service also creates the
    // ManagedArtifacts and WorkspaceIndex objects behind them.
    container.registerSingleton<app::SystemStatus>([](ComponentContainer& c) {
        return std::make_unique<app::SystemStatus>(c.get<app::ConfigStore>(), c.get<app::ArtifactProvisioner>(),
                                                   c.get<app::IndexStatistics>());
    });
    // Stopping closes the one write connection of this process.
    container.registerSingleton<app::WorkspaceIndex>(
        [](ComponentContainer&) { return std::make_unique<infra::SqliteWorkspaceIndex>(); },
        [](app::WorkspaceIndex& index) { index.close(); });
    // Each service and command asks for the one role of the index it uses.
    container.registerAlias<app::ScanIndex, app::WorkspaceIndex>();
    // Each role is a separate key whose pointer is converted to the role's own base type before
    // the type is erased. The aliases have no disposer, so close() runs once, from the
    // WorkspaceIndex registration.
    container.registerAlias<app::ExtractionIndex, app::WorkspaceIndex>();
    container.registerAlias<app::SemanticIndex, app::WorkspaceIndex>();
    container.registerAlias<app::CleanupIndex, app::WorkspaceIndex>();
    container.registerAlias<app::SearchIndex, app::WorkspaceIndex>();
    container.registerAlias<app::DocumentReader, app::WorkspaceIndex>();
    container.registerAlias<app::IndexStatistics, app::WorkspaceIndex>();
    // The artifact store is the one ArtifactProvisioner; the runtime asks it for paths directly.
    container.registerSingleton<infra::ManagedArtifacts>(
        [](ComponentContainer&) { return infra::ManagedArtifacts::createDefault(); });
    container.registerAlias<app::ArtifactProvisioner, infra::ManagedArtifacts>();
    // Creating this service creates the SearchModels object but not the model runtime, which waits
    // for a model call or another service that asks for it.
    container.registerSingleton<app::EmbeddingGeneration>([](ComponentContainer& c) {
        return std::make_unique<app::EmbeddingGeneration>(&c.get<app::ConfigStore>(), &c.get<app::SemanticIndex>(),
                                                          &c.get<app::SearchModels>());
    });
    // The model server and the OCR server: started on first use, stopped
    // when the container stops.
    container.registerSingleton<infra::ManagedProcesses>(
        [](ComponentContainer& c) { return std::make_unique<infra::ManagedProcesses>(&c.get<infra::ManagedArtifacts>()); },
        [](infra::ManagedProcesses& processes) { processes.stopAll(); });
    // Both dependencies are made before the runtime, so at stop the runtime is destroyed first and
    // stopAll() runs after that.
    container.registerSingleton<infra::LlamaRuntime>([](ComponentContainer& c) {
        return std::make_unique<infra::LlamaRuntime>(&c.get<infra::ManagedArtifacts>(), &c.get<infra::ManagedProcesses>());
    });
    // The runtime and the artifact manifest are made on the first model call:
    // a lexical search, which needs no model, never pays for them.
    container.registerSingleton<infra::ManagedSearchModels>([](ComponentContainer& c) {
        // The pointer is copied into both callbacks, which outlive this factory call; it stays
        // valid because the container owns the object that holds them.
        ComponentContainer* components = &c;
        return std::make_unique<infra::ManagedSearchModels>(
            [components](const infra::LlamaRuntime::Request& request) {
                // Each call looks the runtime up again: the first creates it if nothing else has,
                // and one made after the container has stopped throws IllegalState.
                return components->get<infra::LlamaRuntime>().post(request);
            },
            [components](const std::vector<std::string>& ids) {
                // Asks the container for ManagedArtifacts alone, so computing a recipe id does not
                // bring in the runtime or the process manager.
                return components->get<infra::ManagedArtifacts>().artifactRecipeId(ids);
            });
    });
    // The HTTP server and what it needs exist only once `vesk server` asks for them.
    container.registerSingleton<http::HttpServerConfiguration>([](ComponentContainer& c) {
        return std::make_unique<http::HttpServerConfiguration>(c.settings().httpServerHost);
    });
    container.registerSingleton<http::HealthController>(
        [](ComponentContainer&) { return std::make_unique<http::HealthController>(); });
    container.registerSingleton<http::WebController>([](ComponentContainer& c) {
        return std::make_unique<http::WebController>(c.get<app::ConfigStore>(), c.get<app::ActiveWorkspace>());
    });
    container.registerSingleton<http::RpcRunner>(
        [](ComponentContainer& c) {
            // RPC calls go to the same CommandRunner object that the command line uses. It is
            // fetched before RpcRunner exists, so it is destroyed later and the raw pointer in the
            // callback stays valid for as long as RpcRunner lives.
            CommandRunner* runner = &c.get<CommandRunner>();
            return std::make_unique<http::RpcRunner>(
                [runner](const std::vector<std::string>& args, app::Invocation& invocation) {
                    return runner->run(args, invocation);
                });
        });
    container.registerSingleton<http::RunController>(
        [](ComponentContainer& c) { return std::make_unique<http::RunController>(c.get<http::RpcRunner>()); });
    container.registerSingleton<http::EmbeddedServer>(
        [](ComponentContainer& c) {
            // The configuration and the controllers are created before the server, though in no
            // fixed order among themselves, since C++ leaves the evaluation order of these
            // arguments open. Disposal in reverse then stops the server while its controllers
            // still exist.
            return std::make_unique<http::EmbeddedServer>(
                c.get<http::HttpServerConfiguration>(), c.get<http::HealthController>(), c.get<http::WebController>(),
                c.get<http::RunController>(), c.settings().staticResourceLocation);
        },
        [](http::EmbeddedServer& server) { server.stop(); });
    // No factory here links the scheduler to the server or the shutdown hooks, so which of them is
    // disposed of first depends on which was asked for first.
    container.registerSingleton<http::TaskScheduler>(
        [](ComponentContainer&) { return std::make_unique<http::TaskScheduler>(); },
        [](http::TaskScheduler& scheduler) { scheduler.shutdown(); });
    container.registerSingleton<http::ShutdownHooks>(
        [](ComponentContainer&) { return std::make_unique<http::ShutdownHooks>(); },
        [](http::ShutdownHooks& hooks) { hooks.close(); });
    container.registerSingleton<infra::ProcessingCache>(
        [](ComponentContainer&) { return std::make_unique<infra::ProcessingCache>(); });
    // Unlike ManagedSearchModels, which defers them, the extractor creates the runtime and process
    // manager objects as soon as it is created itself.
    container.registerSingleton<infra::ManagedContentExtractor>([](ComponentContainer& c) {
        return std::make_unique<infra::ManagedContentExtractor>(&c.get<infra::ManagedArtifacts>(),
                                                                &c.get<infra::LlamaRuntime>(),
                                                                &c.get<infra::ManagedProcesses>(),
                                                                &c.get<infra::ProcessingCache>());
    });
    container.registerAlias<app::ContentExtractor, infra::ManagedContentExtractor>();
    container.registerSingleton<app::ContentExtraction>([](ComponentContainer& c) {
        return std::make_unique<app::ContentExtraction>(&c.get<app::ConfigStore>(), &c.get<app::ExtractionIndex>(),
                                                        &c.get<app::ContentExtractor>());
    });
    container.registerSingleton<app::IndexCleanup>(
        [](ComponentContainer& c) { return std::make_unique<app::IndexCleanup>(&c.get<app::CleanupIndex>()); });
    // ArtifactProvisioner resolves to ManagedArtifacts, so this service works on the same object
    // that the runtime and the extractor hold.
    container.registerSingleton<app::ArtifactProvisioning>([](ComponentContainer& c) {
        return std::make_unique<app::ArtifactProvisioning>(&c.get<app::ArtifactProvisioner>());
    });
    // One get() of this type builds a large part of the graph: ContentExtraction brings in the
    // extractor and with it the runtime, the process manager and the cache, while the scan,
    // extraction, semantic and cleanup roles all end at the one WorkspaceIndex.
    container.registerSingleton<app::MaintenanceCycle>([](ComponentContainer& c) {
        return std::make_unique<app::MaintenanceCycle>(&c.get<app::ConfigStore>(), &c.get<app::ProjectScanning>(),
                                                       &c.get<app::ContentExtraction>(),
                                                       &c.get<app::EmbeddingGeneration>(), &c.get<app::IndexCleanup>());
    });
}

}  // namespace vesk::exec
