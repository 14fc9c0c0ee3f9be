/*
 * Answers one search request: it checks the request and parses its lexical texts before reading
 * the configuration, resolves the projects to search, then runs one of three retrieval paths.
 * Lexical and vector modes fetch hits and attach each hit's context here, while hybrid mode passes
 * the checked request on to HybridSearch and takes its matches as returned. The matches then go
 * through SearchResultAssembler. All paths share one index, and vector and hybrid modes share one
 * retriever.
 */
#include "vesk/app/search/document_search.hpp"

#include <algorithm>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/project/project_selection.hpp"
#include "vesk/app/search/candidate_retriever.hpp"
#include "vesk/app/search/hybrid_search.hpp"
#include "vesk/app/search/search_result_assembler.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

constexpr std::int32_t kUnlimited = 2147483647;
// Hybrid search gets at least this many candidates, so a result limit of 10 becomes 40 while 100
// stays 100.
constexpr std::int32_t kMinimumCandidates = 40;

void invalidRequest(const std::string& message, const char* remediation) {
    throw AppException(AppError::Code::INVALID_REQUEST, message, remediation);
}

// Reads the presence flags, so they must be filled in first. The first broken rule decides the
// error, and resultLimit is not looked at when the request is unlimited.
void validate(const DocumentSearch::CheckedRequest& checked) {
    const DocumentSearch::Request& request = checked.request;
    if (!request.unlimited && request.resultLimit < 1) {
        invalidRequest("Search limit must be at least 1.", "Use a positive `--limit`.");
    }
    if (request.pathOnly && (request.fullDocuments || request.includeLineNumbers)) {
        invalidRequest("Path-only output cannot include bodies or line numbers.",
                       "Remove `--full` and `--line-number`, or choose another format.");
    }
    if (request.searchMode == DocumentSearch::Mode::hybrid && !checked.hasQuery && !checked.hasLexicalInput &&
        !checked.hasVectorInput && !checked.hasHydeInput) {
        invalidRequest("Hybrid search requires a query or manual search input.",
                       "Pass a query or one of `--lex`, `--vec`, and `--hyde`.");
    }
    if (request.searchMode != DocumentSearch::Mode::hybrid && !checked.hasQuery) {
        invalidRequest(std::string(DocumentSearch::modeName(request.searchMode)) + " search requires a query.",
                       "Pass a query and retry.");
    }
}

bool requiresVectors(const DocumentSearch::CheckedRequest& checked) {
    switch (checked.request.searchMode) {
        case DocumentSearch::Mode::vector: return true;
        case DocumentSearch::Mode::lexical: return false;
        // Hybrid search with nothing but lexical input can do without vectors; a plain query
        // cannot.
        case DocumentSearch::Mode::hybrid: return checked.hasQuery || checked.hasVectorInput || checked.hasHydeInput;
    }
    return false;
}

std::vector<DocumentSearch::Match> matches(const domain::VeskConfig& config,
                                           std::vector<SearchHit> hits) {
    std::vector<DocumentSearch::Match> result;
    result.reserve(hits.size());
    for (auto& hit : hits) {
        // The context has to be looked up before the hit is moved into the match, because it reads
        // the hit's project and path.
        std::string context = config.effectiveContext(hit.project, hit.path);
        result.push_back(DocumentSearch::Match{std::move(hit), std::move(context)});
    }
    return result;
}

template <class T>
T& require(T* value, const char* name) {
    if (value == nullptr) throw support::MissingValue(name);
    return *value;
}

}  // namespace

std::string DocumentSearch::firstNonBlank(std::initializer_list<std::optional<std::string>> values) {
    for (const auto& value : values) {
        // Relies on isBlank reporting an absent value as blank, since whatever passes is
        // dereferenced.
        if (!support::isBlank(value)) return *value;
    }
    return std::string();
}

// The query "cache" with the intent "eviction" becomes "cache", a line break and "Query intent:
// eviction"; a blank intent leaves the query unchanged.
std::string DocumentSearch::queryWithIntent(const std::string& query, const std::optional<std::string>& intent) {
    if (support::isBlank(intent)) return query;
    return query + "\nQuery intent: " + *intent;
}

