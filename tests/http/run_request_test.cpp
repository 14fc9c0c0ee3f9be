/*
 * Checks the path from a JSON request body to a command-line argument vector, and the JSON written
 * for a finished run. A body is first bound to a RunRequest, which throws for broken syntax or
 * wrongly typed properties; the mapper then turns the bound record and a list of allowed commands
 * into arguments, or refuses it with an AppException. The helpers map and refusal run both stages
 * against one shared command list, so the mapper cases state only a body and the expected vector
 * or message. The last test covers the response writer on its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/http/run_request.hpp"
#include "vesk/http/run_request_mapper.hpp"

namespace vesk::http {
namespace {

using ::testing::ElementsAre;
using support::Json;

// Commands are matched as whole dotted names, so `search.hybrid` is accepted while `search` and
// `search hybrid` are not. The static vector lives until the process ends, which keeps the
// returned reference valid.
const std::vector<std::string>& allowed() {
    static const std::vector<std::string> commands = {"search.hybrid", "search.lexical", "status", "get",
                                                      "context.list"};
    return commands;
}

// Binding comes first, so a body that does not fit the record throws from fromJson and never meets
// the mapper's rules.
std::vector<std::string> map(const std::string& body) {
    return RunRequestMapper::toCommandArguments(RunRequest::fromJson(body), allowed());
}

// Returns the message of a refusal and checks on the way that it carries INVALID_REQUEST and no
// remediation. Only AppException is caught; an exception of an unrelated type leaves the helper
// and fails the calling test.
std::string refusal(const std::string& body) {
    try {
        map(body);
    } catch (const app::AppException& e) {
        EXPECT_EQ(e.error().code, app::AppError::Code::INVALID_REQUEST) << body;
        EXPECT_FALSE(e.error().remediation.has_value()) << body;
        return e.error().message;
    }
    // Reached only when mapping succeeded. The failure is recorded without ending the test, so the
    // remaining rows of a table still run.
    ADD_FAILURE() << "not refused: " << body;
    return "";
}

TEST(RunRequestTest, BindsTheFourPropertiesAndNullsAsAbsent) {
    RunRequest request =
        RunRequest::fromJson(R"({"command":"get","args":["a","b"],"options":{"max-size":5},"global":{"verbose":true}})");
    EXPECT_EQ(request.command, "get");
    EXPECT_THAT(request.args, ElementsAre("a", "b"));
    // Binding keeps the contents of both objects as JSON without judging them: `"help":"true"`
    // binds here and is refused later by the mapper.
    EXPECT_EQ(request.options, Json::parse(R"({"max-size":5})"));
    EXPECT_EQ(request.global, Json::parse(R"({"verbose":true})"));

    RunRequest nulls = RunRequest::fromJson(R"({"command":null,"args":null,"options":null,"global":null})");
    EXPECT_EQ(nulls, RunRequest{});
    EXPECT_EQ(RunRequest::fromJson("{}"), RunRequest{});
}

// Separates text the JSON reader cannot accept from valid JSON of the wrong shape. Trailing text
// and a repeated key count as syntax errors, while an unknown property, or a known one in another
// case such as `Command`, is a binding error.
TEST(RunRequestTest, BodiesThatDoNotFitTheRecordAreUnreadable) {
    struct Case {
        std::string body;
        bool syntax;  // refused by the JSON reader itself
    };
    const std::vector<Case> cases = {
        {"not json", true},
        {"{", true},
        {R"({"command":"status"} trailing)", true},
        {R"({"command":"status","command":"get"})", true},
        {"[]", false},
        {"\"status\"", false},
        {"null", false},
        {R"({"command":7})", false},
        {R"({"command":["status"]})", false},
        {R"({"args":"one"})", false},
        {R"({"args":[null]})", false},
        {R"({"args":[1]})", false},
        {R"({"args":[["x"]]})", false},
        {R"({"options":[]})", false},
        {R"({"options":"x"})", false},
        {R"({"global":true})", false},
        {R"({"command":"status","workspace":"other"})", false},
        {R"({"Command":"status"})", false},
    };
    for (const Case& c : cases) {
        if (c.syntax) {
            EXPECT_THROW(RunRequest::fromJson(c.body), support::JsonParseError) << c.body;
        } else {
            EXPECT_THROW(RunRequest::fromJson(c.body), RunRequestBindingException) << c.body;
        }
    }
}

// The vector has a fixed order: global flags, the command split at its dots, options sorted by
// key, then `--` and the positionals. An array option repeats its name once per element, in array
// order, so `project` gives `--project=docs` before `--project=notes`.
TEST(RunRequestMapperTest, BuildsTheVectorAUserWouldType) {
    EXPECT_THAT(map(R"({"command":"search.hybrid","args":["how does auth work"],
                        "options":{"project":["docs","notes"],"limit":10,"format":"json"}})"),
                ElementsAre("--no-color", "search", "hybrid", "--format=json", "--limit=10", "--project=docs",
                            "--project=notes", "--", "how does auth work"));
    EXPECT_THAT(map(R"({"command":"status"})"), ElementsAre("--no-color", "status"));
    // `--no-color` is on unless the body says otherwise; an explicit false is what removes it.
    EXPECT_THAT(map(R"({"command":"status","global":{"no-color":false}})"), ElementsAre("status"));
    // The order in the body does not matter. Three of the flags go before the command, but
    // `--help` goes after it.
    EXPECT_THAT(map(R"({"command":"context.list","global":{"help":true,"version":true,"verbose":true,"no-color":true}})"),
                ElementsAre("--verbose", "--no-color", "--version", "context", "list", "--help"));
    EXPECT_THAT(map(R"({"command":"status","global":{"verbose":false,"help":false,"version":false}})"),
                ElementsAre("--no-color", "status"));
}

// Name and value are joined with `=`, so spaces, line breaks or text that looks like an option
// stay inside one argument: `a b --limit=1` adds no second option. A true value gives the bare
// flag and an empty array gives nothing. Numbers keep all their digits, though 1e-4 is written as
// 1.0E-4.
TEST(RunRequestMapperTest, EveryValueIsOneArgumentAndPositionalsFollowTheSeparator) {
    struct Case {
        std::string options;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {R"({"full":true})", {"--full"}},
        {R"({"lex":""})", {"--lex="}},
        {R"({"lex":"a b --limit=1"})", {"--lex=a b --limit=1"}},
        {R"({"lex":"x\ny"})", {"--lex=x\ny"}},
        {R"({"limit":-3})", {"--limit=-3"}},
        {R"({"limit":18446744073709551615})", {"--limit=18446744073709551615"}},
        {R"({"limit":0.5})", {"--limit=0.5"}},
        {R"({"limit":1e-4})", {"--limit=1.0E-4"}},
        {R"({"project":[]})", {}},
        {R"({"project":["a",true,3]})", {"--project=a", "--project", "--project=3"}},
        // Plain string order of the keys, so "b-a" comes before "ba".
        {R"({"ba":1,"b-a":2,"a":3})", {"--a=3", "--b-a=2", "--ba=1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = {"--no-color", "status"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(map(R"({"command":"status","options":)" + c.options + "}"), expected) << c.options;
    }
    // Without the separator a command-line parser would take `-x` and `--help` for options. With
    // no positionals, as in the next check, the separator is left out as well.
    EXPECT_THAT(map(R"({"command":"get","args":["-x","--help","vesk://docs/a.md"]})"),
                ElementsAre("--no-color", "get", "--", "-x", "--help", "vesk://docs/a.md"));
    EXPECT_THAT(map(R"({"command":"get","args":[]})"), ElementsAre("--no-color", "get"));
}

// Pins which rule wins when a body breaks several. The command is checked before the global
// options, so `sync` with `bogus` reports the command. Keys are visited in string order, not in
// body order: `alpha` before `zeta`, `-p` before `Limit`, and `Limit` before `limit` because
// capitals sort first.
TEST(RunRequestMapperTest, RefusesWithTheFirstBrokenRule) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"{}", "Unknown command: null"},
        {R"({"command":"Status"})", "Unknown command: Status"},
        {R"({"command":"search hybrid"})", "Unknown command: search hybrid"},
        {R"({"command":"search"})", "Unknown command: search"},
        {R"({"command":"search.hybrid.x"})", "Unknown command: search.hybrid.x"},
        {R"({"command":""})", "Unknown command: "},
        {R"({"command":"sync","global":{"bogus":1}})", "Unknown command: sync"},
        {R"({"command":"status","global":{"workspace":"w"}})", "Unknown global option: workspace"},
        {R"({"command":"status","global":{"zeta":true,"alpha":true}})", "Unknown global option: alpha"},
        {R"({"command":"status","global":{"help":"true"}})", "Global option `help` must be a boolean."},
        {R"({"command":"status","global":{"verbose":1}})", "Global option `verbose` must be a boolean."},
        {R"({"command":"status","global":{"version":null}})", "Global option `version` must be a boolean."},
        {R"({"command":"status","global":{"no-color":[true]}})", "Global option `no-color` must be a boolean."},
        {R"({"command":"status","options":{"workspace":"w"}})", "Reserved option: workspace"},
        {R"({"command":"status","options":{"help":true}})", "Reserved option: help"},
        {R"({"command":"status","options":{"verbose":true}})", "Reserved option: verbose"},
        {R"({"command":"status","options":{"Limit":1,"-p":"x"}})", "Invalid option name: -p"},
        {R"({"command":"status","options":{"limit":1,"Limit":1}})", "Invalid option name: Limit"},
        {R"({"command":"status","options":{"":1}})", "Invalid option name: "},
        {R"({"command":"status","options":{"1st":1}})", "Invalid option name: 1st"},
        {R"({"command":"status","options":{"a_b":1}})", "Invalid option name: a_b"},
        {R"({"command":"status","options":{"lim it":1}})", "Invalid option name: lim it"},
        {R"({"command":"status","options":{"full":false}})",
         "Boolean option `full` must be true; omit it to disable the flag."},
        {R"({"command":"status","options":{"project":["a",false]}})",
         "Boolean option `project` must be true; omit it to disable the flag."},
        {R"({"command":"status","options":{"limit":null}})", "Option `limit` must not be null."},
        {R"({"command":"status","options":{"limit":{}}})", "Option `limit` must be a scalar value."},
        {R"({"command":"status","options":{"project":["a",null]}})", "Option `project` must be an array of scalar values."},
        {R"({"command":"status","options":{"project":[["a"]]}})", "Option `project` must be an array of scalar values."},
        {R"({"command":"status","options":{"project":[{}]}})", "Option `project` must be an array of scalar values."},
        // The key rules come before the value rules, key by key in order.
        {R"({"command":"status","options":{"a":null,"b":{}}})", "Option `a` must not be null."},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.body), c.message) << c.body;
}

TEST(RunResponseTest, WritesEveryPropertyInOrderWithNullsAndTheResultsOwnJson) {
    // The response embeds whatever writeJson emits, so the text rendering can stay empty. The
    // score 0.0001 comes out as 1.0E-4, the same number form the mapper uses.
    struct Data : app::Renderable {
        void render(app::OutputFormat, app::TextWriter&) const override {}
        void writeJson(support::JsonWriter& json) const override {
            json.beginObject().field("score", 0.0001).endObject();
        }
    };
    RunResponse empty;
    empty.requestId = "id";
    EXPECT_EQ(empty.toJson(),
              R"({"success":false,"requestId":"id","durationMs":0,"exitCode":0,"data":null,"stdout":"","stderr":"","error":null})");

    RunResponse full;
    full.success = false;
    full.requestId = "r";
    full.durationMs = 12;
    full.exitCode = 1;
    full.data = std::make_shared<Data>();
    full.stdoutText = "out \"quoted\"\n";
    full.stderrText = "err\t";
    // Built from code, message and remediation only; the error's `details` still appears, as null.
    full.error = app::AppError(app::AppError::Code::NOT_FOUND, "gone", "look again");
    EXPECT_EQ(full.toJson(),
              R"({"success":false,"requestId":"r","durationMs":12,"exitCode":1,"data":{"score":1.0E-4},)"
              R"("stdout":"out \"quoted\"\n","stderr":"err\t",)"
              R"("error":{"code":"NOT_FOUND","message":"gone","remediation":"look again","details":null}})");
}

}  // namespace
}  // namespace vesk::http
