// `vesk search` (alias `s`) and its mode subcommands `hybrid`, `lexical` and
// `vector`: checks the option combinations the parser cannot, fills one
// search request, runs the search service and emits its result. Only reads;
// takes no write lock. One object per run, used by the thread that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/app/common/active_workspace.hpp"
#include "vesk/app/common/output_format.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/common/project_scope_mixin.hpp"

namespace vesk::cli {

// The manual hybrid inputs: one group on `search` itself, another on `search hybrid`.
class HybridOptionsMixin {
public:
    void declare(CommandSpec& spec);
    // Any of the four given, blank texts included.
    bool hasAnySearchOption() const;

    std::optional<std::string> lexicalInput;
    std::optional<std::string> vectorInput;
    std::optional<std::string> hydeInput;
    std::optional<std::string> intent;
};

// Limit, output and line options, declared on `search` and inherited by its subcommands.
class SearchCommonMixin {
public:
    void declare(CommandSpec& spec);
    // The usage errors of options given at several levels; raised for `spec`.
    void validate(const CommandSpec& spec) const;
    static int countMatchedOptions(const CommandSpec& spec, const std::vector<std::string>& names);
    static void rejectRepeated(const CommandSpec& spec, const std::string& name);

    std::int32_t limit = 20;
    bool unlimited = false;
    bool fullDocuments = false;
    bool includeLineNumbers = false;
    app::OutputFormat format = app::OutputFormat::text;
};

class SearchCommand final : public CliCommand {
public:
    SearchCommand(const app::DocumentSearch& documentSearch, const app::ActiveWorkspace& workspace);

    void declare(CommandSpec& spec) override;
    int call() override;

    // Shows one line the search reports: a progress line, or a verbose trace
    // line, which stays on screen as a line of its own.
    static void showSearchLine(app::Invocation& invocation, const std::string& line);

private:
    int hybrid();
    int lexical();
    int vector();
    CommandSpec& validateExplicitSubcommand();
    int execute(app::DocumentSearch::Mode mode, const std::optional<std::string>& query,
                const std::optional<std::string>& lexicalInput, const std::optional<std::string>& vectorInput,
                const std::optional<std::string>& hydeInput, const std::optional<std::string>& intent,
                const CommandSpec& spec);

    const app::DocumentSearch& documentSearch_;
    const app::ActiveWorkspace& workspace_;
    std::optional<std::string> query_;
    ProjectScopeMixin projectScope_;
    SearchCommonMixin common_;
    HybridOptionsMixin hybrid_;
    // The subcommands' own parameters and options.
    std::optional<std::string> subcommandQuery_;
    HybridOptionsMixin hybridSubcommand_;
    std::optional<std::string> vectorIntent_;
};

}  // namespace vesk::cli
