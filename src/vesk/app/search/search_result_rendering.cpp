// The value types of one search: text forms, the five output formats of the
// result and its JSON writer and reader.

#include <set>

#include "vesk/app/common/display_format.hpp"
#include "vesk/app/search/document_search.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

// Used by the toString forms, where an absent value and the text "null" look the same.
std::string optionalText(const std::optional<std::string>& value) { return value ? *value : std::string("null"); }

std::string listText(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + values[i];
    return out + "]";
}

std::string flag(bool value) { return value ? "true" : "false"; }

// Returns a reference into the item, so the item must outlive its use. Items built for full
// documents carry a body and an empty snippet, the others a snippet and no body. The result can
// still be absent or blank, so callers test it before writing.
const std::optional<std::string>& bodyOrSnippet(const DocumentSearch::Item& item) {
    if (!support::isBlank(item.body)) return item.body;
    return item.snippet;
}

// Each item is a location line, title, score, optional context, an empty line and then the text.
// The title line is written even when there is no title.
void renderText(const std::vector<DocumentSearch::Item>& items, TextWriter& out) {
    if (items.empty()) {
        out.line("No results found.");
        return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const DocumentSearch::Item& item = items[i];
        std::string location = item.virtualPath;
        // The line number is added only beside a snippet, as in a.md:12. A full-document item also
        // has a line, but its snippet is empty, so its path stays bare.
        if (item.line && *item.line >= 1 && !support::isBlank(item.snippet)) location += ":" + std::to_string(*item.line);
        out.line(location + " " + item.docId);
        out.line("Title: " + item.title.value_or(std::string()));
        out.line("Relevance score: " + support::javaDouble(item.score));
        if (!support::isBlank(item.context)) out.line("Context: " + item.context);
        out.line("");
        const std::optional<std::string>& text = bodyOrSnippet(item);
        if (!support::isBlank(text)) out.line(*text);
        // Two empty lines separate neighbouring items, and none follow the last one.
        if (i + 1 < items.size()) {
            out.line("");
            out.line("");
        }
    }
}

void renderCsv(const std::vector<DocumentSearch::Item>& items, TextWriter& out) {
    // The column order here must match the order of the cells below. An empty result still writes
    // this header.
    out.line("docId,virtualPath,title,score,context,snippet,body");
    for (const DocumentSearch::Item& item : items) {
        // Text cells go through csvCell, while the score is a formatted number and is written
        // directly.
        out.line(DisplayFormat::csvCell(item.docId) + "," + DisplayFormat::csvCell(item.virtualPath) + "," +
                 DisplayFormat::csvCell(item.title) + "," + support::javaDouble(item.score) + "," +
                 DisplayFormat::csvCell(item.context) + "," + DisplayFormat::csvCell(item.snippet) + "," +
                 DisplayFormat::csvCell(item.body));
    }
}

// An empty result writes nothing at all, unlike the text form with its message and the CSV form
// with its header.
void renderMarkdown(const std::vector<DocumentSearch::Item>& items, TextWriter& out) {
    for (const DocumentSearch::Item& item : items) {
        out.line("### " + item.docId + " " + item.virtualPath);
        out.line("");
        if (!support::isBlank(item.context)) {
            out.line("**Context:** " + item.context);
            out.line("");
        }
        const std::optional<std::string>& text = bodyOrSnippet(item);
        if (!support::isBlank(text)) {
            out.line("```text");
            out.line(*text);
            out.line("```");
            out.line("");
        }
    }
}

// JSON null means absent, and any other type than a string is an error that carries the property's
// path. The caller decides whether absent stays absent or becomes an empty string.
std::optional<std::string> readOptionalString(const support::Json& value, const std::string& name) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw support::JsonParseError(name + ": expected a string");
    return value.get<std::string>();
}

// Properties may come in any order, and those left out keep the defaults of a new Item. The path
// names the item's place in the list, so an error reads like "results[2].score: expected a
// number".
DocumentSearch::Item readItem(const support::Json& json, const std::string& path, bool failOnUnknown) {
    if (!json.is_object()) throw support::JsonParseError(path + ": expected an object");
    DocumentSearch::Item item;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const std::string& key = it.key();
        const support::Json& value = it.value();
        const std::string name = path + "." + key;
        if (key == "docId") {
            // This field is not optional in Item, so null is stored as an empty string. The title,
            // snippet and body keep null as absent.
            item.docId = readOptionalString(value, name).value_or(std::string());
        } else if (key == "virtualPath") {
            item.virtualPath = readOptionalString(value, name).value_or(std::string());
        } else if (key == "title") {
            item.title = readOptionalString(value, name);
        } else if (key == "score") {
            // Null is not a number, so a null score is rejected, whereas a null line is simply
            // left unset.
            if (!value.is_number()) throw support::JsonParseError(name + ": expected a number");
            item.score = value.get<double>();
        } else if (key == "snippet") {
            item.snippet = readOptionalString(value, name);
        } else if (key == "body") {
            item.body = readOptionalString(value, name);
        } else if (key == "line") {
            if (value.is_null()) continue;
            // A fractional value such as 12.5 is refused instead of being cut to 12.
            if (!value.is_number_integer()) throw support::JsonParseError(name + ": expected an integer");
            item.line = value.get<std::int32_t>();
        } else if (key == "context") {
            item.context = readOptionalString(value, name).value_or(std::string());
        } else if (failOnUnknown) {
            // Reached only for names no branch above knows. With failOnUnknown off they are
            // skipped.
            throw support::JsonParseError(name + ": unknown property");
        }
    }
    return item;
}

}  // namespace

