/*
 * Tests the root command and its global options: presets from the environment, options that may
 * stand at the root or at the leaf, the way from a command back to the run's invocation, and the
 * version line. Most tests build a small tree of the root and one leaf, parse arguments against it
 * and then ask the root for the result. Output goes to buffers, and environment variables are set
 * through scoped objects, so that each case starts from its own values.
 */
#include "vesk/cli/vesk_command.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_env.hpp"
#include "vesk/cli/common/cli_command.hpp"
#include "vesk/cli/parser/command_line.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {
namespace {

using testing::ScopedEnv;

// The last argument says whether the run is captured, which decides if the environment presets
// count.
std::unique_ptr<app::Invocation> bufferInvocation(bool captured) {
    return std::make_unique<app::Invocation>(std::make_unique<app::BufferWriter>(),
                                             std::make_unique<app::BufferWriter>(), false, captured);
}

// A command that does nothing, with invocation() made public so that a test can call it directly.
class Leaf : public CliCommand {
public:
    int call() override { return 0; }
    using CliCommand::invocation;
};

// The root with one leaf "leaf" under it, the way the runner builds trees.
struct RootTree {
    // The factory below captures this, so a RootTree has to stay where it was built; copying or
    // moving it would leave the lambda pointing at the old object.
    explicit RootTree(app::Invocation& invocation) : root(invocation), spec("vesk") {
        root.declare(spec);
        spec.addSubcommand("leaf", {}, "A leaf.", [this] {
            auto leafSpec = std::make_unique<CommandSpec>("leaf");
            auto object = std::make_unique<Leaf>();
            // The raw pointer is taken before ownership goes to the spec, and is valid as long as
            // that spec lives. It stays null until the factory has run.
            leaf = object.get();
            object->attach(*leafSpec);
            leafSpec->own(std::move(object));
            return leafSpec;
        });
    }
    VeskCommand root;
    CommandSpec spec;
    Leaf* leaf = nullptr;
};

TEST(VeskCommandPresets, OnlyTheTextOneTurnsAFlagOnAndOnlyForTerminalRuns) {
    struct Case {
        std::optional<std::string> verbose;
        std::optional<std::string> noColor;
        bool captured;
        bool expectVerbose;
        bool expectNoColor;
    };
    // A preset needs exactly "1": "true", an empty value and a "1" with a space on either side
    // leave the flag off. The last case has both variables right but is captured, so neither
    // counts.
    const Case cases[] = {
        {"1", "1", false, true, true},      {"true", "yes", false, false, false}, {"", "", false, false, false},
        {" 1", "1 ", false, false, false},  {std::nullopt, std::nullopt, false, false, false},
        {"1", "1", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verbose.value_or("<unset>") + "/" + c.noColor.value_or("<unset>") +
                     (c.captured ? " captured" : " terminal"));
        ScopedEnv verbose("VESK_VERBOSE", c.verbose);
        ScopedEnv noColor("NO_COLOR", c.noColor);
        auto invocation = bufferInvocation(c.captured);
        // Built after the variables are set, and nothing is parsed, so the two flags can come from
        // the environment alone.
        VeskCommand root(*invocation);
        EXPECT_EQ(root.verbose(), c.expectVerbose);
        EXPECT_EQ(root.noColor(), c.expectNoColor);
    }
}

TEST(VeskCommandOptions, GlobalOptionsAreSharedByAllLevelsAndGivenOnlyOnce) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> error;  // absent: parses
    };
    // Giving an option at both levels is refused even when the two values agree, as in the last
    // case, where the short and the long spelling name the same workspace.
    const Case cases[] = {
        {{"-v", "leaf"}, std::nullopt},
        {{"leaf", "-v", "--no-color", "-w", "x"}, std::nullopt},
        {{"-v", "leaf", "-v"}, "Option `--verbose` may be specified only once."},
        {{"--no-color", "leaf", "--no-color"}, "Option `--no-color` may be specified only once."},
        {{"-w", "a", "leaf", "-w", "b"}, "Option `--workspace` may be specified only once."},
        {{"-w", "a", "leaf", "--workspace=a"}, "Option `--workspace` may be specified only once."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ScopedEnv verbose("VESK_VERBOSE", "1");  // a preset is not a given option
        auto invocation = bufferInvocation(false);
        RootTree tree(*invocation);
        CommandLine parser(tree.spec);
        try {
            parser.parse(c.args);
            EXPECT_FALSE(c.error) << "parsed";
        } catch (const ParameterException& e) {
            // Stops here if a case that should parse was refused, before the missing message is
            // dereferenced.
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_EQ(std::string(e.what()), *c.error);
            // The options belong to the root, so it is the command blamed even if the repetition
            // stands after "leaf".
            EXPECT_EQ(e.command(), &tree.spec) << "the root's usage follows";
        }
    }
}

TEST(VeskCommandOptions, ValuesReachTheRootWhateverLevelTheyStandAt) {
    auto invocation = bufferInvocation(false);
    RootTree tree(*invocation);
    CommandLine parser(tree.spec);
    // Before parsing there is no workspace name, so the value checked below must come from the
    // arguments.
    EXPECT_FALSE(tree.root.requestedWorkspaceName());
    parser.parse({"leaf", "--verbose", "--no-color", "--workspace", "docs"});
    EXPECT_TRUE(tree.root.verbose());
    EXPECT_TRUE(tree.root.noColor());
    EXPECT_TRUE(tree.root.workspaceGiven());
    EXPECT_EQ(tree.root.requestedWorkspaceName(), std::optional<std::string>("docs"));
}

