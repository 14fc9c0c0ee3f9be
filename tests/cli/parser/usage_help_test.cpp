/*
 * Compares the help text that usageHelp builds with whole expected screens, for the root and for a
 * subcommand, and checks that colour leaves the layout alone. HelpTree supplies the commands and
 * nothing is parsed, so the text comes from the specs alone. The tests fix the order of rows, the
 * alignment of columns, the wrapping of long lines and the filling of variables, so a change to
 * any of these shows up as a different string.
 */
#include "vesk/cli/parser/usage_help.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

// root "tool" with global options and a "find" command that shows every kind
// of row: positional, repeatable, defaulted, negatable, long-only.
struct HelpTree {
    // The factory of find captures this and runs only when find is looked up, so the tree must
    // stay where it was built.
    HelpTree() : root("tool") {
        root.description({"Finds things.", "", "Second paragraph."}).synopsisSubcommandLabel("COMMAND");
        OptionSpec help = OptionSpec::flag({"-h", "--help"}, {"Show this help message and exit."}, flag);
        help.kind = OptionSpec::Kind::USAGE_HELP;
        help.inherited = true;
        root.addOption(std::move(help));
        OptionSpec verbose = OptionSpec::flag({"-v", "--verbose"}, {"Verbose output."}, flag);
        verbose.inherited = true;
        root.addOption(std::move(verbose));
        OptionSpec version = OptionSpec::flag({"-V", "--version"}, {"Print version information and exit."}, flag);
        version.kind = OptionSpec::Kind::VERSION_HELP;
        version.inherited = true;
        root.addOption(std::move(version));
        // Declared last and without a short name. It shows that rows are sorted by long name and
        // that a row without a short name is indented to line up with the others.
        OptionSpec noColor = OptionSpec::flag({"--no-color"}, {"Disable ANSI color."}, flag);
        noColor.inherited = true;
        root.addOption(std::move(noColor));
        root.addSubcommand("find", {"f", "look"}, "Find by words.", [this] {
            auto spec = std::make_unique<CommandSpec>("find");
            spec->description({"Find by words.", "Omitting -p searches everything."});
            // The minimum of 0 puts the parameter in brackets in the synopsis: [<query>].
            spec->addPositional({"<query>", {"What to look for."}, 0, 1, {}});
            OptionSpec format = OptionSpec::value({"-f", "--format"}, "<format>",
                                                  {"Output format: ${COMPLETION-CANDIDATES} (default: ${DEFAULT-VALUE}).",
                                                   "The paths format lists paths only."},
                                                  text);
            // These two fields fill the variables in the description, giving "text, json, paths
            // (default: text)". The default is shown from here and not from the member text, which
            // is still empty.
            format.defaultValue = "text";
            format.completionCandidates = {"text", "json", "paths"};
            spec->addOption(std::move(format));
            // An option that collects a list is marked in the synopsis with dots after the
            // brackets: [-p=<name>]...
            spec->addOption(OptionSpec::list({"-p", "--project"}, "<name>", {"Restrict to named projects; repeatable."},
                                             names));
            OptionSpec scope = OptionSpec::flag({"--default-search"}, {"Add to the default scope."}, flag);
            // Negatable folds both spellings into --[no-]default-search, and required drops the
            // brackets around it in the synopsis.
            scope.negatable = true;
            scope.required = true;
            spec->addOption(std::move(scope));
            // Too wide for the name column, so its description starts on the next line, and the
            // column is not widened for the other rows.
            spec->addOption(OptionSpec::value({"--a-really-long-option-name"}, "<value>", {"Wraps below."}, text));
            return spec;
        });
        // The command made here has no description of its own, so the root's list must take its
        // text from this call. The text is long enough to need a second line.
        root.addSubcommand("status", {}, "Show workspace paths, project statistics, warnings, and model information.",
                           [] { return std::make_unique<CommandSpec>("status"); });
    }

    CommandSpec root;
    // The options are given flag, text and names to write to, but since nothing is parsed the
    // three keep their first values.
    bool flag = false;
    std::optional<std::string> text;
    std::vector<std::string> names;
};

TEST(UsageHelp, RootListsSynopsisDescriptionOptionsAndCommands) {
    HelpTree tree;
    // Flags with a short name share one group, [-hvV], and --no-color stands alone after it.
    // Aliases follow the name in the command list, and the wrapped line of status starts under its
    // description, not at the margin.
    EXPECT_EQ(usageHelp(tree.root, ColorScheme{}),
              "Usage: tool [-hvV] [--no-color] COMMAND\n"
              "Finds things.\n"
              "\n"
              "Second paragraph.\n"
              "  -h, --help      Show this help message and exit.\n"
              "      --no-color  Disable ANSI color.\n"
              "  -v, --verbose   Verbose output.\n"
              "  -V, --version   Print version information and exit.\n"
              "Commands:\n"
              "  find, f, look  Find by words.\n"
              "  status         Show workspace paths, project statistics, warnings, and model\n"
              "                   information.\n");
}

TEST(UsageHelp, CommandShowsInheritedOptionsParametersAndFilledInVariables) {
    HelpTree tree;
    CommandSpec* find = tree.root.findSubcommand("find");
    ASSERT_NE(find, nullptr);
    // The synopsis breaks between options, never inside one, and goes on in the column after "tool
    // find". The query comes last there but first in the rows below. Inherited options are sorted
    // in among the command's own by long name.
    EXPECT_EQ(usageHelp(*find, ColorScheme{}),
              "Usage: tool find [-hvV] [--a-really-long-option-name=<value>]\n"
              "                 --[no-]default-search [-f=<format>] [--no-color] [-p=<name>]...\n"
              "                 [<query>]\n"
              "Find by words.\n"
              "Omitting -p searches everything.\n"
              "      <query>                What to look for.\n"
              "      --a-really-long-option-name=<value>\n"
              "                             Wraps below.\n"
              "      --[no-]default-search  Add to the default scope.\n"
              "  -f, --format=<format>      Output format: text, json, paths (default: text).\n"
              "                             The paths format lists paths only.\n"
              "  -h, --help                 Show this help message and exit.\n"
              "      --no-color             Disable ANSI color.\n"
              "  -p, --project=<name>       Restrict to named projects; repeatable.\n"
              "  -v, --verbose              Verbose output.\n"
              "  -V, --version              Print version information and exit.\n");
}

TEST(UsageHelp, ColourOnlyWhenTheSchemeAsksForIt) {
    HelpTree tree;
    std::string plain = usageHelp(tree.root, ColorScheme{false});
    std::string coloured = usageHelp(tree.root, ColorScheme{true});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Command names are bold and option names yellow, each closed by its own reset, so the text
    // after a name is not coloured.
    EXPECT_NE(coloured.find("\x1b[1mtool\x1b[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[33m--no-color\x1b[0m"), std::string::npos) << coloured;
    // Colour changes no column: strip the escapes and the texts agree.
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // Leaves i on the m that ends the escape, and the loop's ++i steps past it. A bold
            // "tool" is thus reduced to the four letters.
            i = coloured.find('m', i);
            continue;
        }
        stripped += coloured[i];
    }
    // Holds only if widths are measured on the visible text; counting the escape characters would
    // shift columns and line breaks.
    EXPECT_EQ(stripped, plain);
    // An error is red and bold through two escapes in that order, with one reset closing both.
    EXPECT_EQ(ColorScheme{true}.error("E"), "\x1b[31m\x1b[1mE\x1b[0m");
    EXPECT_EQ(ColorScheme{false}.error("E"), "E");
}

}  // namespace
}  // namespace vesk::cli
