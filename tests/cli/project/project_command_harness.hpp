// Runs the project and system commands through the real command runner with
// in-process fakes of the configuration store, the write lock and the index
// (the scanner and the scan phase are real, over a temporary folder). One
// harness per test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/system/fake_workspace_index.hpp"
#include "common/command_harness.hpp"
#include "vesk/app/ports/document_reader.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/project/project_command.hpp"
#include "vesk/cli/system/system_command.hpp"

namespace vesk::testing {

// The document reads of an index that holds no documents: the commands this
// harness runs read statistics, never files.
class NoDocuments final : public app::DocumentReader {
public:
    std::optional<app::DocumentRead> findDocument(const std::filesystem::path&, const std::string&, const std::string&,
                                                  std::int64_t) override {
        return std::nullopt;
    }
    std::vector<app::DocumentRead> findReadyDocumentsByDocId(const std::filesystem::path&, const std::string&,
                                                             std::int64_t) override {
        return {};
    }
    std::vector<app::DocumentRead> listDocuments(const std::filesystem::path&, const std::string&,
                                                 const std::optional<std::string>&) override {
        return {};
    }
};

class ProjectCommandHarness : public CommandHarness {
public:
    ProjectCommandHarness() : scanning_(&store, &index, &scanner_) {
        useCommands({
            {"project", {}, "Manage projects.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::ProjectCommand>(store, noDocuments_, index, lock, scanning_, workspace_);
             }},
            {"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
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
    NoDocuments noDocuments_;
    app::NioProjectScanner scanner_{1};
    app::ProjectScanning scanning_;
};

}  // namespace vesk::testing
