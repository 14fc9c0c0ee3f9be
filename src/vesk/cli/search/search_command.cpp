/*
 * Turns one `search` command line into a request for the document search service and hands the
 * answer to the invocation for output. Declaring the options comes first and ties them to fields
 * of the command object, parsing then fills those fields, and a handler reads them: `call()` for
 * plain `search`, or the lambda of the chosen subcommand. Each handler validates, then passes its
 * mode and inputs to `execute()`, which adds the shared scope, limit and format. Plain `search`
 * and its subcommands keep their queries in separate fields, so a mix of the two can be detected
 * and refused.
 */
#include "vesk/cli/search/search_command.hpp"

#include "vesk/domain/search/lexical_query.hpp"

#include <charconv>
#include <memory>

#include "vesk/cli/parser/command_line.hpp"
#include "vesk/cli/vesk_command.hpp"

namespace vesk::cli {

namespace {

constexpr const char* kQueryLabel = "<query>";
constexpr const char* kHybridQueryHelp = "Natural-language query expanded into lexical, vector, and HyDE inputs.";

// The setter keeps a reference to `target`, so the target must outlive the spec; the callers pass
// members of the command object. A `minArity` of 0 makes the query optional and 1 makes it
// required, while more than one is never accepted.
PositionalSpec queryParameter(std::optional<std::string>& target, std::string description, int minArity) {
    PositionalSpec positional;
    positional.paramLabel = kQueryLabel;
    positional.description = {std::move(description)};
    positional.minArity = minArity;
    positional.maxArity = 1;
    positional.setValue = [&target](const std::string& value) { target = value; };
    return positional;
}

// Takes the option by value and returns the marked copy, so a declaration can be wrapped in place.
// The mark is what lets `search lexical q --limit 5` work although `--limit` is declared on
// `search`.
OptionSpec inherited(OptionSpec option) {
    option.inherited = true;
    return option;
}

}  // namespace

// The options write into this object's own fields, so each place that declares the group needs its
// own instance, and the instance must stay where it is until parsing is over.
void HybridOptionsMixin::declare(CommandSpec& spec) {
    spec.addOption(OptionSpec::value({"--lex"}, "<text>", {"Lexical input; overrides query expansion."}, lexicalInput));
    spec.addOption(OptionSpec::value({"--vec"}, "<text>", {"Vector input; overrides query expansion."}, vectorInput));
    spec.addOption(OptionSpec::value({"--hyde"}, "<text>", {"HyDE passage; overrides query expansion."}, hydeInput));
    spec.addOption(OptionSpec::value({"--intent"}, "<text>", {"Disambiguating background; not searched alone."}, intent));
}

// `--intent` counts here as well, although it is no search input by itself: `search --intent x
// lexical q` is therefore refused by `validateExplicitSubcommand()` instead of losing the intent
// unnoticed.
bool HybridOptionsMixin::hasAnySearchOption() const {
    return lexicalInput.has_value() || vectorInput.has_value() || hydeInput.has_value() || intent.has_value();
}

// The setters write to this one object at whatever level an option is given, so a second value
// would simply replace the first. That is why `validate()` counts the matches after parsing.
void SearchCommonMixin::declare(CommandSpec& spec) {
    OptionSpec limitOption = OptionSpec::value(
        {"--limit"}, "<num>", {"Maximum results, at least 1 (default: ${DEFAULT-VALUE}); conflicts with --no-limit."},
        [this](const std::string& text) {
            std::int32_t value = 0;
            // The whole text must be one number that fits 32 bits. `20x` stops early at `x`,
            // `3000000000` reports out of range, and an empty text or `+5` is no number for
            // `from_chars`; each ends in the conversion error.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size()) {
                throw ConversionException("'" + text + "' is not an int");
            }
            limit = value;
        });
    // Must stay equal to the initializer of `limit` in the header, or the help would show another
    // default than the one a plain search uses.
    limitOption.defaultValue = "20";
    spec.addOption(inherited(std::move(limitOption)));
    spec.addOption(inherited(OptionSpec::flag({"--no-limit"}, {"Return all matches; conflicts with --limit."}, unlimited)));
    spec.addOption(
        inherited(OptionSpec::flag({"--full"}, {"Return full bodies; incompatible with --format=paths."}, fullDocuments)));
    spec.addOption(inherited(
        OptionSpec::flag({"--line-number"}, {"Include line numbers; incompatible with --format=paths."}, includeLineNumbers)));
    OptionSpec formatOption = OptionSpec::value(
        {"-f", "--format"}, "<format>",
        {"Output format: ${COMPLETION-CANDIDATES} (default: ${DEFAULT-VALUE}).",
         "The paths format returns paths only and conflicts with --full/--line-number."},
        [this](const std::string& text) {
            // An unknown name leaves `format` untouched and raises the error. The names in that
            // message and in the completion candidates below are written out by hand, so a new
            // format has to be added to both.
            std::optional<app::OutputFormat> parsed = app::parseOutputFormat(text);
            if (!parsed) throw ConversionException("expected one of text, json, csv, md, paths but was '" + text + "'");
            format = *parsed;
        });
    formatOption.defaultValue = "text";
    formatOption.completionCandidates = {"text", "json", "csv", "md", "paths"};
    spec.addOption(inherited(std::move(formatOption)));
}

