/*
 * Checks the reports that system commands return: how they compare, how they print as text, and
 * how they pass through JSON and back. A single report holds an optional action, an optional
 * message and named counts, and a sync report strings several of them together as phases. Two
 * small helpers render either kind through their common base, so the tests can compare plain
 * strings.
 */
#include "vesk/app/system/operation_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

using Counts = OperationReport::Counts;

// Takes the common base, so the same helper serves single and sync reports.
std::string json(const Renderable& report) {
    support::JsonWriter writer;
    report.writeJson(writer);
    return writer.str();
}

std::string text(const Renderable& report) {
    BufferWriter out;
    report.render(OutputFormat::text, out);
    return out.text();
}

TEST(OperationReportTest, CountsKeepInsertionOrderButCompareAsMaps) {
    // Equality ignores the order of the counts, and the hash must ignore it too, or equal reports
    // could land in different buckets of a hashed container. JSON still shows the order of
    // insertion.
    const OperationReport ab("scan", "m", Counts{{"a", 1}, {"b", 2}});
    const OperationReport ba("scan", "m", Counts{{"b", 2}, {"a", 1}});
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(std::hash<OperationReport>{}(ab), std::hash<OperationReport>{}(ba));
    EXPECT_EQ(json(ab), R"({"action":"scan","message":"m","counts":{"a":1,"b":2}})");
    EXPECT_EQ(json(ba), R"({"action":"scan","message":"m","counts":{"b":2,"a":1}})");
    EXPECT_NE(ab, OperationReport("scan", "m", Counts{{"a", 1}, {"b", 3}}));
    EXPECT_NE(ab, OperationReport("scan", "m", Counts{{"a", 1}}));
    EXPECT_NE(ab, OperationReport(std::nullopt, "m", Counts{{"a", 1}, {"b", 2}}));

    Counts replaced{{"x", 1}, {"y", 2}};
    // Putting a key that exists replaces its value where it stands, so x stays ahead of y.
    replaced.put("x", 5);
    EXPECT_EQ(json(OperationReport("a", "m", replaced)), R"({"action":"a","message":"m","counts":{"x":5,"y":2}})");
}

TEST(OperationReportTest, AppendsTheDurationInPlaceOfOneFinalPeriod) {
    // 1250 ms is 1.25 s and rounds up to 1.3s. One final period is removed, so "Twice.." keeps its
    // first, and a message without a period is simply extended. 61000 ms splits into minutes and
    // seconds, and a negative duration is shown as 0ms.
    const struct {
        std::string message;
        std::int64_t ms;
        std::string expected;
    } cases[] = {
        {"Removed orphaned index data for 2 unreferenced content record(s).", 1250,
         "Removed orphaned index data for 2 unreferenced content record(s) in 1.3s."},
        {"No orphaned index records to remove.", 12, "No orphaned index records to remove in 12ms."},
        {"Managed artifacts refreshed\n  (none)", 0, "Managed artifacts refreshed\n  (none) in 0ms."},
        {"Twice..", 61000, "Twice. in 1m 1s."},
        {"", -5, " in 0ms."},
    };
    for (const auto& c : cases) {
        const OperationReport report = OperationReport("clean", c.message, Counts{{"contents", 2}}).withDuration(c.ms);
        EXPECT_EQ(report, OperationReport("clean", c.expected, Counts{{"contents", 2}})) << c.message;
    }
    // An empty message can take a duration, but an absent one is an error.
    EXPECT_THROW(OperationReport("clean", std::nullopt, {}).withDuration(1), support::MissingValue);
}