DocumentSearch::CheckedRequest DocumentSearch::check(const Request& request) {
    CheckedRequest checked{.request = request};
    checked.hasQuery = !support::isBlank(request.query);
    checked.hasLexicalInput = !support::isBlank(request.lexicalInput);
    checked.hasVectorInput = !support::isBlank(request.vectorInput);
    checked.hasHydeInput = !support::isBlank(request.hydeInput);
    validate(checked);
    // Vector mode skips the lexical parse, so text that the lexical syntax would refuse can still
    // be searched by meaning.
    if (request.searchMode != Mode::vector && checked.hasQuery) {
        checked.queryLexical = CandidateRetriever::parseLexical(*request.query, false);
    }
    if (request.searchMode == Mode::hybrid && checked.hasLexicalInput) {
        checked.manualLexical = CandidateRetriever::parseLexical(*request.lexicalInput, false);
    }
    // Validation has ensured that at least one of these is not blank; in lexical and vector modes
    // the query is present and comes first.
    checked.displayQuery = firstNonBlank({request.query, request.lexicalInput, request.vectorInput, request.hydeInput});
    return checked;
}

// Members are initialised in the order the class declares them, so the index must be declared
// before the retriever and the retriever before the hybrid search. The null check on searchModels
// happens while the retriever is built, ahead of its dereference for the hybrid search.
DocumentSearch::DocumentSearch(const ConfigStore* configStore, SearchIndex* workspaceIndex,
                               SearchModels* searchModels)
    : configStore_(require(configStore, "configStore")),
      workspaceIndex_(require(workspaceIndex, "workspaceIndex")),
      retriever_(std::make_unique<CandidateRetriever>(workspaceIndex_, require(searchModels, "searchModels"))),
      hybridSearch_(std::make_unique<HybridSearch>(*retriever_, workspaceIndex_, *searchModels)) {}

// Defined here, where the types behind the unique_ptr members are complete, as their deletion
// requires.
DocumentSearch::~DocumentSearch() = default;

DocumentSearch::Result DocumentSearch::search(const std::filesystem::path& configFile,
                                              const std::filesystem::path& databaseFile, const Request& request,
                                              const Progress& progress) const {
    if (configFile.empty()) throw support::MissingValue("configFile");
    if (databaseFile.empty()) throw support::MissingValue("databaseFile");
    // An empty callback is replaced by one that does nothing, so the steps below can report
    // without testing it.
    const Progress report = progress ? progress : Progress([](const std::string&) {});
    const CheckedRequest checked = check(request);

    const domain::VeskConfig config = configStore_.load(configFile);
    std::vector<std::string> scope;
    const std::vector<domain::ProjectName> names =
        request.projectScope.empty() ? config.defaultSearchProjects()
                                     : ProjectSelection::resolveExplicitProjectNames(config, request.projectScope);
    for (const auto& name : names) scope.push_back(name.value());

    const std::string mode(modeName(request.searchMode));
    // Only a request without projects gets here, when the configuration has no default ones:
    // explicit names resolve to at least one project or throw. Requests that need vectors then
    // fail as they would on an empty vector index, while purely lexical ones return an empty
    // result.
    if (scope.empty()) {
        if (requiresVectors(checked)) CandidateRetriever::requireVectorHits({});
        return Result(mode, checked.displayQuery, {});
    }

    const std::int32_t limit = request.unlimited ? kUnlimited : request.resultLimit;
    std::vector<Match> found;
    switch (request.searchMode) {
        case Mode::hybrid:
            found = hybridSearch_->search(databaseFile, config, scope, checked, std::max(limit, kMinimumCandidates),
                                          report);
            break;
        case Mode::lexical:
            // The parsed query is present because validation demands a query in this mode and
            // check parses it.
            found = matches(config, workspaceIndex_.lexicalSearch(databaseFile, scope, *checked.queryLexical, limit));
            break;
        case Mode::vector: {
            report("Searching 1 vector query...");
            // The intent is part of the embedded text, behind the prefix that embedQuery adds;
            // lexical mode does not use it for retrieval.
            std::vector<float> embedding = retriever_->embedQuery(queryWithIntent(*request.query, request.intent));
            std::vector<SearchHit> hits = retriever_->vector(databaseFile, scope, embedding, limit);
            // No vector hits at all is an error here, whereas a lexical search without hits
            // returns an empty result.
            CandidateRetriever::requireVectorHits(hits);
            found = matches(config, std::move(hits));
            break;
        }
    }
    return Result(mode, checked.displayQuery,
                  SearchResultAssembler::assembleResults(found, checked.displayQuery, request));
}

}  // namespace vesk::app
