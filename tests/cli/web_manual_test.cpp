// The web page's manual against the real command tree: the cheat sheet holds
// one synopsis per runnable command (marked data-command) whose options, value
// labels, defaults, repeatability, positional parameters and aliases are those
// the parser declares, the global options line (data-globals) lists the root's
// options, and each reference heading marked data-command shows the command's
// parameters. A new option or command, or a changed one, fails here until the
// manual says the same.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/app/common/invocation.hpp"
#include "vesk/app/common/text_writer.hpp"
#include "vesk/cli/command_tree.hpp"
#include "vesk/cli/parser/command_model.hpp"
#include "vesk/cli/vesk_command.hpp"
#include "vesk/exec/command_table.hpp"
#include "vesk/exec/component_container.hpp"
#include "vesk/exec/components.hpp"
#include "vesk/support/resources.hpp"

namespace vesk::cli {
namespace {

// One element of the page that carries a given attribute.
struct MarkedElement {
    std::string tag;
    std::string value;  // the attribute's value
    std::string text;   // its content without tags, entities decoded
};

// Decodes in one pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". Entities that are not in the table are copied as they stand.
std::string decodeEntities(std::string_view html) {
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        bool decoded = false;
        for (const auto& [entity, character] : kEntities) {
            if (html.substr(i, entity.size()) == entity) {
                out += character;
                i += entity.size();
                decoded = true;
                break;
            }
        }
        // No entity starts here, so one character is copied and the scan moves on by one.
        if (!decoded) out += html[i++];
    }
    return out;
}

// Tags go first and entities are decoded afterwards. In the other order "&lt;name&gt;" would turn
// into "<name>" and be dropped as if it were a tag.
std::string withoutTags(std::string_view html) {
    std::string out;
    bool inTag = false;
    for (char c : html) {
        if (c == '<') inTag = true;
        // Placed between the two checks so that neither bracket of a tag is copied: "<" has
        // already set the flag, and ">" clears it only after this line.
        if (!inTag) out += c;
        if (c == '>') inTag = false;
    }
    return decodeEntities(out);
}

// Every element whose opening tag carries `attribute` (with or without a
// value); the page never nests an element inside one of the same tag.
std::vector<MarkedElement> markedElements(std::string_view html, const std::string& attribute) {
    std::vector<MarkedElement> found;
    // The leading space ties the match to the start of an attribute name.
    const std::string marker = " " + attribute;
    for (std::size_t at = html.find(marker); at != std::string_view::npos; at = html.find(marker, at + 1)) {
        const char next = html[at + marker.size()];
        // Skips longer names that merely begin with the attribute, such as "data-commands" when
        // "data-command" is wanted.
        if (next != '=' && next != '>' && next != ' ') continue;
        const std::size_t open = html.rfind('<', at);
        const std::size_t openEnd = html.find('>', at);
        if (open == std::string_view::npos || openEnd == std::string_view::npos) throw std::runtime_error(attribute);
        const std::string_view openTag = html.substr(open + 1, openEnd - open - 1);
        MarkedElement element;
        // The tag name ends at the first space, which exists because the marker itself begins with
        // one.
        element.tag = std::string(openTag.substr(0, openTag.find(' ')));
        if (next == '=') {
            // Position of the opening quote, right after the "=". The value runs from there to the
            // next double quote, so the page has to write it in double quotes.
            const std::size_t quote = at + marker.size() + 1;
            element.value = std::string(html.substr(quote + 1, html.find('"', quote + 1) - quote - 1));
        }
        // Takes the first closing tag of the same name, which is the right one as long as such
        // elements are not nested.
        const std::size_t close = html.find("</" + element.tag + ">", openEnd);
        if (close == std::string_view::npos) throw std::runtime_error("unclosed <" + element.tag + ">");
        element.text = withoutTags(html.substr(openEnd + 1, close - openEnd - 1));
        found.push_back(std::move(element));
    }
    return found;
}

// A synopsis in one canonical text per part, so that a mismatch shows as a
// readable difference: options as "[-f, --format=<v> (default: d)]...".
struct Synopsis {
    std::vector<std::string> positionals;
    // Sorting lets the manual list options in another order than the parser does. Positionals stay
    // in order, because their order is part of the syntax.
    std::vector<std::string> options;  // sorted
    std::set<std::string> aliases;
};

// Strips spaces and newlines at both ends; text made of nothing else becomes an empty string.
std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \n") - first + 1));
}

