/*
 * Builds the command tree and answers the lookups made on it. Option builders check the names and
 * wrap a target in a setter, a command collects options, positionals and subcommands, and the find
 * methods resolve a word against them. A child points to its parent once it is adopted, and
 * inherited options, the qualified name and the root are found by climbing those links. A
 * subcommand given as a materializer has no model, and so no parent link, until findSubcommand
 * first asks for it.
 */
#include "vesk/cli/parser/command_model.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::cli {

namespace {

// The size test keeps a bare "--" from counting as a long name; "--x" is the shortest one.
bool isLongName(std::string_view name) { return name.size() > 2 && name.substr(0, 2) == "--"; }

// Accepts "-w" and "--workspace"; refuses "w", "-ws", "--" and an empty list. The other name
// helpers rely on these shapes, telling short from long by size alone.
void checkNames(const std::vector<std::string>& names) {
    if (names.empty()) throw std::invalid_argument("An option needs at least one name");
    for (const auto& name : names) {
        bool shortName = name.size() == 2 && name[0] == '-' && name[1] != '-';
        if (!shortName && !isLongName(name)) throw std::invalid_argument("Invalid option name: " + name);
    }
}

}  // namespace

OptionSpec OptionSpec::flag(std::vector<std::string> names, std::vector<std::string> description,
                            std::function<void(bool)> setter) {
    // Must run before the names are moved into the option.
    checkNames(names);
    OptionSpec option;
    option.kind = Kind::FLAG;
    option.names = std::move(names);
    option.description = std::move(description);
    option.setFlag = std::move(setter);
    return option;
}

OptionSpec OptionSpec::flag(std::vector<std::string> names, std::vector<std::string> description, bool& target) {
    // The setter holds a reference, so the target must outlive every use of the option.
    return flag(std::move(names), std::move(description), [&target](bool value) { target = value; });
}

OptionSpec OptionSpec::value(std::vector<std::string> names, std::string paramLabel,
                             std::vector<std::string> description, std::function<void(const std::string&)> setter) {
    checkNames(names);
    OptionSpec option;
    option.kind = Kind::VALUE;
    option.names = std::move(names);
    option.paramLabel = std::move(paramLabel);
    option.description = std::move(description);
    option.setValue = std::move(setter);
    return option;
}

OptionSpec OptionSpec::value(std::vector<std::string> names, std::string paramLabel,
                             std::vector<std::string> description, std::optional<std::string>& target) {
    // Each call overwrites the previous text; an empty target stays empty until the setter is
    // first called.
    return value(std::move(names), std::move(paramLabel), std::move(description),
                 [&target](const std::string& text) { target = text; });
}

OptionSpec OptionSpec::list(std::vector<std::string> names, std::string paramLabel,
                            std::vector<std::string> description, std::vector<std::string>& target) {
    // Going through value() gives the name check as well. Values are appended behind whatever the
    // target already holds.
    OptionSpec option = value(std::move(names), std::move(paramLabel), std::move(description),
                              [&target](const std::string& text) { target.push_back(text); });
    option.repeatable = true;
    return option;
}

bool OptionSpec::matches(std::string_view name) const {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    return isNegatedName(name);
}

bool OptionSpec::isNegatedName(std::string_view name) const {
    if (!negatable || !isLongName(name) || name.substr(0, 5) != "--no-") return false;
    // Drops the five characters of "--no-" and looks for the positive form: "--no-color" matches
    // when "--color" is among the names.
    std::string positive = "--" + std::string(name.substr(5));
    return std::find(names.begin(), names.end(), positive) != names.end();
}