TEST(VeskCommandOptions, RootWithoutACommandIsAUsageFailureOnTheRoot) {
    auto invocation = bufferInvocation(false);
    RootTree tree(*invocation);
    try {
        tree.root.call();
        FAIL();
    } catch (const ParameterException& e) {
        EXPECT_STREQ(e.what(), "Missing required command.");
        EXPECT_EQ(e.command(), &tree.spec);
    }
}

TEST(VeskCommandInvocation, CommandsFindTheRunsInvocationThroughTheRoot) {
    auto invocation = bufferInvocation(false);
    RootTree tree(*invocation);
    CommandLine parser(tree.spec);
    parser.parse({"leaf"});
    // Parsing the word "leaf" is what made the factory run; without that the lines below would
    // dereference null.
    ASSERT_NE(tree.leaf, nullptr);
    // Addresses are compared: the leaf has to reach the same invocation object that the root was
    // given, not a copy.
    EXPECT_EQ(&tree.leaf->invocation(), invocation.get());
    EXPECT_EQ(&VeskCommand::invocation(&tree.spec), invocation.get());
    EXPECT_EQ(&tree.leaf->leafSpec(), tree.spec.findSubcommand("leaf"));

    // A spec with no root above it has no invocation to find, and neither has a command attached
    // to it. A null spec is refused in the same way.
    CommandSpec stray("stray");
    Leaf orphan;
    orphan.attach(stray);
    EXPECT_THROW(VeskCommand::invocation(&stray), support::IllegalState);
    EXPECT_THROW(VeskCommand::invocation(nullptr), support::IllegalState);
    EXPECT_THROW(orphan.invocation(), support::IllegalState);
    // This command was never attached, so it has no spec at all.
    EXPECT_THROW(Leaf().spec(), support::IllegalState);
}

TEST(VeskCommandInvocation, ProgressListenerForwardsEachEvent) {
    auto out = std::make_unique<app::BufferWriter>();
    auto err = std::make_unique<app::BufferWriter>();
    // Kept because err is moved into the invocation on the next line, while its text is still
    // needed afterwards.
    app::BufferWriter* errText = err.get();
    app::Invocation invocation(std::move(out), std::move(err), false, true);
    ProgressListener listener = CliCommand::progress(invocation);
    listener(app::ProgressEvent("Verifying pandoc 3.1..."));
    EXPECT_EQ(errText->text(), "Verifying pandoc 3.1...\n");
}

TEST(VeskCommandVersion, FormatsTheVersionLineFromBuildProperties) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        VeskCommand::Properties properties;
        std::optional<std::string> line;  // absent: refused
    };
    // With ref-type "tag" the version comes from the tag without its "v", and the version property
    // is ignored: "0.1.0-SNAPSHOT" gives way to 0.10.9. For other ref types the version property
    // is used, or "unknown". A commit is shown by its first 12 digits if it is exactly 40
    // lowercase hex digits; 39, 41 or an uppercase letter give "unknown". The tags refused have a
    // leading zero, no "v", two numbers, a suffix, or are absent.
    const Case cases[] = {
        {{{"version", "0.1.0-SNAPSHOT"}, {"ref", "v0.10.9"}, {"ref-type", "tag"}, {"commit", commit}},
         "vesk 0.10.9 (commit 0123456789ab)"},
        {{{"ref", "v1.2.3"}, {"ref-type", "tag"}}, "vesk 1.2.3 (commit unknown)"},
        {{{"ref", "v0.0.0"}, {"ref-type", "tag"}}, "vesk 0.0.0 (commit unknown)"},
        {{{"version", "0.1.0"}, {"ref", "anything"}, {"ref-type", "branch"}, {"commit", commit}},
         "vesk 0.1.0 (commit 0123456789ab)"},
        {{{"ref-type", "branch"}}, "vesk unknown (commit unknown)"},
        {{{"version", "1"}, {"commit", commit.substr(1)}}, "vesk 1 (commit unknown)"},
        {{{"version", "1"}, {"commit", commit + "0"}}, "vesk 1 (commit unknown)"},
        {{{"version", "1"}, {"commit", "0123456789ABCDEF0123456789abcdef01234567"}}, "vesk 1 (commit unknown)"},
        {{{"ref", "v1.02.3"}, {"ref-type", "tag"}}, std::nullopt},
        {{{"ref", "1.2.3"}, {"ref-type", "tag"}}, std::nullopt},
        {{{"ref", "v1.2"}, {"ref-type", "tag"}}, std::nullopt},
        {{{"ref", "v1.2.3-rc1"}, {"ref-type", "tag"}}, std::nullopt},
        {{{"ref-type", "tag"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.properties));
        if (c.line) {
            EXPECT_EQ(VeskCommand::formatVersion(c.properties), *c.line);
            continue;
        }
        try {
            VeskCommand::formatVersion(c.properties);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // A missing ref is reported as an empty string, so the message then ends right after
            // the colon and space.
            auto ref = c.properties.find("ref");
            EXPECT_EQ(std::string(e.what()), "Release tag must match vMAJOR.MINOR.PATCH: " +
                                                 (ref == c.properties.end() ? std::string() : ref->second));
        }
    }
}

}  // namespace
}  // namespace vesk::cli
