/*
 * Compares the complete output of a search result in five formats with literal text, then checks
 * that the JSON form can be read back. Three builders supply items that differ in which fields are
 * missing: one with a snippet, one with a whole document and one with little more than a path. The
 * output is collected in memory and compared as a whole, so a stray space or line break fails a
 * test.
 */
#include <gtest/gtest.h>

#include "vesk/app/search/document_search.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {
namespace {

// The quotes and the line break in the snippet exercise escaping: JSON puts a backslash before
// each quote and writes the break as an escape, while CSV doubles the quotes and keeps the break
// inside the quoted field.
DocumentSearch::Item snippetItem() {
    return {"@abc123", "vesk://docs/notes/plan.md", "Plan", 0.5, "first \"quoted\"\nsecond", std::nullopt, 12,
            "Team notes"};
}

DocumentSearch::Item bareItem() {
    // Full-document item without title or context, on a unicode path.
    return {"", "vesk://docs/r\u00E9sum\u00E9 \U0001F4C4.txt", std::nullopt, 1.0, "", "whole body", 3, ""};
}

// The score is small enough to be printed in exponent form, as 1.0E-4. The absent line is left out
// of both the text heading and the JSON.
DocumentSearch::Item pathItem() {
    return {"@def456", "vesk://docs/a.md", "A", 0.0001, "", std::nullopt, std::nullopt, ""};
}

std::string render(const DocumentSearch::Result& result, OutputFormat format) {
    BufferWriter out;
    result.render(format, out);
    return out.text();
}

TEST(SearchResultRendering, FormatsOfATableOfResults) {
    const DocumentSearch::Result empty("lexical", "", {});
    const DocumentSearch::Result two("hybrid", "plan", {snippetItem(), bareItem()});
    const DocumentSearch::Result paths("lexical", "a", {pathItem()});
    struct Case {
        std::string name;
        // Points at the results declared above, which must outlive the table; several rows share
        // one result.
        const DocumentSearch::Result* result;
        OutputFormat format;
        std::string expected;
    };
    // An empty result differs by format: text prints a sentence, JSON an empty array, CSV its
    // header, Markdown and paths nothing. In CSV, absent and empty fields both come out as a pair
    // of quotes, the score is unquoted, and there is no line column.
    const std::vector<Case> cases = {
        {"empty text", &empty, OutputFormat::text, "No results found.\n"},
        {"empty json", &empty, OutputFormat::json, "{\"mode\":\"lexical\",\"query\":\"\",\"results\":[]}\n"},
        {"empty csv", &empty, OutputFormat::csv, "docId,virtualPath,title,score,context,snippet,body\n"},
        {"empty md", &empty, OutputFormat::md, ""},
        {"empty paths", &empty, OutputFormat::paths, ""},
        {"text", &two, OutputFormat::text,
         "vesk://docs/notes/plan.md:12 @abc123\n"
         "Title: Plan\n"
         "Relevance score: 0.5\n"
         "Context: Team notes\n"
         "\n"
         "first \"quoted\"\nsecond\n"
         "\n"
         "\n"
         "vesk://docs/r\u00E9sum\u00E9 \U0001F4C4.txt \n"
         "Title: \n"
         "Relevance score: 1.0\n"
         "\n"
         "whole body\n"},
        {"json", &two, OutputFormat::json,
         "{\"mode\":\"hybrid\",\"query\":\"plan\",\"results\":["
         "{\"docId\":\"@abc123\",\"virtualPath\":\"vesk://docs/notes/plan.md\",\"title\":\"Plan\",\"score\":0.5,"
         "\"snippet\":\"first \\\"quoted\\\"\\nsecond\",\"line\":12,\"context\":\"Team notes\"},"
         "{\"virtualPath\":\"vesk://docs/r\u00E9sum\u00E9 \U0001F4C4.txt\",\"score\":1.0,\"body\":\"whole body\","
         "\"line\":3}]}\n"},
        {"csv", &two, OutputFormat::csv,
         "docId,virtualPath,title,score,context,snippet,body\n"
         "\"@abc123\",\"vesk://docs/notes/plan.md\",\"Plan\",0.5,\"Team notes\",\"first \"\"quoted\"\"\nsecond\",\"\"\n"
         "\"\",\"vesk://docs/r\u00E9sum\u00E9 \U0001F4C4.txt\",\"\",1.0,\"\",\"\",\"whole body\"\n"},
        {"md", &two, OutputFormat::md,
         "### @abc123 vesk://docs/notes/plan.md\n"
         "\n"
         "**Context:** Team notes\n"
         "\n"
         "```text\nfirst \"quoted\"\nsecond\n```\n"
         "\n"
         "###  vesk://docs/r\u00E9sum\u00E9 \U0001F4C4.txt\n"
         "\n"
         "```text\nwhole body\n```\n"
         "\n"},
        {"paths", &two, OutputFormat::paths, "vesk://docs/notes/plan.md\nvesk://docs/r\u00E9sum\u00E9 \U0001F4C4.txt\n"},
        {"path-only text", &paths, OutputFormat::text,
         "vesk://docs/a.md @def456\nTitle: A\nRelevance score: 1.0E-4\n\n"},
        {"path-only json", &paths, OutputFormat::json,
         "{\"mode\":\"lexical\",\"query\":\"a\",\"results\":[{\"docId\":\"@def456\",\"virtualPath\":\"vesk://docs/a.md\","
         "\"title\":\"A\",\"score\":1.0E-4}]}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(*c.result, c.format), c.expected) << c.name;
}

TEST(SearchResultRendering, ItemsWithoutTextAreSeparatedByThreeEmptyLinesAndBlankContextIsHidden) {
    DocumentSearch::Item first = pathItem();
    // A context of spaces only must give the same block as the empty context of the second item.
    first.context = "  ";
    const DocumentSearch::Result result("lexical", "a", {first, pathItem()});
    const std::string block = "vesk://docs/a.md @def456\nTitle: A\nRelevance score: 1.0E-4\n\n";
    // The block already ends with one empty line, and the two added line feeds make three.
    // Markdown adds no such separator, so its items stay one empty line apart.
    EXPECT_EQ(render(result, OutputFormat::text), block + "\n\n" + block);
    EXPECT_EQ(render(result, OutputFormat::md), "### @def456 vesk://docs/a.md\n\n### @def456 vesk://docs/a.md\n\n");
}

TEST(SearchResultRendering, JsonWritesAbsentModeAndQueryAsNullAndReadsBack) {
    // These two keys stay in the output as null, whereas absent fields of an item are dropped.
    const DocumentSearch::Result absent(std::nullopt, std::nullopt, {});
    EXPECT_EQ(render(absent, OutputFormat::json), "{\"mode\":null,\"query\":null,\"results\":[]}\n");

    const DocumentSearch::Result two("hybrid", "plan", {snippetItem(), bareItem(), pathItem()});
    std::string json = render(two, OutputFormat::json);
    DocumentSearch::Result read = DocumentSearch::Result::readJson(support::parseJsonStrict(json));
    // Empty strings are left out when written, so they read back as absent.
    DocumentSearch::Item bare = bareItem();
    // docId and context are empty here too but read back as empty strings, so only the snippet has
    // to be reset before comparing.
    bare.snippet.reset();
    EXPECT_EQ(read, DocumentSearch::Result("hybrid", "plan", {snippetItem(), bare, [] {
                                               DocumentSearch::Item item = pathItem();
                                               item.snippet.reset();
                                               return item;
                                           }()}));

    // With true as the second argument an unknown key is refused, even inside an item. Without it
    // the key is ignored, and a missing results list reads as empty.
    EXPECT_THROW(DocumentSearch::Result::readJson(support::parseJsonStrict("{\"results\":[{\"extra\":1}]}"), true),
                 support::JsonParseError);
    EXPECT_EQ(DocumentSearch::Result::readJson(support::parseJsonStrict("{\"extra\":1}")).results().size(), 0u);
}

}  // namespace
}  // namespace vesk::app