const std::string& OptionSpec::longestName() const {
    // Dereferences the result, so names must not be empty, which checkNames ensures for built
    // options. Among names of equal length the first one listed wins.
    return *std::max_element(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

const std::string& OptionSpec::shortestName() const {
    return *std::min_element(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

std::string OptionSpec::displayName() const {
    const std::string& name = longestName();
    if (negatable && isLongName(name)) return "--[no-]" + name.substr(2);
    return name;
}

CommandSpec::CommandSpec(std::string name) : name_(std::move(name)) {}

CommandSpec& CommandSpec::aliases(std::vector<std::string> aliases) {
    aliases_ = std::move(aliases);
    return *this;
}

CommandSpec& CommandSpec::description(std::vector<std::string> lines) {
    description_ = std::move(lines);
    return *this;
}

CommandSpec& CommandSpec::synopsisSubcommandLabel(std::string label) {
    synopsisSubcommandLabel_ = std::move(label);
    return *this;
}

// Compares only with options declared on this command, so a name may repeat an ancestor's
// inherited one and then shadows it. As matches() also knows negated forms, "--no-color" is
// refused once a negatable "--color" exists. The check throws before anything is stored.
CommandSpec& CommandSpec::addOption(OptionSpec option) {
    for (const auto& name : option.names) {
        for (const auto& existing : options_) {
            if (existing->matches(name)) throw std::invalid_argument("Duplicate option name: " + name);
        }
    }
    // Held by pointer so that addresses handed out by options() stay valid when the vector grows.
    options_.push_back(std::make_shared<OptionSpec>(std::move(option)));
    return *this;
}

CommandSpec& CommandSpec::addPositional(PositionalSpec positional) {
    positionals_.push_back(std::move(positional));
    return *this;
}

std::vector<const OptionSpec*> CommandSpec::options() const {
    std::vector<const OptionSpec*> result;
    // Looks at the growing result, not just at the own options, so a nearer ancestor's option also
    // hides a farther one's.
    auto declared = [&result](std::string_view name) {
        return std::any_of(result.begin(), result.end(), [name](const OptionSpec* o) { return o->matches(name); });
    };
    for (const auto& option : options_) result.push_back(option.get());
    for (const CommandSpec* ancestor = parent_; ancestor != nullptr; ancestor = ancestor->parent_) {
        for (const auto& option : ancestor->options_) {
            if (!option->inherited) continue;
            // One shared name hides the whole option: a local "-v" also removes an inherited "-v,
            // --verbose", including its long name.
            bool shadowed = std::any_of(option->names.begin(), option->names.end(), declared);
            if (!shadowed) result.push_back(option.get());
        }
    }
    return result;
}

const OptionSpec* CommandSpec::findOption(std::string_view name) const {
    // The own options come first in this list, so they win over inherited ones.
    for (const OptionSpec* option : options()) {
        if (option->matches(name)) return option;
    }
    return nullptr;
}

CommandSpec& CommandSpec::addSubcommand(std::string name, std::vector<std::string> aliases, std::string summary,
                                        Materializer materialize) {
    auto entry = std::make_unique<SubcommandEntry>();
    entry->name = std::move(name);
    entry->aliases = std::move(aliases);
    entry->summary = std::move(summary);
    entry->materialize = std::move(materialize);
    subcommands_.push_back(std::move(entry));
    return *this;
}

// The entry copies name, aliases and summary as they are now; later changes to the subcommand do
// not reach it. The pointer must not be null.
CommandSpec& CommandSpec::addSubcommand(std::unique_ptr<CommandSpec> subcommand) {
    auto entry = std::make_unique<SubcommandEntry>();
    entry->name = subcommand->name();
    entry->aliases = subcommand->aliases();
    entry->summary = subcommand->description().empty() ? std::string() : subcommand->description().front();
    // Has to come before the move below, which leaves the pointer null.
    adopt(*subcommand);
    entry->spec = std::move(subcommand);
    subcommands_.push_back(std::move(entry));
    return *this;
}

// Entries are tried in the order they were added, and the first match wins. The returned model
// stays owned by its entry, and later calls give the same object.
CommandSpec* CommandSpec::findSubcommand(std::string_view word) {
    for (auto& entry : subcommands_) {
        bool named = entry->name == word ||
                     std::find(entry->aliases.begin(), entry->aliases.end(), word) != entry->aliases.end();
        if (!named) continue;
        if (!entry->spec) {
            entry->spec = entry->materialize();
            // The entry's model is still null here, so a later lookup would call the materializer
            // again.
            if (!entry->spec) throw std::logic_error("Command could not be created: " + entry->name);
            // The entry's name and aliases are what the parent declared.
            entry->spec->name_ = entry->name;
            entry->spec->aliases_ = entry->aliases;
            // A description set by the materializer is kept; the summary only fills an empty one.
            if (entry->spec->description_.empty() && !entry->summary.empty()) entry->spec->description_ = {entry->summary};
            adopt(*entry->spec);
        }
        return entry->spec.get();
    }
    return nullptr;
}

// Stores a plain address. It stays good because a CommandSpec can be neither copied nor moved, but
// the parent must outlive its children's use of it.
void CommandSpec::adopt(CommandSpec& child) { child.parent_ = this; }

const CommandSpec& CommandSpec::root() const {
    const CommandSpec* spec = this;
    while (spec->parent_ != nullptr) spec = spec->parent_;
    return *spec;
}

CommandSpec& CommandSpec::root() {
    CommandSpec* spec = this;
    while (spec->parent_ != nullptr) spec = spec->parent_;
    return *spec;
}

std::string CommandSpec::qualifiedName() const {
    std::string name = name_;
    for (const CommandSpec* ancestor = parent_; ancestor != nullptr; ancestor = ancestor->parent_) {
        // Prepends while climbing, so a command c below b below the root a yields "a b c".
        name = ancestor->name_ + " " + name;
    }
    return name;
}

// Takes no ownership. An object handed over earlier through own() stays alive but is no longer the
// one returned.
CommandSpec& CommandSpec::userObject(CommandObject* object) {
    userObject_ = object;
    return *this;
}

CommandSpec& CommandSpec::own(std::unique_ptr<CommandObject> object) {
    // The address is read before the move empties the pointer.
    userObject_ = object.get();
    ownedObject_ = std::move(object);
    return *this;
}

CommandSpec& CommandSpec::execute(std::function<int()> run) {
    execute_ = std::move(run);
    return *this;
}

}  // namespace vesk::cli