// Returns the total over all `names`, not a count per name. Without a parse result the total is 0,
// so the checks built on it pass.
int SearchCommonMixin::countMatchedOptions(const CommandSpec& spec, const std::vector<std::string>& names) {
    const ParseResult* result = spec.parseResult();
    return result == nullptr ? 0 : result->countMatchedOptions(names);
}

// Catches an option given before and after the subcommand name, as in `search --full lexical q
// --full`, where the count is 2.
void SearchCommonMixin::rejectRepeated(const CommandSpec& spec, const std::string& name) {
    if (countMatchedOptions(spec, {name}) >= 2) {
        throw ParameterException("Option `" + name + "` may be specified only once.", &spec);
    }
}

void SearchCommonMixin::validate(const CommandSpec& spec) const {
    // One of each adds up to 2, and so do two `--limit`, which is why neither name needs a
    // `rejectRepeated()` call below.
    if (countMatchedOptions(spec, {"--limit", "--no-limit"}) >= 2) {
        throw ParameterException("`--limit` and `--no-limit` are mutually exclusive.", &spec);
    }
    rejectRepeated(spec, "--full");
    rejectRepeated(spec, "--line-number");
    rejectRepeated(spec, "--format");
}

namespace {

// How the search's verbose trace lines begin (U+2514 U+2500 and a blank).
constexpr std::string_view kTraceLineStart = "\u2514\u2500 ";

// Queries past these limits are refused before they reach the index.
std::string lexicalLimitsHelp() {
    using Query = domain::LexicalQuery;
    // The numbers come from the constants of `LexicalQuery`, so the help follows when a limit
    // changes.
    return "Lexical queries take at most " + std::to_string(Query::kMaxCharacters) + " characters, " +
           std::to_string(Query::kMaxClauses) + " words and phrases, and " + std::to_string(Query::kMaxExclusions) +
           " exclusions.";
}

}  // namespace

// Keeps references only: the search service and the workspace must outlive the command.
SearchCommand::SearchCommand(const app::DocumentSearch& documentSearch, const app::ActiveWorkspace& workspace)
    : documentSearch_(documentSearch), workspace_(workspace) {}

void SearchCommand::declare(CommandSpec& spec) {
    spec.description({"Hybrid search using lexical, vector, and HyDE retrieval (default mode).",
                      "Provide <query> or --lex/--vec/--hyde; omitting -p uses default search scope.",
                      "Use explicit hybrid when the query equals a subcommand name.",
                      lexicalLimitsHelp()});
    // The query is optional here because `--lex`, `--vec` or `--hyde` can stand in for it; the
    // parser alone does not insist on either.
    spec.addPositional(queryParameter(query_, kHybridQueryHelp, 0));
    hybrid_.declare(spec);
    common_.declare(spec);
    projectScope_.declare(spec);

    auto hybridSpec = std::make_unique<CommandSpec>("hybrid");
    hybridSpec->aliases({"h"});
    hybridSpec->description({"Search using lexical, vector, and HyDE retrieval.",
                             "Provide <query> or --lex/--vec/--hyde; omitting -p uses default search scope."});
    // `subcommandQuery_` is the target in all three subcommands. They can share it because one run
    // executes a single leaf.
    hybridSpec->addPositional(queryParameter(subcommandQuery_, kHybridQueryHelp, 0));
    hybridSubcommand_.declare(*hybridSpec);
    // The handler captures `this`, so the command object must still be alive, at the same address,
    // when the spec is executed.
    hybridSpec->execute([this] { return hybrid(); });
    spec.addSubcommand(std::move(hybridSpec));

    auto lexicalSpec = std::make_unique<CommandSpec>("lexical");
    lexicalSpec->aliases({"l"});
    lexicalSpec->description(
        {"Search by keywords, phrases, and exclusions.", "Omitting -p uses default search scope.", lexicalLimitsHelp()});
    lexicalSpec->addPositional(queryParameter(subcommandQuery_, "Lexical query.", 1));
    lexicalSpec->execute([this] { return lexical(); });
    spec.addSubcommand(std::move(lexicalSpec));

    auto vectorSpec = std::make_unique<CommandSpec>("vector");
    vectorSpec->aliases({"v"});
    vectorSpec->description(
        {"Search by direct query embedding and semantic similarity.", "Omitting -p uses default search scope."});
    vectorSpec->addPositional(queryParameter(subcommandQuery_, "Natural-language text to embed directly.", 1));
    // `vector` declares its own `--intent` instead of the hybrid group, since it takes no separate
    // lexical, vector or HyDE input.
    vectorSpec->addOption(OptionSpec::value({"--intent"}, "<text>",
                                            {"Disambiguating background; not an extra retrieval input."}, vectorIntent_));
    vectorSpec->execute([this] { return vector(); });
    spec.addSubcommand(std::move(vectorSpec));
}