// Gives at least one part, since text without the separator comes back whole, and trims each part.
// "-f, --format" split on ", " gives "-f" and "--format".
std::vector<std::string> splitOn(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        parts.push_back(trim(text.substr(start, at - start)));
        start = at + separator.size();
    }
    parts.push_back(trim(text.substr(start)));
    return parts;
}

// Puts "-f" before "--format"; names of equal length go in alphabetical order, so that the result
// does not depend on the order of declaration.
bool shorterFirst(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Both the manual's side and the parser's side are written by this function, so a difference
// between two texts is a difference in content and not in layout. The names are taken by value
// because they are sorted here.
std::string canonicalOption(std::vector<std::string> names, const std::optional<std::string>& value,
                            const std::optional<std::string>& defaultValue, bool optional, bool repeated) {
    std::sort(names.begin(), names.end(), shorterFirst);
    std::string text = optional ? "[" : "";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    if (value) text += "=" + *value;
    if (defaultValue) text += " (default: " + *defaultValue + ")";
    if (optional) text += "]";
    if (repeated) text += "...";
    return text;
}

// "-f, --format=<format> (default: text)" inside or outside brackets.
std::string parseOptionElement(const std::string& element, bool optional, bool repeated) {
    std::string body = element;
    std::optional<std::string> defaultValue;
    // The default is cut off before the search for "=", so an "=" inside a default is not taken
    // for the start of the value.
    if (const std::size_t at = body.find(" (default: "); at != std::string::npos) {
        if (body.back() != ')') throw std::runtime_error("unclosed default in: " + element);
        // " (default: " is 11 characters long, and one more is the closing bracket. For "-f,
        // --format=a|b (default: a)" the match is at 16 of 29 characters, which leaves 29 - 16 -
        // 12 = 1, the "a".
        defaultValue = body.substr(at + 11, body.size() - at - 12);
        body = body.substr(0, at);
    }
    std::optional<std::string> value;
    if (const std::size_t at = body.find('='); at != std::string::npos) {
        value = body.substr(at + 1);
        body = body.substr(0, at);
    }
    std::vector<std::string> names = splitOn(body, ", ");
    for (const auto& name : names) {
        // Stray words in an option element are an error rather than a name, so a typing mistake in
        // the manual is reported with its text.
        if (name.empty() || name[0] != '-' || name.find(' ') != std::string::npos) {
            throw std::runtime_error("not an option name: '" + name + "' in: " + element);
        }
    }
    return canonicalOption(names, value, defaultValue, optional, repeated);
}

// The text after "vesk <command words>": [<x>], <x>..., [--a=<v> | --b],
// --required, and "(alias: a, b)".
Synopsis parseSynopsis(std::string_view text) {
    Synopsis synopsis;
    std::size_t i = 0;
    // Both helpers look at position i. takeEllipsis also moves past the three dots, so it has to
    // be called right after i was set behind the element.
    auto startsWith = [&](std::string_view prefix) { return text.substr(i, prefix.size()) == prefix; };
    auto takeEllipsis = [&] {
        if (!startsWith("...")) return false;
        i += 3;
        return true;
    };
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
        if (i >= text.size()) break;
        if (startsWith("(alias: ") || startsWith("(aliases: ")) {
            // The first space after the bracket follows the colon in both spellings, so the names
            // start one further.
            const std::size_t start = text.find(' ', i) + 1;
            const std::size_t end = text.find(')', start);
            for (const auto& alias : splitOn(text.substr(start, end - start), ", ")) synopsis.aliases.insert(alias);
            i = end + 1;
        } else if (text[i] == '[' && !startsWith("[no-]")) {
            // Brackets are counted because an option may hold "[no-]" itself: in "[--[no-]color]"
            // the depth goes 1, 2, 1, 0, and the element ends at the last bracket, not at the
            // first.
            int depth = 0;
            std::size_t end = i;
            for (; end < text.size(); ++end) {
                if (text[end] == '[') ++depth;
                if (text[end] == ']' && --depth == 0) break;
            }
            if (end >= text.size()) throw std::runtime_error("unclosed [ in: " + std::string(text));
            const std::string inner = std::string(text.substr(i + 1, end - i - 1));
            i = end + 1;
            // Dots after the closing bracket hold for everything inside it, so with "|" each
            // alternative is marked as repeated.
            const bool repeated = takeEllipsis();
            // A bracket that begins with "<" is an optional positional; otherwise it holds one
            // option or several alternatives.
            if (!inner.empty() && inner[0] == '<') {
                synopsis.positionals.push_back("[" + inner + "]" + (repeated ? "..." : ""));
            } else {
                // Alternatives become separate options, since the parser declares them separately.
                // The separator needs its spaces: the "|" in "--format=a|b" lists choices and must
                // not split.
                for (const auto& element : splitOn(inner, " | ")) {
                    synopsis.options.push_back(parseOptionElement(element, true, repeated));
                }
            }
        } else if (text[i] == '<') {
            const std::size_t end = text.find('>', i);
            std::string label = std::string(text.substr(i, end - i + 1));
            i = end + 1;
            if (takeEllipsis()) label += "...";
            synopsis.positionals.push_back(label);
        } else if (text[i] == '-') {
            std::size_t end = i;
            while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
            // An option outside brackets is required and ends at the next blank, so it is one
            // word, as in "--[no-]default-search".
            synopsis.options.push_back(parseOptionElement(std::string(text.substr(i, end - i)), false, false));
            i = end;
        } else {
            // Plain words have no meaning in a synopsis. Throwing shows the place with up to 20
            // characters of text, where skipping them would hide a fault in the manual.
            throw std::runtime_error("unexpected text at '" + std::string(text.substr(i, 20)) + "'");
        }
    }
    std::sort(synopsis.options.begin(), synopsis.options.end());
    return synopsis;
}