TEST(OperationReportTest, RendersTextOnly) {
    const OperationReport one("scan", "Scanned 1 document(s).\nsecond line", {});
    EXPECT_EQ(text(one), "Scanned 1 document(s).\nsecond line\n");
    const SyncReport sync({OperationReport("pull", "p", {}), OperationReport("scan", "s", {}),
                           OperationReport("extract", "x", {}), OperationReport("embed", "e", {}),
                           OperationReport("clean", "c", {})});
    // Phases are separated by a blank line, and the last one ends with a single line break.
    EXPECT_EQ(text(sync), "p\n\ns\n\nx\n\ne\n\nc\n");

    for (const OutputFormat format : {OutputFormat::json, OutputFormat::csv, OutputFormat::md, OutputFormat::paths}) {
        // The casts give both addresses the same pointer type, which the braced list needs.
        for (const Renderable* report : {static_cast<const Renderable*>(&one), static_cast<const Renderable*>(&sync)}) {
            BufferWriter out;
            try {
                report->render(format, out);
                ADD_FAILURE() << "rendered " << formatName(format);
            } catch (const support::InvalidArgument& failure) {
                EXPECT_STREQ(failure.what(), "System results support only text output.");
            }
            // The format is refused before anything is written, so the output stays empty.
            EXPECT_EQ(out.text(), "");
        }
    }
}

TEST(OperationReportTest, WritesEveryMemberAndReadsItBack) {
    const OperationReport clean("clean", "No orphaned index records to remove.", Counts{{"contents", 0}});
    EXPECT_EQ(json(clean),
              R"({"action":"clean","message":"No orphaned index records to remove.","counts":{"contents":0}})");
    const OperationReport bare(std::nullopt, std::nullopt, {});
    // Absent values are written as null instead of being left out, and empty counts as an empty
    // object.
    EXPECT_EQ(json(bare), R"({"action":null,"message":null,"counts":{}})");
    const SyncReport sync({clean, OperationReport("pull", "line\nnext", Counts{{"artifacts", 7}})});
    EXPECT_EQ(json(sync), R"({"phases":[{"action":"clean","message":"No orphaned index records to remove.",)"
                          R"("counts":{"contents":0}},{"action":"pull","message":"line\nnext","counts":{"artifacts":7}}]})");

    for (const OperationReport& report : {clean, bare}) EXPECT_EQ(OperationReport::parseJson(json(report)), report);
    EXPECT_EQ(SyncReport::parseJson(json(sync)), sync);
    EXPECT_EQ(SyncReport::parseJson(R"({"phases":[]})"), SyncReport({}));
}

TEST(OperationReportTest, ReadsLenientlyButRefusesRepeatsAndMissingCounts) {
    // Members may come in any order, and unknown ones are skipped even when nested. Action and
    // message may be missing and then read as absent.
    EXPECT_EQ(OperationReport::parseJson(R"({"counts":{"contents":2},"extra":[1,{"x":null}],"message":"m","action":"clean"})"),
              OperationReport("clean", "m", Counts{{"contents", 2}}));
    EXPECT_EQ(OperationReport::parseJson(R"({"counts":{}})"), OperationReport(std::nullopt, std::nullopt, {}));
    // Counts must be present, be an object and hold whole numbers; 2147483648 is one more than a
    // signed 32-bit integer can hold. A repeated member is refused instead of letting one of the
    // two win.
    for (const char* refused : {
             R"({"action":"clean","action":"x","message":"m","counts":{}})",
             R"({"action":"clean","message":"m"})",
             R"({"action":"clean","message":"m","counts":null})",
             R"({"action":"clean","message":"m","counts":{"a":1.5}})",
             R"({"action":"clean","message":"m","counts":{"a":2147483648}})",
             R"({"action":7,"counts":{}})",
             R"([])",
         }) {
        EXPECT_ANY_THROW(OperationReport::parseJson(refused)) << refused;
    }
    // The same strictness reaches into the phases: the last text is refused because its phase has
    // no counts.
    for (const char* refused : {R"({})", R"({"phases":null})", R"({"phases":[null]})", R"({"phases":[{"action":"a"}]})"}) {
        EXPECT_THROW(SyncReport::parseJson(refused), support::JsonParseError) << refused;
    }
}

}  // namespace
}  // namespace vesk::app