// Runs when no subcommand was named, so it reads `query_` and `hybrid_` and reports usage errors
// against the `search` spec itself.
int SearchCommand::call() {
    common_.validate(spec());
    return execute(app::DocumentSearch::Mode::hybrid, query_, hybrid_.lexicalInput, hybrid_.vectorInput,
                   hybrid_.hydeInput, hybrid_.intent, spec());
}

int SearchCommand::hybrid() {
    CommandSpec& leaf = validateExplicitSubcommand();
    return execute(app::DocumentSearch::Mode::hybrid, subcommandQuery_, hybridSubcommand_.lexicalInput,
                   hybridSubcommand_.vectorInput, hybridSubcommand_.hydeInput, hybridSubcommand_.intent, leaf);
}

// The empty optionals mark the hybrid inputs as not given; only the query text and the common
// options reach a lexical search.
int SearchCommand::lexical() {
    CommandSpec& leaf = validateExplicitSubcommand();
    return execute(app::DocumentSearch::Mode::lexical, subcommandQuery_, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, leaf);
}

int SearchCommand::vector() {
    CommandSpec& leaf = validateExplicitSubcommand();
    return execute(app::DocumentSearch::Mode::vector, subcommandQuery_, std::nullopt, std::nullopt, std::nullopt,
                   vectorIntent_, leaf);
}

// Shared first step of the subcommand handlers. Inputs placed before the subcommand name land in
// `query_` or `hybrid_`, which those handlers do not read: `search --lex a vector b` would lose
// `a`, so it is refused. The leaf is returned so that later errors name the subcommand the user
// typed.
CommandSpec& SearchCommand::validateExplicitSubcommand() {
    CommandSpec& leaf = leafSpec();
    if (query_.has_value() || hybrid_.hasAnySearchOption()) {
        throw ParameterException("Default hybrid inputs cannot be combined with an explicit search subcommand.", &leaf);
    }
    common_.validate(leaf);
    return leaf;
}

int SearchCommand::execute(app::DocumentSearch::Mode mode, const std::optional<std::string>& query,
                           const std::optional<std::string>& lexicalInput,
                           const std::optional<std::string>& vectorInput, const std::optional<std::string>& hydeInput,
                           const std::optional<std::string>& intent, const CommandSpec& spec) {
    app::Invocation& run = VeskCommand::invocation(&spec);
    // The cast gives null when the root spec belongs to some other object; verbose output is then
    // off.
    auto* root = dynamic_cast<VeskCommand*>(spec.root().userObject());

    app::DocumentSearch::Request request;
    request.searchMode = mode;
    request.query = query;
    request.lexicalInput = lexicalInput;
    request.vectorInput = vectorInput;
    request.hydeInput = hydeInput;
    request.intent = intent;
    request.projectScope = projectScope_.projects();
    request.resultLimit = common_.limit;
    request.unlimited = common_.unlimited;
    request.fullDocuments = common_.fullDocuments;
    request.includeLineNumbers = common_.includeLineNumbers;
    // Paths output needs no document text, so the service is told through the request, before the
    // search runs, and not only when the result is rendered.
    request.pathOnly = common_.format == app::OutputFormat::paths;
    request.verbose = root != nullptr && root->verbose();

    const app::WorkspaceSelection selection = workspace_.requireSelectedWorkspace();
    // The callback borrows `run` by reference, so it may be called only while `search()` is in
    // progress. The result is held by a shared pointer because `emit()` takes it over in that
    // form.
    auto result = std::make_shared<app::DocumentSearch::Result>(documentSearch_.search(
        selection.configFile(), selection.dbFile(), request,
        [&run](const std::string& line) { showSearchLine(run, line); }));
    run.emit(std::move(result), common_.format);
    return 0;
}

void SearchCommand::showSearchLine(app::Invocation& invocation, const std::string& line) {
    // `rfind` with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the rest of the line.
    if (line.rfind(kTraceLineStart, 0) == 0) {
        // A trace line is a record to read afterwards, not a state that the
        // next line replaces: it ends any open progress line and stays.
        invocation.finishProgress();
        invocation.err().line(line);
        invocation.err().flush();
        return;
    }
    // Everything without the trace prefix is treated as a passing state and goes to the progress
    // display.
    invocation.progress(app::ProgressEvent(line));
}

}  // namespace vesk::cli
