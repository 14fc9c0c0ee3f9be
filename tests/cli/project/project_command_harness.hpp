// Runs the project and system commands through the real command runner with
// in-process fakes of the configuration store, the write lock and the index
// (the scanner and the scan phase are real, over a temporary folder). One
// harness per test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/system/fake_workspace_index.hpp"
#include "common/command_harness.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/project/project_command.hpp"
#include "vesk/cli/system/system_command.hpp"

namespace vesk::testing {

class ProjectCommandHarness : public CommandHarness {
public:
    ProjectCommandHarness() : scanning_(&store, &index, &scanner_) {
        useCommands({
            {"project", {}, "Manage projects.",
             [this](exec::ComponentContainer&) -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::ProjectCommand>(store, index, lock, scanning_, workspace_);
             }},
            {"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
             [this](exec::ComponentContainer&) -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::SystemCommand>(scanning_, &lock, &workspace_);
             }},
        });
    }

    domain::ProjectConfig project(const std::string& name, const std::filesystem::path& root,
                                  bool defaultSearch = true) const {
        return domain::ProjectConfig(domain::ProjectName(name), root, {"**/*"}, {}, defaultSearch, true);
    }

    scantest::FakeWorkspaceIndex index;

private:
    app::NioProjectScanner scanner_{1};
    app::ProjectScanning scanning_;
};

}  // namespace vesk::testing
