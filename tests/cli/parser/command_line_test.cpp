/*
 * Runs CommandLine::parse over a small command tree whose setters write notes, so a test can
 * compare which setters ran and in what order. ParserTree adds the root options at once and leaves
 * search and project to factories that run when their word is met. A parse either returns a
 * ParseResult with one level for each command on the path, or throws a ParameterException that
 * names the command where it stopped. The table tests build a new tree for each case because notes
 * and made commands stay in the tree.
 */
#include "vesk/cli/parser/command_line.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

// A small tree in the shape the program's commands take: inherited global
// options, a lazily made command with an optional query and converted
// values, a group of operation subcommands, required and negatable options.
class ParserTree {
public:
    // The setters and factories capture this, so a ParserTree must stay where it was built; in a
    // copy they would still write their notes to the first object.
    ParserTree() : root_("app") {
        OptionSpec help = OptionSpec::flag({"-h", "--help"}, {"Help."}, [this](bool) { note("help"); });
        // Help and version get a kind besides their setter. ParseResult reports them through
        // usageHelpCommand() and isVersionHelpRequested().
        help.kind = OptionSpec::Kind::USAGE_HELP;
        OptionSpec version = OptionSpec::flag({"-V", "--version"}, {"Version."}, [this](bool) { note("version"); });
        version.kind = OptionSpec::Kind::VERSION_HELP;
        OptionSpec verbose = OptionSpec::flag({"-v", "--verbose"}, {"Verbose."},
                                              [this](bool value) { note(std::string("verbose=") + (value ? "1" : "0")); });
        OptionSpec workspace = OptionSpec::value({"-w", "--workspace"}, "<name>", {"Workspace."},
                                                 [this](const std::string& value) { note("workspace=" + value); });
        // The inherited mark has to be set before addOption takes the option over. It lets -v, -w,
        // -h and -V also stand after a subcommand word. The four locals are moved from and must
        // not be used after the loop.
        for (OptionSpec* option : {&help, &version, &verbose, &workspace}) {
            option->inherited = true;
            root_.addOption(std::move(*option));
        }
        root_.execute([] { return 0; });
        root_.addSubcommand("search", {"s"}, "Search.", [this] { return search(); });
        root_.addSubcommand("project", {}, "Projects.", [this] { return project(); });
    }

    CommandSpec& root() { return root_; }
    // Joins the notes with semicolons and without a leading one, as in "verbose=1;workspace=docs".
    // The text is empty when no setter ran.
    std::string events() const {
        std::string text;
        for (const auto& event : events_) text += (text.empty() ? "" : ";") + event;
        return text;
    }
    // Counts the runs of the search factory, so a test can tell whether the command was made at
    // all and whether it was made twice.
    int searchMade = 0;

private:
    void note(std::string event) { events_.push_back(std::move(event)); }

    std::unique_ptr<CommandSpec> search() {
        ++searchMade;
        auto spec = std::make_unique<CommandSpec>("search");
        // The two numbers are the least and the most values allowed. With 0 and 1 the query may be
        // left out, which lets "search lexical q" go straight on to the subcommand.
        spec->addPositional({"<query>", {"Query."}, 0, 1, [this](const std::string& v) { note("query=" + v); }});
        OptionSpec limit = OptionSpec::value({"--limit"}, "<num>", {"Limit."}, [this](const std::string& v) {
            // Looks only at the characters: -5 passes, while "ten" and an empty text do not. The
            // parser puts the option's name in front of the exception text, giving "Invalid value
            // for option '--limit': 'ten' is not an int".
            if (v.empty() || v.find_first_not_of("-0123456789") != std::string::npos) {
                throw ConversionException("'" + v + "' is not an int");
            }
            note("limit=" + v);
        });
        spec->addOption(std::move(limit));
        OptionSpec project = OptionSpec::value({"-p", "--project"}, "<name>", {"Project."},
                                               [this](const std::string& v) { note("project=" + v); });
        // Repeatable lifts the rule that an option may be given only once in a command. Inherited
        // lets lexical take -p as well, so values can come in before and after that word.
        project.repeatable = true;
        project.inherited = true;
        spec->addOption(std::move(project));
        // Left without the inherited mark on purpose of contrast with --project: "search lexical
        // --full" is an unknown option.
        spec->addOption(OptionSpec::flag({"--full"}, {"Full."}, [this](bool) { note("full"); }));
        spec->execute([] { return 0; });
        // Made together with its parent and added as a finished object, unlike the commands the
        // root makes through factories.
        auto lexical = std::make_unique<CommandSpec>("lexical");
        lexical->aliases({"l"});
        lexical->addPositional({"<query>", {}, 1, 1, [this](const std::string& v) { note("lexical=" + v); }});
        lexical->execute([] { return 0; });
        spec->addSubcommand(std::move(lexical));
        return spec;
    }