// Writes a positional as the manual does. A negative maxArity counts as many, like one above 1.
// For the label "<x>", a minimum of 1 with many gives "<x>...", 0 with many gives "[<x>]...", 0
// with at most one gives "[<x>]", and exactly one gives "<x>".
std::string positionalText(const PositionalSpec& positional) {
    const bool many = positional.maxArity < 0 || positional.maxArity > 1;
    const std::string label = positional.paramLabel + (many && positional.minArity > 0 ? "..." : "");
    if (positional.minArity == 0) return "[" + positional.paramLabel + "]" + (many ? "..." : "");
    return label;
}

std::string expectedOption(const OptionSpec& option) {
    std::vector<std::string> names;
    for (const auto& name : option.names) {
        // A negatable option appears under its display name in place of its longest name; its
        // other names stay as they are.
        names.push_back(option.negatable && name == option.longestName() ? option.displayName() : name);
    }
    std::optional<std::string> value;
    if (option.takesValue()) {
        value = option.paramLabel;
        // An enumerated value is shown as its choices.
        if (!option.completionCandidates.empty()) {
            // Replaces the label set above: the candidates a and b give "a|b", and the label does
            // not appear.
            value = "";
            for (const auto& candidate : option.completionCandidates) {
                *value += (value->empty() ? "" : "|") + candidate;
            }
        }
    }
    return canonicalOption(names, value, option.defaultValue, !option.required, option.repeatable);
}

// One command of the tree as the manual should show it.
struct TreeCommand {
    std::string path;  // "project add"
    // Points into the fixture's tree, so it may be used only while that tree exists.
    const CommandSpec* spec;
    std::set<std::string> aliases;
};

