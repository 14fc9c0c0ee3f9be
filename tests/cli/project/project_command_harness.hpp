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
#include "app/system/scan_test_support.hpp"
#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/invocation.hpp"
#include "vesk/app/common/workspace_resolver.hpp"
#include "vesk/app/ports/document_reader.hpp"
#include "vesk/app/system/operation_report.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/project/project_command.hpp"
#include "vesk/cli/system/system_command.hpp"
#include "vesk/exec/command_runner.hpp"

namespace vesk::scantest {

class MemoryConfigStore : public app::ConfigStore {
public:
    std::optional<domain::VeskConfig> stored;
    int saves = 0;
    std::optional<app::AppException> failSave;

    domain::VeskConfig load(const std::filesystem::path&) const override {
        return stored.value_or(domain::VeskConfig::empty());
    }
    void save(const std::filesystem::path&, const domain::VeskConfig& config) const override {
        auto* self = const_cast<MemoryConfigStore*>(this);
        if (failSave) throw *failSave;
        self->stored = config;
        ++self->saves;
    }
    domain::VeskConfig loadOrBackupResetForUpdate(const std::filesystem::path& file, const Notice&) const override { return load(file); }
};

// Records every owner and whether the lock is still held.
class RecordingWriteLock : public app::WriteLock {
public:
    std::vector<std::string> owners;
    bool held = false;
    bool refuse = false;

    std::unique_ptr<Token> acquire(const std::filesystem::path&, const std::string& command) override {
        if (refuse || held) {
            throw app::AppException(app::AppError::Code::WRITE_LOCKED, "Workspace is locked by vesk sync.",
                                    "Wait for it to finish, then retry.");
        }
        owners.push_back(command);
        held = true;
        return std::make_unique<HeldToken>(held);
    }

private:
    class HeldToken : public Token {
    public:
        explicit HeldToken(bool& held) : held_(held) {}
        void close() override { held_ = false; }

    private:
        bool& held_;
    };
};

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::shared_ptr<const app::Renderable> result;
};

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

class ProjectCommandHarness {
public:
    ProjectCommandHarness()
        : resolver_({{"XDG_CONFIG_HOME", (dirs_ / "config").string()}, {"XDG_STATE_HOME", (dirs_ / "state").string()},
                     {"XDG_DATA_HOME", (dirs_ / "data").string()}},
                    dirs_.folder("work"), dirs_.folder("home"), [](const std::string&) {}),
          workspace_(resolver_),
          scanning_(&store, &index, &scanner_) {
        table_ = {
            {"project", {}, "Manage projects.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::ProjectCommand>(store, noDocuments_, index, lock, scanning_, workspace_);
             }},
            {"system", {}, "Run diagnostics and maintenance; prefer sync for routine use.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::SystemCommand>(scanning_, &lock, &workspace_);
             }},
        };
        runner_ = std::make_unique<exec::CommandRunner>(&workspace_, table_);
    }

    CommandRun run(const std::vector<std::string>& arguments) {
        auto out = std::make_unique<app::BufferWriter>();
        auto err = std::make_unique<app::BufferWriter>();
        app::BufferWriter* outText = out.get();
        app::BufferWriter* errText = err.get();
        app::Invocation invocation(std::move(out), std::move(err), false, false);
        CommandRun run;
        run.exitCode = runner_->run(arguments, invocation);
        run.out = outText->text();
        run.err = errText->text();
        run.result = invocation.result();
        return run;
    }

    domain::ProjectConfig project(const std::string& name, const std::filesystem::path& root,
                                  bool defaultSearch = true) const {
        return domain::ProjectConfig(domain::ProjectName(name), root, {"**/*"}, {}, defaultSearch, true);
    }

    TempTree folders;  // project folders
    MemoryConfigStore store;
    FakeWorkspaceIndex index;
    RecordingWriteLock lock;

private:
    NoDocuments noDocuments_;
    TempTree dirs_;
    app::WorkspaceResolver resolver_;
    app::ActiveWorkspace workspace_;
    app::NioProjectScanner scanner_{1};
    app::ProjectScanning scanning_;
    cli::CommandTable table_;
    std::unique_ptr<exec::CommandRunner> runner_;
};

}  // namespace vesk::scantest