std::string_view DocumentSearch::modeName(Mode mode) {
    switch (mode) {
        case Mode::hybrid: return "hybrid";
        case Mode::lexical: return "lexical";
        case Mode::vector: return "vector";
    }
    // Reached only by a value outside the enumerators. Leaving default out of the switch lets
    // compilers warn when a new mode is not handled.
    return "hybrid";
}

std::string DocumentSearch::Request::toString() const {
    return "Request[searchMode=" + std::string(modeName(searchMode)) + ", query=" + optionalText(query) +
           ", lexicalInput=" + optionalText(lexicalInput) + ", vectorInput=" + optionalText(vectorInput) +
           ", hydeInput=" + optionalText(hydeInput) + ", intent=" + optionalText(intent) +
           ", projectScope=" + listText(projectScope) + ", resultLimit=" + std::to_string(resultLimit) +
           ", unlimited=" + flag(unlimited) + ", fullDocuments=" + flag(fullDocuments) +
           ", includeLineNumbers=" + flag(includeLineNumbers) + ", pathOnly=" + flag(pathOnly) +
           ", verbose=" + flag(verbose) + "]";
}

std::string DocumentSearch::Match::toString() const {
    return "Match[hit=" + hit.toString() + ", context=" + context + "]";
}

std::string DocumentSearch::Item::toString() const {
    return "Item[docId=" + docId + ", virtualPath=" + virtualPath + ", title=" + optionalText(title) +
           ", score=" + support::javaDouble(score) + ", snippet=" + optionalText(snippet) +
           ", body=" + optionalText(body) + ", line=" + (line ? std::to_string(*line) : std::string("null")) +
           ", context=" + context + "]";
}

// The names must stay the ones readItem looks for, or written results could no longer be read
// back. The score is written every time and the line only when set, which the reader accepts
// because a missing property is no error.
void DocumentSearch::Item::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.fieldIfPresent("docId", std::string_view(docId));
    json.fieldIfPresent("virtualPath", std::string_view(virtualPath));
    json.fieldIfPresent("title", title);
    json.key("score").value(score);
    json.fieldIfPresent("snippet", snippet);
    json.fieldIfPresent("body", body);
    if (line) json.key("line").value(*line);
    json.fieldIfPresent("context", std::string_view(context));
    json.endObject();
}

DocumentSearch::Result::Result(std::optional<std::string> mode, std::optional<std::string> query,
                               std::vector<Item> results)
    : mode_(std::move(mode)), query_(std::move(query)), results_(std::move(results)) {}

// A new output format needs its own case, because a value that matches none of them writes
// nothing.
void DocumentSearch::Result::render(OutputFormat format, TextWriter& out) const {
    switch (format) {
        case OutputFormat::text: renderText(results_, out); return;
        case OutputFormat::json: renderJson(out, "Could not render search results as JSON."); return;
        case OutputFormat::csv: renderCsv(results_, out); return;
        case OutputFormat::md: renderMarkdown(results_, out); return;
        case OutputFormat::paths:
            // One path per result in rank order. A path that occurs in several results is
            // repeated.
            for (const Item& item : results_) out.line(item.virtualPath);
            return;
    }
}

void DocumentSearch::Result::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.key("mode");
    // An absent mode or query is written as an explicit null, so both keys are in every result,
    // and readJson turns the null back into an absent value.
    mode_ ? json.value(*mode_) : json.null();
    json.key("query");
    query_ ? json.value(*query_) : json.null();
    json.key("results").beginArray();
    for (const Item& item : results_) item.writeJson(json);
    json.endArray();
    json.endObject();
}

// Builds a result from the form writeJson produces. Nothing is returned until the whole object has
// been read, so one bad item fails the entire read.
DocumentSearch::Result DocumentSearch::Result::readJson(const support::Json& json, bool failOnUnknown) {
    if (!json.is_object()) throw support::JsonParseError("expected a search result object");
    std::optional<std::string> mode;
    std::optional<std::string> query;
    std::vector<Item> results;
    std::set<std::string> seen;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const std::string& key = it.key();
        // Tested before the name is looked at, so a repeated key is an error even when it is
        // unknown and failOnUnknown is off.
        if (!seen.insert(key).second) throw support::JsonParseError("Duplicate property: " + key);
        const support::Json& value = it.value();
        if (key == "mode") {
            mode = readOptionalString(value, key);
        } else if (key == "query") {
            query = readOptionalString(value, key);
        } else if (key == "results") {
            // A null list reads as no results, the same as a missing one.
            if (value.is_null()) continue;
            if (!value.is_array()) throw support::JsonParseError("results: expected an array");
            for (std::size_t i = 0; i < value.size(); ++i) {
                results.push_back(readItem(value[i], "results[" + std::to_string(i) + "]", failOnUnknown));
            }
        } else if (failOnUnknown) {
            throw support::JsonParseError(key + ": unknown property");
        }
    }
    return Result(std::move(mode), std::move(query), std::move(results));
}

std::string DocumentSearch::Result::toString() const {
    std::string items = "[";
    for (std::size_t i = 0; i < results_.size(); ++i) items += (i > 0 ? ", " : "") + results_[i].toString();
    // The list text was opened with a bracket but not closed, so the first of the two closing
    // brackets ends the list and the second the Result.
    return "Result[mode=" + optionalText(mode_) + ", query=" + optionalText(query_) + ", results=" + items + "]]";
}

}  // namespace vesk::app