class WebManual : public ::testing::Test {
protected:
    // Each step needs the one before: the table comes from the started container, the root refers
    // to the invocation, and the tree is built from root and table. The commands and globals
    // collected afterwards are pointers into the tree.
    void SetUp() override {
        exec::registerComponents(container);
        container.start();
        invocation = std::make_unique<app::Invocation>(std::make_unique<app::BufferWriter>(),
                                                       std::make_unique<app::BufferWriter>(), false, true);
        root = std::make_unique<VeskCommand>(*invocation);
        table = exec::commandTable(container);
        tree = buildCommandTree(*root, table);
        collect(*tree, "");
        for (const auto& option : tree->ownOptions()) globals.insert(option.get());
        html = std::string(support::requireResource("web/index.html"));
    }

    // Undoes SetUp from the end: the tree goes before the root it was built on, and both before
    // the container is stopped.
    void TearDown() override {
        tree.reset();
        root.reset();
        container.stop();
    }

    // Walks the tree depth first and lists groups as well as leaves, with the path joined by
    // spaces: "project" comes before "project add".
    void collect(CommandSpec& spec, const std::string& path) {
        for (const auto& entry : spec.subcommands()) {
            CommandSpec* child = spec.findSubcommand(entry->name);
            ASSERT_NE(child, nullptr) << entry->name;
            const std::string childPath = path.empty() ? entry->name : path + " " + entry->name;
            commands.push_back({childPath, child, {entry->aliases.begin(), entry->aliases.end()}});
            collect(*child, childPath);
        }
    }

    // A command that runs by itself; a group that needs a subcommand shows
    // its options in each subcommand's synopsis instead.
    static bool runnable(const CommandSpec& spec) { return spec.synopsisSubcommandLabel() != "COMMAND"; }

    Synopsis expected(const TreeCommand& command) const {
        Synopsis synopsis;
        for (const auto& positional : command.spec->positionals()) synopsis.positionals.push_back(positionalText(positional));
        for (const OptionSpec* option : command.spec->options()) {
            // Globals are told apart by address, not by name. They have their own line in the
            // manual, so no synopsis repeats them.
            if (!globals.count(option)) synopsis.options.push_back(expectedOption(*option));
        }
        std::sort(synopsis.options.begin(), synopsis.options.end());
        synopsis.aliases = command.aliases;
        return synopsis;
    }

    exec::ComponentContainer container;
    CommandTable table;
    std::unique_ptr<app::Invocation> invocation;
    std::unique_ptr<VeskCommand> root;
    std::unique_ptr<CommandSpec> tree;
    std::vector<TreeCommand> commands;
    std::set<const OptionSpec*> globals;
    std::string html;
};

TEST_F(WebManual, CheatSheetHasOneSynopsisPerCommandMatchingItsDeclaredOptions) {
    std::map<std::string, std::string> synopses;  // command path to its text after the command words
    for (const auto& element : markedElements(html, "data-command")) {
        // Reference headings carry the same attribute; the cheat sheet's entries are the spans.
        if (element.tag != "span") continue;
        const std::string words = "vesk " + element.value;
        ASSERT_EQ(element.text.substr(0, words.size()), words) << element.text;
        const std::string rest = element.text.substr(words.size());
        // The words must end here. Otherwise the value "project add" would also accept a text that
        // starts with "vesk project address".
        ASSERT_TRUE(rest.empty() || rest[0] == ' ' || rest[0] == '\n') << element.text;
        // emplace leaves an existing entry alone and returns false, which reveals a command that
        // is shown twice.
        EXPECT_TRUE(synopses.emplace(element.value, rest).second) << "two synopses of vesk " << element.value;
    }

    std::set<std::string> runnableCommands;
    for (const auto& command : commands) {
        if (!runnable(*command.spec)) continue;
        runnableCommands.insert(command.path);
        const auto found = synopses.find(command.path);
        if (found == synopses.end()) continue;  // reported below, with every missing one
        const Synopsis manual = parseSynopsis(found->second);
        const Synopsis tree = expected(command);
        EXPECT_EQ(manual.options, tree.options) << "options of vesk " << command.path;
        EXPECT_EQ(manual.positionals, tree.positionals) << "parameters of vesk " << command.path;
        EXPECT_EQ(manual.aliases, tree.aliases) << "aliases of vesk " << command.path;
    }
    std::set<std::string> shown;
    for (const auto& [path, text] : synopses) shown.insert(path);
    // Comparing the whole sets reports both directions at once: commands the manual lacks, and
    // synopses for commands that do not exist or cannot run by themselves.
    EXPECT_EQ(shown, runnableCommands) << "the cheat sheet's commands differ from the command tree's";
}

