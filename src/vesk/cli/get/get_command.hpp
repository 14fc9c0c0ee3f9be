// `vesk get`: resolves DocIDs, virtual and project paths (single or glob) and
// filesystem paths inside configured roots to indexed documents and prints
// their stored text, optionally cut to a window of lines. Targets fail or are
// skipped one by one on standard error; the exit code tells whether all, some
// or none failed. Only reads. One object per run, used by the thread that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/output_format.hpp"
#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/document_reader.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/domain/config/vesk_config.hpp"
#include "vesk/domain/document/virtual_path.hpp"

namespace vesk::cli {

class GetCommand final : public CliCommand {
public:
    struct Item {
        std::string virtualPath;
        std::string body;
        std::string context;

        std::string toString() const;
        void writeJson(support::JsonWriter& json) const;
        bool operator==(const Item&) const = default;
    };

    class Result final : public app::Renderable {
    public:
        explicit Result(std::vector<Item> items) : items_(std::move(items)) {}

        const std::vector<Item>& items() const { return items_; }
        void render(app::OutputFormat format, app::TextWriter& out) const override;
        void renderCsv(app::TextWriter& out) const;
        void renderDocuments(app::TextWriter& out, bool markdown) const;
        void writeJson(support::JsonWriter& json) const override;
        std::string toString() const;
        bool operator==(const Result& other) const { return items_ == other.items_; }

    private:
        std::vector<Item> items_;
    };

    static constexpr std::int64_t kDefaultMaxSize = 10240;

    GetCommand(const app::ConfigStore& configStore, app::DocumentReader& workspaceIndex,
               const app::ActiveWorkspace& workspace);

    void declare(CommandSpec& spec) override;
    int call() override;

    // The --max-size syntax: bytes, or a number with B, KB, KiB, MB, MiB, GB or
    // GiB in any case. Refusals are usage errors raised for `spec` (may be null).
    static std::int64_t parseFileSize(const std::optional<std::string>& text, const CommandSpec* spec);
    // Any of * ? { [ makes a path a pattern.
    static bool containsGlob(std::string_view text);
    // The window of lines the options ask for, always ending in one "\n";
    // the body unchanged when no line option is given.
    static std::string selectLines(std::string body, std::optional<std::int32_t> startLine,
                                   std::optional<std::int32_t> maxLines, bool lineNumber);

private:
    void validate() const;
    void resolveTarget(const std::string& target);
    void resolveDocId(const std::string& target);
    void resolveVirtualPath(const std::string& target, const domain::VirtualPath::Input& input);
    void resolveFilesystemPath(const std::string& target);
    void readDocument(const domain::ProjectConfig& project, const std::string& path);
    void addDocument(app::DocumentRead document);
    std::string tooLarge(const std::string& virtualPath, std::int64_t size) const;
    std::int64_t bodyReadLimit() const;
    void add(Item item);
    void skip(const std::string& message);
    void fail(const std::string& message);

    const app::ConfigStore& configStore_;
    app::DocumentReader& workspaceIndex_;
    const app::ActiveWorkspace& workspace_;

    // Set by the parser.
    std::vector<std::string> targets_;
    std::optional<std::int32_t> startLine_;
    std::optional<std::int32_t> maxLines_;
    bool lineNumber_ = false;
    std::optional<std::string> maxSize_;
    app::OutputFormat format_ = app::OutputFormat::text;

    // Per run, set up by call().
    std::optional<domain::VeskConfig> config_;
    std::filesystem::path databaseFile_;
    app::Invocation* invocation_ = nullptr;
    std::vector<Item> items_;
    int delivered_ = 0;
    int failed_ = 0;
    std::int64_t byteLimit_ = kDefaultMaxSize;
};

}  // namespace vesk::cli
