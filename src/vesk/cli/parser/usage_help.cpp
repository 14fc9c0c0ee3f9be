/*
 * Renders the usage help of one command as text. usageHelp appends to a single string in a fixed
 * order: the synopsis, the description, a table of positionals and options, and a table of
 * subcommands. Synopsis elements and table rows are built as cells that carry a plain form for
 * measuring and a styled form for printing, so colour codes do not disturb wrapping or alignment.
 * Both tables share one layout routine, and subcommand rows are read from the parent's entries
 * without creating the subcommands' models.
 */
#include "vesk/cli/parser/usage_help.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "vesk/support/text.hpp"

namespace vesk::cli {

namespace {

// Ends every active style at once, so a styled text nested in another would end the outer style
// too.
constexpr std::string_view kReset = "\x1b[0m";
// Widest left column before a description moves to the next line.
constexpr std::size_t kMaxLeftColumn = 30;
// The tighter limit for the command list, counted with the indent and the aliases.
constexpr std::size_t kMaxCommandColumn = 24;

std::string styled(bool ansi, std::string_view code, std::string_view text) {
    // Empty text gets no escape codes even with colour on.
    if (!ansi || text.empty()) return std::string(text);
    return std::string(code) + std::string(text) + std::string(kReset);
}

// Display width: code points, which is what a terminal shows for our texts.
std::size_t displayWidth(std::string_view text) {
    // Skips UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte "é" counts as one column.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Text measured by its plain form and printed in its styled form.
struct Cell {
    std::string plain;
    std::string shown;

    // The two forms must grow together, or width() no longer describes what is printed.
    Cell& add(std::string_view plainText, std::string shownText) {
        plain += plainText;
        shown += shownText;
        return *this;
    }
    Cell& add(std::string_view text) { return add(text, std::string(text)); }
    std::size_t width() const { return displayWidth(plain); }
};

// Runs of blanks produce no empty words. Only the blank separates; a tab stays inside its word.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Word-wraps one line: the first piece gets `firstWidth` columns, the rest
// `nextWidth`. A line that fits is returned unchanged (inner blanks kept).
std::vector<std::string> wrap(std::string_view line, std::size_t firstWidth, std::size_t nextWidth) {
    // Also covers the empty line, which comes back as one empty piece and so still prints as a
    // line.
    if (displayWidth(line) <= firstWidth) return {std::string(line)};
    std::vector<std::string> lines;
    std::string current;
    std::size_t limit = firstWidth;
    for (const auto& word : splitWords(line)) {
        // The 1 is the joining blank: with a limit of 10, "alpha" takes "beta" (5 + 1 + 4) but not
        // "gamma" (11). A word wider than the limit is not split; it starts its own line and
        // overruns.
        if (!current.empty() && displayWidth(current) + 1 + displayWidth(word) > limit) {
            lines.push_back(current);
            current.clear();
            limit = nextWidth;
        }
        current += (current.empty() ? "" : " ") + word;
    }
    // An overlong line of nothing but blanks has no words; it still yields one empty piece, so
    // callers can count on at least one.
    if (!current.empty() || lines.empty()) lines.push_back(current);
    return lines;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string stripDashes(std::string_view name) {
    std::size_t i = name.find_first_not_of('-');
    return std::string(i == std::string_view::npos ? "" : name.substr(i));
}

// Alphabetical by the shortest name without dashes, ignoring case; a lower-case
// letter before its capital ("-v" before "-V").
bool optionOrder(const OptionSpec* a, const OptionSpec* b) {
    std::string ka = stripDashes(a->shortestName());
    std::string kb = stripDashes(b->shortestName());
    std::string la = lowerAscii(ka);
    std::string lb = lowerAscii(kb);
    if (la != lb) return la < lb;
    // Reached only when the names differ at most in case. Capitals have the smaller ASCII codes,
    // so the reversed comparison puts "v" before "V".
    return ka > kb;
}

bool hasShortName(const OptionSpec& option) {
    return std::any_of(option.names.begin(), option.names.end(),
                       [](const std::string& name) { return name.size() == 2; });
}

// The first short name listed, or an empty string that callers test for.
std::string shortName(const OptionSpec& option) {
    for (const auto& name : option.names) {
        if (name.size() == 2) return name;
    }
    return {};
}

std::string longName(const OptionSpec& option) {
    for (const auto& name : option.names) {
        // Replaces the two dashes, so a negatable "--color" becomes "--[no-]color".
        if (name.size() > 2) return option.negatable ? "--[no-]" + name.substr(2) : name;
    }
    return {};
}

// Whether the option can be shown inside the shared "[-...]" group. Options with a value, required
// ones and negatable ones need notation the group cannot express.
bool clusters(const OptionSpec& option) {
    return !option.takesValue() && !option.required && !option.negatable && hasShortName(option);
}

std::vector<Cell> synopsisElements(const CommandSpec& command, const ColorScheme& colors) {
    std::vector<Cell> elements;
    std::vector<const OptionSpec*> options = command.options();
    std::sort(options.begin(), options.end(), optionOrder);

    std::string clustered;
    for (const OptionSpec* option : options) {
        // Drops the dash, so "-h" and "-v" end up together as "[-hv]".
        if (clusters(*option)) clustered += shortName(*option).substr(1);
    }
    if (!clustered.empty()) {
        Cell cell;
        cell.add("[").add("-" + clustered, colors.option("-" + clustered)).add("]");
        elements.push_back(cell);
    }
    for (const OptionSpec* option : options) {
        if (clusters(*option)) continue;
        std::string name = option->negatable ? longName(*option) : option->shortestName();
        Cell cell;
        // Brackets mark what may be left out, and the dots follow the closing one: an optional
        // repeatable "-w" with "<name>" reads "[-w=<name>]...".
        if (!option->required) cell.add("[");
        cell.add(name, colors.option(name));
        if (option->takesValue()) cell.add("=").add(option->paramLabel, colors.parameter(option->paramLabel));
        if (!option->required) cell.add("]");
        if (option->repeatable) cell.add("...");
        elements.push_back(cell);
    }
    for (const auto& positional : command.positionals()) {
        // Here the dots go inside the brackets: arity 0 to -1 gives "[<query>...]", arity 1 to 1
        // plain "<query>".
        bool optional = positional.minArity <= 0;
        bool multiple = positional.maxArity < 0 || positional.maxArity > 1;
        Cell cell;
        if (optional) cell.add("[");
        cell.add(positional.paramLabel, colors.parameter(positional.paramLabel));
        if (multiple) cell.add("...");
        if (optional) cell.add("]");
        elements.push_back(cell);
    }
    std::optional<std::string> label = command.synopsisSubcommandLabel();
    // The default label needs subcommands; a label set explicitly is shown even without any.
    if (!label && !command.subcommands().empty()) label = "[COMMAND]";
    if (label) elements.push_back(Cell{}.add(*label));
    return elements;
}

void appendSynopsis(std::string& out, const CommandSpec& command, const ColorScheme& colors, std::size_t width) {
    std::string name = command.qualifiedName();
    Cell line;
    line.add("Usage: ").add(name, colors.command(name));
    // Continuation lines start under the first element: a name of 4 columns after the 7 of "Usage:
    // " gives an indent of 12.
    std::size_t indent = line.width() + 1;
    bool lineHasElement = false;
    for (const Cell& element : synopsisElements(command, colors)) {
        // Breaks only when the line already holds an element, so one wider than the line is
        // printed overlong instead of leaving an empty line before it.
        if (lineHasElement && line.width() + 1 + element.width() > width) {
            out += line.shown + std::string(support::kLineSeparator);
            line = Cell{};
            line.add(std::string(indent, ' '));
            lineHasElement = false;
        }
        // An indented continuation line already ends in a blank, so only other lines need a
        // separator.
        line.add(line.plain.back() == ' ' ? "" : " ");
        line.plain += element.plain;
        line.shown += element.shown;
        lineHasElement = true;
    }
    out += line.shown + std::string(support::kLineSeparator);
}

struct Row {
    Cell left;
    std::vector<std::string> description;
};

void appendRows(std::string& out, const std::vector<Row>& rows, std::size_t maxLeft, std::size_t width) {
    std::size_t leftWidth = 0;
    for (const auto& row : rows) {
        // Cells over the limit are left out of the maximum, so one long option does not push every
        // description to the right.
        if (row.left.width() <= maxLeft) leftWidth = std::max(leftWidth, row.left.width());
    }
    std::size_t column = leftWidth + 2;
    // With width 80 and a left column of 30, text starts at 32 and gets 48 columns. The floor of
    // 20 also keeps the unsigned subtraction from wrapping around on a narrow width.
    std::size_t textWidth = width > column + 20 ? width - column : 20;
    const std::string newline(support::kLineSeparator);
    for (const auto& row : rows) {
        out += row.left.shown;
        bool onLeftLine = true;
        // True only for cells over maxLeft, since all others took part in the maximum. Their
        // description starts on the next line.
        if (row.left.width() > leftWidth) {
            out += newline;
            onLeftLine = false;
        }
        bool firstLine = true;
        for (const auto& descriptionLine : row.description) {
            // Later pieces are indented by 2 more and so get 2 columns less, which keeps the right
            // edge the same.
            std::vector<std::string> pieces = wrap(descriptionLine, textWidth, textWidth - 2);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                std::size_t pad = column + (i == 0 ? 0 : 2);
                if (onLeftLine && firstLine) {
                    // Cannot underflow: a cell still on its line is at most column - 2 wide, which
                    // also leaves at least two blanks.
                    out += std::string(pad - row.left.width(), ' ');
                } else {
                    out += std::string(pad, ' ');
                }
                out += pieces[i] + newline;
                firstLine = false;
                onLeftLine = false;
            }
        }
        // Without a description nothing has ended the row's line yet, unless the left cell was too
        // wide and already did.
        if (firstLine && onLeftLine) out += newline;
    }
}

}  // namespace

std::string ColorScheme::command(std::string_view text) const { return styled(ansi, "\x1b[1m", text); }
std::string ColorScheme::option(std::string_view text) const { return styled(ansi, "\x1b[33m", text); }
std::string ColorScheme::parameter(std::string_view text) const { return styled(ansi, "\x1b[3m", text); }
std::string ColorScheme::error(std::string_view text) const { return styled(ansi, "\x1b[31m\x1b[1m", text); }

std::string expandHelpVariables(std::string_view line, const OptionSpec& option) {
    std::string candidates;
    for (const auto& candidate : option.completionCandidates) candidates += (candidates.empty() ? "" : ", ") + candidate;
    // Replaced in this order. A missing default becomes empty text.
    const std::pair<std::string_view, std::string> variables[] = {
        {"${DEFAULT-VALUE}", option.defaultValue.value_or("")},
        {"${COMPLETION-CANDIDATES}", candidates},
    };
    std::string out(line);
    for (const auto& [name, value] : variables) {
        // The search resumes behind the inserted value, so a value that contains its own
        // placeholder does not loop forever.
        for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size())) {
            out.replace(at, name.size(), value);
        }
    }
    return out;
}

