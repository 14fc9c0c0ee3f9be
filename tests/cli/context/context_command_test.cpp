/*
 * Drives the context set, remove and list commands through ReadCommandHarness and compares exit
 * code, output, stored configuration and lock use, then checks the JSON form of ContextResult on
 * its own. A command test seeds the configuration with h.configure, runs an argument list with
 * h.run, and reads the outcome from the returned run and from the harness's store and lock. The
 * save count and the lock owners add up over the runs of one test, so later expectations include
 * earlier commands.
 */
#include "vesk/cli/context/context_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/read_command_harness.hpp"

namespace vesk::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Row = ContextCommand::ContextRow;

domain::ContextConfig global(const std::string& path, const std::string& text) {
    return domain::ContextConfig(std::nullopt, path, text);
}
domain::ContextConfig scoped(const std::string& project, const std::string& path, const std::string& text) {
    return domain::ContextConfig(domain::ProjectName(project), path, text);
}

class ContextCommandTest : public ::testing::Test {
protected:
    // Follows h.store.stored without a check, so the store must hold a configuration before the
    // call.
    std::vector<domain::ContextConfig> stored() const { return h.store.stored->context(); }
    // The cast also gives null when the run has no result, as after a refused command; the throw
    // then carries the run's error text. The reference points into run.result, so run must outlive
    // it.
    const ContextCommand::ContextResult& result(const testing::CommandRun& run) const {
        const auto* context = dynamic_cast<const ContextCommand::ContextResult*>(run.result.get());
        if (context == nullptr) throw std::logic_error("no context result: " + run.err);
        return *context;
    }

    testing::ReadCommandHarness h;
};