    std::unique_ptr<CommandSpec> project() {
        auto spec = std::make_unique<CommandSpec>("project");
        auto update = std::make_unique<CommandSpec>("update");
        // A maximum of -1 sets no upper bound. The setter runs once for each value, so "a b" gives
        // name=a and name=b.
        update->addPositional({"<names>", {}, 1, -1, [this](const std::string& v) { note("name=" + v); }});
        OptionSpec defaultSearch = OptionSpec::flag({"--default-search"}, {"Default search."}, [this](bool value) {
            note(std::string("default-search=") + (value ? "1" : "0"));
        });
        // Negatable adds --no-default-search, which calls the same setter with false. Both
        // spellings count as one option, so giving both breaks the once-only rule, and either one
        // meets the required check.
        defaultSearch.negatable = true;
        defaultSearch.required = true;
        update->addOption(std::move(defaultSearch));
        spec->addSubcommand(std::move(update));
        auto rename = std::make_unique<CommandSpec>("rename");
        // The order of these two calls decides which word fills which parameter, and also the
        // order of names in the missing parameters message.
        rename->addPositional({"<old>", {}, 1, 1, [this](const std::string& v) { note("old=" + v); }});
        rename->addPositional({"<new>", {}, 1, 1, [this](const std::string& v) { note("new=" + v); }});
        spec->addSubcommand(std::move(rename));
        return spec;
    }

    CommandSpec root_;
    // Notes from all commands of the tree in the order the setters ran; nothing clears them.
    std::vector<std::string> events_;
};

struct ParseCase {
    std::vector<std::string> args;
    std::string leaf;    // qualified name of the command that runs
    std::string events;  // setter calls, in order
};

// Setters run in the order of the command line, across all levels. After "--" each word is a plain
// value, so "-v" and even "lexical" become the query. A lone "-" is a value too, and -5 is taken
// by --limit although it starts with a dash.
TEST(CommandLineParse, FillsTheCommandsOnThePath) {
    // A short option takes its value from the next word, directly attached, or after "=": "-w
    // docs", "-wdocs" and "-w=docs" agree, and in "-vw docs" the last letter of the cluster takes
    // it. Only the first "=" splits, so "--workspace=a=b" gives a=b.
    const ParseCase cases[] = {
        {{}, "app", ""},
        {{"-v", "-w", "docs"}, "app", "verbose=1;workspace=docs"},
        {{"--workspace=a=b"}, "app", "workspace=a=b"},
        {{"-wdocs"}, "app", "workspace=docs"},
        {{"-w=docs"}, "app", "workspace=docs"},
        {{"-vw", "docs"}, "app", "verbose=1;workspace=docs"},
        {{"-w", ""}, "app", "workspace="},
        {{"-w", "search"}, "app", "workspace=search"},  // an option value is never a command word
        {{"search", "deploy"}, "app search", "query=deploy"},
        {{"s", "deploy"}, "app search", "query=deploy"},
        {{"search", "--limit", "-5", "x"}, "app search", "limit=-5;query=x"},
        {{"search", "-v", "--", "-v"}, "app search", "verbose=1;query=-v"},
        {{"search", "--", "lexical"}, "app search", "query=lexical"},
        {{"search", "-"}, "app search", "query=-"},
        {{"search", "-p", "a", "lexical", "--project=b", "q"}, "app search lexical", "project=a;project=b;lexical=q"},
        {{"search", "deploy", "l", "x"}, "app search lexical", "query=deploy;lexical=x"},
        {{"-w", "a", "search", "-v", "q"}, "app search", "workspace=a;verbose=1;query=q"},
        {{"project", "update", "a", "b", "--no-default-search"}, "app project update", "name=a;name=b;default-search=0"},
        {{"project", "update", "--default-search", "a"}, "app project update", "default-search=1;name=a"},
        {{"project", "rename", "old", "new"}, "app project rename", "old=old;new=new"},
        {{"project", "update", "-h"}, "app project update", "help"},  // help skips the required checks
        {{"search", "lexical", "-V"}, "app search lexical", "version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParserTree tree;
        CommandLine parser(tree.root());
        // Bound as a reference because the last check in the loop compares the address of this
        // object.
        const ParseResult& result = parser.parse(c.args);
        EXPECT_EQ(result.leaf().qualifiedName(), c.leaf);
        EXPECT_EQ(tree.events(), c.events);
        // Compares addresses, not contents: the root must hand out the very result that parse
        // returned.
        EXPECT_EQ(tree.root().parseResult(), &result);
    }
}

struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
    // Qualified name of the level the parser had reached: for "search --bogus=1" that is "app
    // search", not the root.
    std::string failingCommand;
};