TEST_F(WebManual, GlobalOptionsLineListsTheRootOptions) {
    const auto lines = markedElements(html, "data-globals");
    ASSERT_EQ(lines.size(), 1u);
    // This line has no "vesk" in front to cut off; the parser would throw on such a word.
    const Synopsis manual = parseSynopsis(lines[0].text);
    std::vector<std::string> rootOptions;
    for (const auto& option : tree->ownOptions()) rootOptions.push_back(expectedOption(*option));
    // parseSynopsis sorts its options, so the expected list has to be sorted as well.
    std::sort(rootOptions.begin(), rootOptions.end());
    EXPECT_EQ(manual.options, rootOptions);
    EXPECT_TRUE(manual.positionals.empty());
}

TEST_F(WebManual, ReferenceHeadingsShowTheCommandsParameters) {
    std::map<std::string, const TreeCommand*> byPath;
    // The addresses stay valid because the vector does not grow after SetUp.
    for (const auto& command : commands) byPath[command.path] = &command;
    int headings = 0;
    for (const auto& element : markedElements(html, "data-command")) {
        if (element.tag == "span") continue;
        ++headings;
        const auto command = byPath.find(element.value);
        ASSERT_NE(command, byPath.end()) << "a heading for a command the tree lacks: " << element.value;
        std::string line = "vesk " + element.value;
        // Headings show positionals in declared order and no options. The comparison is exact, so
        // extra blanks in the page's heading would fail too.
        for (const auto& positional : command->second->spec->positionals()) line += " " + positionalText(positional);
        EXPECT_EQ(element.text, line);
    }
    // Without this the test would pass on a page where no heading is marked, as the loop would
    // then check nothing.
    EXPECT_GT(headings, 0);
}

// The synopsis reader itself: a fault here would let the checks above pass
// on a manual they cannot read.
TEST(WebManualSynopsis, ReadsEveryElementShape) {
    // Covers a repeated and an optional positional, a required negatable option, choices with a
    // default, alternatives in one bracket, a repeatable option, a line break and an alias.
    const Synopsis synopsis = parseSynopsis(
        " <names>... [<query>] --[no-]default-search [-f, --format=a|b (default: a)]\n"
        "   [--limit=<num> (default: 20) | --no-limit] [-p, --project=<name>]...  (alias: s)");
    EXPECT_EQ(synopsis.positionals, (std::vector<std::string>{"<names>...", "[<query>]"}));
    // In sorted order "-" comes before "[", so the option without brackets is first although the
    // text has it in the middle. The pair "--limit" and "--no-limit" has become two entries.
    EXPECT_EQ(synopsis.options, (std::vector<std::string>{"--[no-]default-search", "[--limit=<num> (default: 20)]",
                                                          "[--no-limit]", "[-f, --format=a|b (default: a)]",
                                                          "[-p, --project=<name>]..."}));
    EXPECT_EQ(synopsis.aliases, (std::set<std::string>{"s"}));
    // The first text has a plain word after a complete option; the second never closes its
    // bracket.
    EXPECT_THROW(parseSynopsis(" [--name=<x>] stray"), std::runtime_error);
    EXPECT_THROW(parseSynopsis(" [--name=<x>"), std::runtime_error);
}

}  // namespace
}  // namespace vesk::cli