std::string usageHelp(const CommandSpec& command, const ColorScheme& colors, std::size_t width) {
    std::string out;
    const std::string newline(support::kLineSeparator);
    appendSynopsis(out, command, colors, width);
    for (const auto& line : command.description()) {
        for (const auto& piece : wrap(line, width, width)) out += piece + newline;
    }

    std::vector<Row> rows;
    for (const auto& positional : command.positionals()) {
        Row row;
        // Six blanks line the label up with the long option names, which follow "  -w, ".
        row.left.add("      ").add(positional.paramLabel, colors.parameter(positional.paramLabel));
        row.description = positional.description;
        rows.push_back(row);
    }
    std::vector<const OptionSpec*> options = command.options();
    std::sort(options.begin(), options.end(), optionOrder);
    for (const OptionSpec* option : options) {
        Row row;
        std::string shortText = shortName(*option);
        std::string longText = longName(*option);
        row.left.add("  ");
        if (longText.empty()) {
            row.left.add(shortText, colors.option(shortText));
        } else {
            if (shortText.empty()) {
                // Stands in for the four columns of "-w, " so that long names align.
                row.left.add("    ");
            } else {
                row.left.add(shortText, colors.option(shortText)).add(", ");
            }
            row.left.add(longText, colors.option(longText));
        }
        if (option->takesValue()) row.left.add("=").add(option->paramLabel, colors.parameter(option->paramLabel));
        for (const auto& line : option->description) row.description.push_back(expandHelpVariables(line, *option));
        rows.push_back(row);
    }
    appendRows(out, rows, kMaxLeftColumn, width);

    if (!command.subcommands().empty()) {
        out += "Commands:" + newline;
        std::vector<Row> commandRows;
        for (const auto& entry : command.subcommands()) {
            Row row;
            row.left.add("  ").add(entry->name, colors.command(entry->name));
            for (const auto& alias : entry->aliases) row.left.add(", ").add(alias, colors.command(alias));
            // An empty summary adds no description line, and appendRows then simply ends the row.
            if (!entry->summary.empty()) row.description.push_back(entry->summary);
            commandRows.push_back(row);
        }
        appendRows(out, commandRows, kMaxCommandColumn, width);
    }
    return out;
}

}  // namespace vesk::cli
