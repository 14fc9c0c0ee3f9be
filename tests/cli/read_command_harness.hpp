// Runs the reading commands (project list/show/files, context, get) through
// the real command runner with in-process fakes: a configuration held in
// memory, a recording write lock and an index of stored documents. One
// harness per test.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/system/fake_workspace_index.hpp"
#include "common/command_harness.hpp"
#include "vesk/app/system/project_scanning.hpp"
#include "vesk/cli/context/context_command.hpp"
#include "vesk/cli/get/get_command.hpp"
#include "vesk/cli/project/project_command.hpp"

namespace vesk::testing {

// Answers the read queries from documents put in by the test, with the
// orderings and body limit of the real index.
class StoredDocumentsIndex : public scantest::FakeWorkspaceIndex, public app::DocumentReader {
public:
    using DocumentRead = app::DocumentRead;

    // A ready text document whose hash starts with `hashPrefix` (padded to a full hash).
    DocumentRead& ready(const std::string& project, const std::string& path, const std::string& body,
                        const std::string& hashPrefix = "0123456789") {
        DocumentRead document;
        document.project = project;
        document.path = path;
        document.contentHash = hashPrefix + std::string(64 - hashPrefix.size(), '0');
        document.bodySizeBytes = static_cast<std::int64_t>(body.size());
        document.body = body;
        return put(std::move(document));
    }
    DocumentRead& pending(const std::string& project, const std::string& path) {
        DocumentRead document;
        document.project = project;
        document.path = path;
        document.fileType = domain::FileType::PDF;
        document.status = domain::ExtractionStatus::PENDING;
        return put(std::move(document));
    }

    std::vector<std::int64_t> bodyLimits;  // the limit of every body read, in order

    std::optional<DocumentRead> findDocument(const std::filesystem::path&, const std::string& project,
                                             const std::string& path, std::int64_t limit) override {
        bodyLimits.push_back(limit);
        const auto found = documents_.find({project, path});
        if (found == documents_.end()) return std::nullopt;
        return limited(found->second, limit);
    }
    std::vector<DocumentRead> findReadyDocumentsByDocId(const std::filesystem::path&, const std::string& docId,
                                                        std::int64_t limit) override {
        bodyLimits.push_back(limit);
        std::vector<DocumentRead> found;
        for (const auto& [key, document] : documents_) {
            if (document.status == domain::ExtractionStatus::READY && docId == "@" + document.contentHash->substr(0, 6)) {
                found.push_back(limited(document, limit));
            }
        }
        return found;
    }
    std::vector<DocumentRead> listDocuments(const std::filesystem::path&, const std::string& project,
                                            const std::optional<std::string>& prefix) override {
        std::vector<DocumentRead> listed;
        const std::string p = prefix.value_or("");
        for (const auto& [key, document] : documents_) {
            if (key.first != project) continue;
            if (!p.empty() && key.second != p && !key.second.starts_with(p + "/")) continue;
            DocumentRead bare = document;
            bare.body.reset();
            bare.bodySizeBytes = 0;
            listed.push_back(std::move(bare));
        }
        return listed;
    }

private:
    DocumentRead& put(DocumentRead document) {
        auto key = std::make_pair(document.project, document.path);
        return documents_[key] = std::move(document);
    }
    static DocumentRead limited(DocumentRead document, std::int64_t limit) {
        if (document.bodySizeBytes > limit) document.body.reset();
        return document;
    }

    // Ordered by project, then path in byte order, as the database orders them.
    std::map<std::pair<std::string, std::string>, DocumentRead> documents_;
};

class ReadCommandHarness : public CommandHarness {
public:
    // `extra` adds commands of the test's own making to the table.
    explicit ReadCommandHarness(cli::CommandTable extra = {}) : scanning_(&store, &index, &scanner_) {
        cli::CommandTable table = {
            {"project", {}, "Manage projects.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::ProjectCommand>(store, index, index, lock, scanning_, workspace_);
             }},
            {"get", {}, "Resolve targets and return indexed document content.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::GetCommand>(store, index, workspace_);
             }},
            {"context", {}, "Manage global or project path context.",
             [this]() -> std::unique_ptr<cli::CliCommand> {
                 return std::make_unique<cli::ContextCommand>(store, lock, workspace_);
             }},
        };
        table.insert(table.end(), extra.begin(), extra.end());
        useCommands(std::move(table));
    }

    // Projects named `names`, each rooted in its own folder under `folders`.
    void configure(const std::vector<std::string>& names, std::vector<domain::ContextConfig> contexts = {}) {
        std::vector<domain::ProjectConfig> projects;
        for (const std::string& name : names) {
            projects.emplace_back(domain::ProjectName(name), folders.folder(name), std::vector<std::string>{"**/*"},
                                  std::vector<std::string>{}, true, true);
        }
        store.stored = domain::VeskConfig(1, std::move(projects), std::move(contexts));
    }

    StoredDocumentsIndex index;

private:
    app::NioProjectScanner scanner_{1};
    app::ProjectScanning scanning_;
};

}  // namespace vesk::testing