TEST_F(ContextCommandTest, SetReplacesTargetedEntriesAndAppendsInResolvedOrder) {
    h.configure({"a", "b", "c"}, {scoped("a", "/docs", "old a"), global("/docs", "global docs"),
                                  scoped("c", "/docs", "c stays"), global("/", "everything")});

    // b has no entry yet; the repeated b is dropped.
    const auto run = h.run({"context", "-p", "b", "set", "-p", "a", "-p", "b", "/docs", "new text"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The output follows the order of -p, with the option before "set" counted first: b, a, b
    // becomes b, a.
    EXPECT_EQ(run.out, "Context set:\n  b /docs\n    new text\n  a /docs\n    new text\n");
    // The old a entry loses its place and both new entries go to the end. The global and c entries
    // share the path /docs but were not targeted, so they stay where they were.
    EXPECT_THAT(stored(), ElementsAre(global("/docs", "global docs"), scoped("c", "/docs", "c stays"),
                                      global("/", "everything"), scoped("b", "/docs", "new text"),
                                      scoped("a", "/docs", "new text")));

    // Without -p only the global entry of the path is replaced, and moves last.
    ASSERT_EQ(h.run({"context", "set", "/docs", "global again"}).exitCode, 0);
    EXPECT_EQ(stored().back(), global("/docs", "global again"));
    // One global entry is taken out and one appended, so the five entries of the first run stay
    // five.
    EXPECT_EQ(stored().size(), 5u);
    EXPECT_THAT(h.lock.owners, ElementsAre("vesk context set", "vesk context set"));
    EXPECT_FALSE(h.lock.held);
}

TEST_F(ContextCommandTest, RemoveListsMatchesInConfigurationOrderAndWritesOnlyWhenSomethingMatched) {
    h.configure({"a", "b"}, {scoped("b", "/x", "bx"), global("/x", "gx"), scoped("a", "/x", "ax")});

    const auto none = h.run({"context", "remove", "/nothing"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "No context removed.\n");
    EXPECT_THAT(result(none).contexts(), IsEmpty());
    // Matching nothing is a success that skips the save, although the lock is still taken.
    EXPECT_EQ(h.store.saves, 0);
    EXPECT_THAT(h.lock.owners, ElementsAre("vesk context remove"));

    const auto removed = h.run({"context", "remove", "/x", "-p", "a", "--project", "b"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    // The rows keep the stored order, b before a, although -p named a first. The global /x entry
    // is not matched once projects are named.
    EXPECT_EQ(result(removed), ContextCommand::ContextResult(
                                   "Context removed:", {Row{"b", "/x", "bx"}, Row{"a", "/x", "ax"}}));
    EXPECT_THAT(stored(), ElementsAre(global("/x", "gx")));
    EXPECT_EQ(h.store.saves, 1);
}

// Each refused command but the last breaks several rules at once and expects only the earliest
// check to speak: a held lock hides the unknown project zz, zz hides the path "bad", and "bad"
// hides the blank text.
TEST_F(ContextCommandTest, ChecksRunInOrderLockConfigurationProjectsPathText) {
    h.configure({"a"});
    struct Case {
        std::vector<std::string> args;
        bool locked;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"context", "set", "bad", " "}, true, "WRITE_LOCKED: Workspace is locked by vesk sync.\n"},
        {{"context", "remove", "-p", "zz", "bad"}, true, "WRITE_LOCKED: Workspace is locked by vesk sync.\n"},
        {{"context", "set", "-p", "zz", "bad", " "}, false, "NOT_FOUND: Project not found: zz\n"},
        {{"context", "set", "bad", " "}, false, "INVALID_REQUEST: Invalid context path: bad Context path must start with '/'\n"},
        {{"context", "set", "/ok", "\n"}, false, "INVALID_REQUEST: Context text must not be blank.\n"},
    };
    for (const Case& c : cases) {
        // Assigned on every pass because the cases share one harness, and a refusal would carry
        // over to the next case.
        h.lock.refuse = c.locked;
        const auto run = h.run(c.args);
        EXPECT_NE(run.exitCode, 0);
        // Compares only the first line. Without a line feed, npos + 1 wraps to 0 and the substring
        // is empty, so the case fails.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(h.lock.held) << "the lock is released on every failure";
    }
    EXPECT_EQ(h.store.saves, 0);
}

TEST_F(ContextCommandTest, ListFiltersByProjectAndKeepsTextsAsStored) {
    h.configure({"a", "b"}, {global("/", "g"), scoped("a", "/x", "line one\nline two"), scoped("b", "/y", "by")});
    // The indent goes before the text as a whole, so its second line starts at column one. The
    // global entry is left out when a project is named.
    EXPECT_EQ(h.run({"context", "list", "-p", "a"}).out, "Configured Contexts\n  a /x\n    line one\nline two\n");
    EXPECT_EQ(h.run({"context", "ls", "-p", "b", "-p", "a"}).out,
              "Configured Contexts\n  a /x\n    line one\nline two\n  b /y\n    by\n");
    h.configure({"a", "b"}, {global("/", "g")});
    EXPECT_EQ(h.run({"context", "list", "-p", "a"}).out, "No contexts configured.\n");
    // Listing only reads, so none of the three runs may have asked for the lock.
    EXPECT_THAT(h.lock.owners, IsEmpty());
}

TEST(ContextResultTest, JsonWritesEveryPropertyAndReadsBack) {
    // The first row covers the two special forms: a global entry writes project as null, and
    // quotes in the text are escaped. Reading the JSON back must give an equal result.
    const ContextCommand::ContextResult result("Context set:", {Row{std::nullopt, "/", "g \"q\""}, Row{"a", "/x", "t"}});
    support::JsonWriter json;
    result.writeJson(json);
    EXPECT_EQ(json.str(), R"({"summary":"Context set:","contexts":[{"project":null,"path":"/","text":"g \"q\""},)"
                          R"({"project":"a","path":"/x","text":"t"}]})");
    EXPECT_EQ(ContextCommand::ContextResult::fromJson(support::parseJsonStrict(json.str())), result);

    support::JsonWriter empty;
    ContextCommand::ContextResult("No context removed.", {}).writeJson(empty);
    EXPECT_EQ(empty.str(), R"({"summary":"No context removed.","contexts":[]})");

    EXPECT_THROW(ContextCommand::ContextResult::fromJson(support::parseJsonStrict(R"({"summary":"x","extra":1})")),
                 support::JsonParseError);
    app::BufferWriter out;
    // JSON leaves this type through writeJson, so render refuses that format, and does so before
    // it writes anything to the buffer.
    EXPECT_THROW(result.render(app::OutputFormat::json, out), support::InvalidArgument);
    EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace vesk::cli
