// The command-line parser's model of a command tree: commands with names,
// aliases, help lines, options and positional parameters, and subcommands
// that are created only when the parser needs them. Knows nothing of Vesk.
// A tree is built for one run and used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::cli {

class CommandSpec;
struct ParseResult;

// The object a command's model was built from (the command object whose
// fields the options fill). Lets a command find its way back from a model.
class CommandObject {
public:
    virtual ~CommandObject() = default;
};

// The parser's usage failure: a command-line error that carries the command
// whose usage help belongs next to it.
class ParameterException : public std::runtime_error {
public:
    ParameterException(const std::string& message, const CommandSpec* command)
        : std::runtime_error(message), command_(command) {}
    const CommandSpec* command() const { return command_; }

private:
    const CommandSpec* command_;
};

// Raised by a value converter with the reason a text was refused; the parser
// adds which option or parameter the text was given to.
class ConversionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    enum class Kind { VALUE, FLAG, USAGE_HELP, VERSION_HELP };

    Kind kind = Kind::FLAG;
    std::vector<std::string> names;         // "-w", "--workspace": one dash for one letter, two otherwise
    std::string paramLabel;                 // "<name>"; only for VALUE options
    std::vector<std::string> description;   // help lines; ${DEFAULT-VALUE}, ${COMPLETION-CANDIDATES} are filled in
    std::optional<std::string> defaultValue;
    std::vector<std::string> completionCandidates;
    bool repeatable = false;  // may be matched more than once on one command level
    bool required = false;
    bool inherited = false;   // also accepted after every subcommand word, filling the same target
    bool negatable = false;   // "--x" also accepted as "--no-x" (setFlag(false)); long names only
    std::function<void(const std::string&)> setValue;  // VALUE
    std::function<void(bool)> setFlag;                 // FLAG, USAGE_HELP, VERSION_HELP

    // Builders for the common shapes. `setter` may throw ConversionException.
    static OptionSpec flag(std::vector<std::string> names, std::vector<std::string> description,
                           std::function<void(bool)> setter);
    static OptionSpec flag(std::vector<std::string> names, std::vector<std::string> description, bool& target);
    static OptionSpec value(std::vector<std::string> names, std::string paramLabel,
                            std::vector<std::string> description, std::function<void(const std::string&)> setter);
    static OptionSpec value(std::vector<std::string> names, std::string paramLabel,
                            std::vector<std::string> description, std::optional<std::string>& target);
    // Repeatable; every occurrence appends one value.
    static OptionSpec list(std::vector<std::string> names, std::string paramLabel,
                           std::vector<std::string> description, std::vector<std::string>& target);

    bool takesValue() const { return kind == Kind::VALUE; }
    bool matches(std::string_view name) const;  // a name, or a negated long name when negatable
    bool isNegatedName(std::string_view name) const;
    const std::string& longestName() const;
    const std::string& shortestName() const;
    // "--[no-]x" for a negatable option, otherwise the longest name.
    std::string displayName() const;
};

struct PositionalSpec {
    std::string paramLabel;  // "<query>"
    std::vector<std::string> description;
    int minArity = 1;
    int maxArity = 1;  // -1: no upper bound
    std::function<void(const std::string&)> setValue;  // once per value, in order; may throw ConversionException
};

class CommandSpec {
public:
    using Materializer = std::function<std::unique_ptr<CommandSpec>()>;

    explicit CommandSpec(std::string name);
    CommandSpec(const CommandSpec&) = delete;
    CommandSpec& operator=(const CommandSpec&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& aliases() const { return aliases_; }
    CommandSpec& aliases(std::vector<std::string> aliases);
    const std::vector<std::string>& description() const { return description_; }
    CommandSpec& description(std::vector<std::string> lines);
    // The label that stands for the subcommand in the synopsis. Absent: "[COMMAND]"
    // when the command has subcommands.
    const std::optional<std::string>& synopsisSubcommandLabel() const { return synopsisSubcommandLabel_; }
    CommandSpec& synopsisSubcommandLabel(std::string label);

    CommandSpec& addOption(OptionSpec option);
    CommandSpec& addPositional(PositionalSpec positional);
    // The options declared on this command.
    const std::vector<std::shared_ptr<OptionSpec>>& ownOptions() const { return options_; }
    // The options accepted here: its own, then the inherited ones of its
    // ancestors (nearest first) whose names it does not declare itself.
    std::vector<const OptionSpec*> options() const;
    const std::vector<PositionalSpec>& positionals() const { return positionals_; }
    const OptionSpec* findOption(std::string_view name) const;

    // A subcommand whose model is made on first use (`summary` is the line the
    // parent's command list shows).
    CommandSpec& addSubcommand(std::string name, std::vector<std::string> aliases, std::string summary,
                               Materializer materialize);
    // A subcommand whose model already exists (such as an operation of a group).
    CommandSpec& addSubcommand(std::unique_ptr<CommandSpec> subcommand);

    struct SubcommandEntry {
        std::string name;
        std::vector<std::string> aliases;
        std::string summary;
        Materializer materialize;
        std::unique_ptr<CommandSpec> spec;
    };
    const std::vector<std::unique_ptr<SubcommandEntry>>& subcommands() const { return subcommands_; }
    // The subcommand named `word` (name or alias), made on first use; null when none.
    CommandSpec* findSubcommand(std::string_view word);

    CommandSpec* parent() const { return parent_; }
    const CommandSpec& root() const;
    CommandSpec& root();
    // Command names from the root down to this one, joined by single blanks.
    std::string qualifiedName() const;

    CommandObject* userObject() const { return userObject_; }
    CommandSpec& userObject(CommandObject* object);
    // Makes `object` this command's object and keeps it alive with the model.
    CommandSpec& own(std::unique_ptr<CommandObject> object);

    // What runs when this command is the last one named on the command line.
    const std::function<int()>& execute() const { return execute_; }
    CommandSpec& execute(std::function<int()> run);

    // The most recent parse result of the tree; kept on the root.
    const ParseResult* parseResult() const { return root().parseResult_; }
    void parseResult(const ParseResult* result) { root().parseResult_ = result; }

private:
    void adopt(CommandSpec& child);

    std::string name_;
    std::vector<std::string> aliases_;
    std::vector<std::string> description_;
    std::optional<std::string> synopsisSubcommandLabel_;
    std::vector<std::shared_ptr<OptionSpec>> options_;
    std::vector<PositionalSpec> positionals_;
    std::vector<std::unique_ptr<SubcommandEntry>> subcommands_;
    CommandSpec* parent_ = nullptr;
    CommandObject* userObject_ = nullptr;
    std::unique_ptr<CommandObject> ownedObject_;
    std::function<int()> execute_;
    const ParseResult* parseResult_ = nullptr;
};

}  // namespace vesk::cli