TEST(CommandLineParse, RefusesWithTheMessageAndTheCommandWhereParsingFailed) {
    // Long names are not completed, so --verb is unknown, and @file is not read as an argument
    // file. A cluster names the letter that failed, -x for "-vx". Argument indexes count from the
    // first word, command words included: b in "search a b" is 2. A known option or "--" is never
    // taken as the value of -w. An option is reported by its long name even when its short one was
    // typed.
    const ErrorCase cases[] = {
        {{"--bogus"}, "Unknown option: '--bogus'", "app"},
        {{"--verb"}, "Unknown option: '--verb'", "app"},
        {{"-x"}, "Unknown option: '-x'", "app"},
        {{"-vx"}, "Unknown option: '-x'", "app"},
        {{"search", "--bogus=1"}, "Unknown option: '--bogus=1'", "app search"},
        {{"--full"}, "Unknown option: '--full'", "app"},  // a child's option is unknown above it
        {{"search", "lexical", "--full", "q"}, "Unknown option: '--full'", "app search lexical"},  // not inherited
        {{"extra"}, "Unmatched argument at index 0: 'extra'", "app"},
        {{"search", "a", "b"}, "Unmatched argument at index 2: 'b'", "app search"},
        {{"@file"}, "Unmatched argument at index 0: '@file'", "app"},
        {{"-w"}, "Missing required parameter for option '--workspace' (<name>)", "app"},
        {{"-w", "--verbose"}, "Missing required parameter for option '--workspace' (<name>)", "app"},
        {{"-w", "--"}, "Missing required parameter for option '--workspace' (<name>)", "app"},
        {{"-v", "-v"}, "Option `--verbose` may be specified only once.", "app"},
        {{"search", "--limit", "1", "--limit=2"}, "Option `--limit` may be specified only once.", "app search"},
        {{"--verbose=1"}, "Option '--verbose' takes no value: '1'", "app"},
        {{"-v=1"}, "Option '--verbose' takes no value: '1'", "app"},
        {{"search", "--limit", "ten"}, "Invalid value for option '--limit': 'ten' is not an int", "app search"},
        {{"search", "lexical"}, "Missing required parameter: '<query>'", "app search lexical"},
        {{"project", "rename"}, "Missing required parameters: '<old>', '<new>'", "app project rename"},
        {{"project", "rename", "a"}, "Missing required parameter: '<new>'", "app project rename"},
        {{"project", "update", "a"}, "Missing required option: '--[no-]default-search'", "app project update"},
        {{"project", "update", "--default-search"}, "Missing required parameter: '<names>'", "app project update"},
        {{"project", "update", "a", "--default-search", "--no-default-search"},
         "Option `--[no-]default-search` may be specified only once.", "app project update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParserTree tree;
        CommandLine parser(tree.root());
        try {
            parser.parse(c.args);
            // Reached only when parse did not throw; ADD_FAILURE lets the remaining cases run.
            ADD_FAILURE() << "parsed without error";
        } catch (const ParameterException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // Guards the dereference in the next check. A null command ends the whole test, not
            // just this case.
            ASSERT_NE(e.command(), nullptr);
            EXPECT_EQ(e.command()->qualifiedName(), c.failingCommand);
        }
    }
}

// The words fall into three levels: the root has -v, search has two projects, and lexical has -v
// and q. The second -v is no repeat, because the once-only rule applies within one level.
TEST(CommandLineParse, RecordsWhichOptionsEachLevelMatched) {
    ParserTree tree;
    CommandLine parser(tree.root());
    const ParseResult& result = parser.parse({"-v", "search", "-p", "a", "--project", "b", "lexical", "-v", "q"});
    ASSERT_EQ(result.levels.size(), 3u);
    EXPECT_TRUE(result.levels[0].hasMatchedOption("--verbose"));
    EXPECT_TRUE(result.levels[0].hasMatchedOption("-v")) << "an option answers to each of its names";
    EXPECT_FALSE(result.levels[1].hasMatchedOption("--verbose"));
    // matchCount counts occurrences, and both spellings belong to the same option: "-p a" and
    // "--project b" make 2.
    EXPECT_EQ(result.levels[1].matchCount(result.levels[1].command->findOption("-p")), 2);
    EXPECT_TRUE(result.levels[2].hasMatchedOption("-v"));
    EXPECT_EQ(result.countMatchedOptions({"--verbose"}), 2);
    // Counts an option once for each level that matched it, not once for each use: --verbose on
    // two levels and --project on one make 3, although --project was given twice.
    EXPECT_EQ(result.countMatchedOptions({"--verbose", "--project"}), 3);
    EXPECT_EQ(result.levels[1].positionals, std::vector<std::string>{});
    // A value belongs to the level that read it, so q appears under lexical and the list of search
    // stays empty.
    EXPECT_EQ(result.levels[2].positionals, std::vector<std::string>{"q"});
}

// When several levels ask for help, the one nearest the root wins: "search -h lexical -h" shows
// the help of search. Help and version can be asked for together in one cluster, as in -Vh.
TEST(CommandLineParse, HelpAndVersionAreFoundAtAnyLevel) {
    struct Case {
        std::vector<std::string> args;
        std::string helpCommand;  // empty: no help asked
        bool version;
    };
    const Case cases[] = {
        {{"search", "x"}, "", false},
        {{"search", "--help"}, "app search", false},
        {{"-h", "search"}, "app", false},  // the first level that asked
        {{"search", "-h", "lexical", "-h"}, "app search", false},
        {{"search", "lexical", "-Vh"}, "app search lexical", true},
        {{"--", "-h"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParserTree tree;
        CommandLine parser(tree.root());
        try {
            const ParseResult& result = parser.parse(c.args);
            // usageHelpCommand() is null when no level asked for help; the empty text stands for
            // that in the table.
            EXPECT_EQ(result.usageHelpCommand() ? result.usageHelpCommand()->qualifiedName() : "", c.helpCommand);
            EXPECT_EQ(result.isVersionHelpRequested(), c.version);
        } catch (const ParameterException& e) {
            // The "-- -h" case ends here: after "--" the word -h is a plain value, and the root
            // takes none. A throw is accepted only where no help was expected.
            EXPECT_EQ(c.helpCommand, "") << e.what();
        }
    }
}

TEST(CommandLineParse, MakesACommandOnlyWhenItsWordIsMet) {
    ParserTree tree;
    CommandLine parser(tree.root());
    parser.parse({"-v"});
    EXPECT_EQ(tree.searchMade, 0);
    // The alias and the full name must lead to the same object, so settings made through one are
    // seen through the other. The lookup itself makes the command, as no parse has met the word
    // yet.
    EXPECT_EQ(tree.root().findSubcommand("s"), tree.root().findSubcommand("search"));
    EXPECT_EQ(tree.searchMade, 1) << "made once, then kept";
    EXPECT_EQ(tree.root().findSubcommand("nothing"), nullptr);
}

// Only a ConversionException is reworded by the parser. A std::runtime_error must reach the caller
// with its type unchanged, and a ParameterException that already names its command must keep both
// text and command.
TEST(CommandLineParse, SetterFailuresOtherThanConversionPassThrough) {
    CommandSpec root("app");
    root.addOption(OptionSpec::value({"--x"}, "<v>", {}, [](const std::string&) {
        throw std::runtime_error("setter broke");
    }));
    root.addOption(OptionSpec::flag({"--once"}, {}, [&root](bool) {
        throw ParameterException("Option `--once` may be specified only once.", &root);
    }));
    CommandLine parser(root);
    // The inner catch rules out a ParameterException even if that type derives from
    // std::runtime_error, a case EXPECT_THROW alone would accept.
    EXPECT_THROW(
        {
            try {
                parser.parse({"--x", "1"});
            } catch (const ParameterException&) {
                FAIL() << "wrapped as a usage failure";
            }
        },
        std::runtime_error);
    try {
        parser.parse({"--once"});
        FAIL();
    } catch (const ParameterException& e) {
        EXPECT_STREQ(e.what(), "Option `--once` may be specified only once.");
        // The setter captured the address of root, so the command in the exception must be that
        // very object.
        EXPECT_EQ(e.command(), &root);
    }
}

}  // namespace
}  // namespace vesk::cli
