// DocumentSearch: the service behind every search (lexical, vector, hybrid),
// with the value types one search shares: the mode, the request and its
// checked form, the ranked match, the result item and the renderable result.
// The service is a container singleton without mutable state, so searches
// may run at once; the value types are immutable once built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/config_store.hpp"
#include "vesk/app/ports/search_index.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/domain/search/lexical_query.hpp"

namespace vesk::app {

class CandidateRetriever;
class HybridSearch;

class DocumentSearch {
public:
    enum class Mode { hybrid, lexical, vector };
    static std::string_view modeName(Mode mode);

    struct Request {
        Mode searchMode = Mode::hybrid;
        std::optional<std::string> query;
        std::optional<std::string> lexicalInput;
        std::optional<std::string> vectorInput;
        std::optional<std::string> hydeInput;
        std::optional<std::string> intent;
        std::vector<std::string> projectScope;
        std::int32_t resultLimit = 20;
        bool unlimited = false;
        bool fullDocuments = false;
        bool includeLineNumbers = false;
        bool pathOnly = false;
        bool verbose = false;

        std::string toString() const;  // Request[searchMode=..., ...]
        bool operator==(const Request&) const = default;
    };

    // A request read once on its way in, what the modes take: which of its
    // texts are given (present and not blank), the text shown as the query and
    // the user's lexical texts parsed. Built by check(); not changed after.
    struct CheckedRequest {
        Request request;
        bool hasQuery = false;
        bool hasLexicalInput = false;
        bool hasVectorInput = false;
        bool hasHydeInput = false;
        std::string displayQuery{};                           // the first given text, "" when none
        std::optional<domain::LexicalQuery> queryLexical{};   // the query's, unless in vector mode
        std::optional<domain::LexicalQuery> manualLexical{};  // lexicalInput's, in hybrid mode
    };

    // INVALID_REQUEST for a request its mode cannot run, then for a malformed
    // lexical text, before any configuration, index or model work.
    static CheckedRequest check(const Request& request);

    // One ranked hit before assembly; the hit's score is the one users see.
    struct Match {
        SearchHit hit;
        std::string context;

        std::string toString() const;
        bool operator==(const Match&) const = default;
    };

    struct Item {
        std::string docId;
        std::string virtualPath;
        std::optional<std::string> title;
        double score = 0.0;
        std::optional<std::string> snippet;
        std::optional<std::string> body;
        std::optional<std::int32_t> line;
        std::string context;

        std::string toString() const;
        // Keys in field order; strings left out when absent or empty, score always.
        void writeJson(support::JsonWriter& json) const;
        bool operator==(const Item&) const = default;
    };

    class Result final : public Renderable {
    public:
        Result(std::optional<std::string> mode, std::optional<std::string> query, std::vector<Item> results);

        const std::optional<std::string>& mode() const { return mode_; }
        const std::optional<std::string>& query() const { return query_; }
        const std::vector<Item>& results() const { return results_; }

        // text, json, csv, md or paths.
        void render(OutputFormat format, TextWriter& out) const override;
        // mode, query and results always written, absent ones as null.
        void writeJson(support::JsonWriter& json) const override;
        // The same form; a repeated key is an error naming the property, unknown
        // keys are skipped unless `failOnUnknown`. Throws support::JsonParseError.
        static Result readJson(const support::Json& json, bool failOnUnknown = false);
        std::string toString() const;
        bool operator==(const Result& other) const {
            return mode_ == other.mode_ && query_ == other.query_ && results_ == other.results_;
        }

    private:
        std::optional<std::string> mode_;
        std::optional<std::string> query_;
        std::vector<Item> results_;
    };

    // Receives one human-readable status or trace line per call.
    using Progress = std::function<void(const std::string&)>;

    // The first value that is present and not blank, unchanged; "" when none.
    static std::string firstNonBlank(std::initializer_list<std::optional<std::string>> values);
    // The query, then "\nQuery intent: " and the intent when the intent is not blank.
    static std::string queryWithIntent(const std::string& query, const std::optional<std::string>& intent);

    // Each collaborator is required (MissingValue with its name).
    DocumentSearch(const ConfigStore* configStore, SearchIndex* workspaceIndex, SearchModels* searchModels);
    ~DocumentSearch();
    DocumentSearch(const DocumentSearch&) = delete;
    DocumentSearch& operator=(const DocumentSearch&) = delete;

    // Checks the request, resolves the project scope from the configuration
    // and runs its mode; reads the configuration and queries the index only.
    // An empty path is MissingValue "configFile" / "databaseFile".
    Result search(const std::filesystem::path& configFile, const std::filesystem::path& databaseFile,
                  const Request& request, const Progress& progress) const;

private:
    const ConfigStore& configStore_;
    SearchIndex& workspaceIndex_;
    std::unique_ptr<CandidateRetriever> retriever_;
    std::unique_ptr<HybridSearch> hybridSearch_;
};

}  // namespace vesk::app
