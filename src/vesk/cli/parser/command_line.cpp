/*
 * Walks the arguments once from left to right, passes each value to the setter of its option or
 * positional, and records the matches per command level. A subcommand name opens a new level, and
 * later arguments are looked up in that command. Setters run during the walk, so an error further
 * along leaves earlier values already stored. Required options and parameters are checked after
 * the walk, and errors in the line surface as ParameterException with the command concerned.
 */
#include "vesk/cli/parser/command_line.hpp"

#include <algorithm>
#include <cstddef>

namespace vesk::cli {

// Options are compared by address, so the specs must stay in place for as long as the result is
// queried.
int ParseResult::Level::matchCount(const OptionSpec* option) const {
    for (const auto& [matchedOption, count] : matched) {
        if (matchedOption == option) return count;
    }
    return 0;
}

bool ParseResult::Level::hasMatchedOption(std::string_view name) const {
    return std::any_of(matched.begin(), matched.end(),
                       [name](const auto& entry) { return entry.first->matches(name); });
}

// Levels run from the root inwards, so when help is asked for on several levels the outermost
// command is returned.
CommandSpec* ParseResult::usageHelpCommand() const {
    for (const auto& level : levels) {
        for (const auto& [option, count] : level.matched) {
            if (option->kind == OptionSpec::Kind::USAGE_HELP) return level.command;
        }
    }
    return nullptr;
}

bool ParseResult::isVersionHelpRequested() const {
    for (const auto& level : levels) {
        for (const auto& [option, count] : level.matched) {
            if (option->kind == OptionSpec::Kind::VERSION_HELP) return true;
        }
    }
    return false;
}

// Counts pairs of level and name, not uses: an option repeated on one level adds 1, and the same
// option on two levels adds 2. Passing two names of one option would count it twice.
int ParseResult::countMatchedOptions(const std::vector<std::string>& names) const {
    int count = 0;
    for (const auto& level : levels) {
        for (const auto& name : names) {
            if (level.hasMatchedOption(name)) ++count;
        }
    }
    return count;
}

namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A lone "-" is no option and therefore ends up as a positional.
bool looksLikeOption(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

class Parser {
public:
    Parser(CommandSpec& root, const std::vector<std::string>& args, ParseResult& result)
        : args_(args), result_(result) {
        // The root level is pushed first, so current() and level() have an element to return from
        // the start.
        result_.levels.push_back(ParseResult::Level{&root, {}, {}});
    }

    void run() {
        bool endOfOptions = false;
        for (index_ = 0; index_ < args_.size(); ++index_) {
            const std::string& arg = args_[index_];
            if (!endOfOptions) {
                if (arg == "--") {
                    endOfOptions = true;
                    continue;
                }
                // Subcommands are tested before positionals, so a positional that equals a
                // subcommand name has to come after "--".
                if (CommandSpec* sub = current().findSubcommand(arg)) {
                    result_.levels.push_back(ParseResult::Level{sub, {}, {}});
                    continue;
                }
                if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
                    longOption(arg);
                    continue;
                }
                if (looksLikeOption(arg)) {
                    shortOptions(arg);
                    continue;
                }
            }
            positional(arg);
        }
        // A request for help or version must work without the required arguments. Errors met
        // during the walk are still thrown.
        if (!result_.isUsageHelpRequested() && !result_.isVersionHelpRequested()) checkRequired();
    }

private:
    CommandSpec& current() { return *result_.levels.back().command; }
    ParseResult::Level& level() { return result_.levels.back(); }

    [[noreturn]] void fail(const std::string& message) { throw ParameterException(message, &current()); }

    // "--format=json" splits into the name "--format" and the value "json". "--format=" attaches
    // an empty value, which apply() keeps apart from no value at all.
    void longOption(const std::string& arg) {
        std::size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        const OptionSpec* option = current().findOption(name);
        if (option == nullptr) fail("Unknown option: " + quoted(arg));
        std::optional<std::string> attached;
        if (equals != std::string::npos) attached = arg.substr(equals + 1);
        apply(*option, name, attached);
    }

    // Reads a cluster letter by letter. Flags may be followed by more letters, but the first
    // option that takes a value claims the rest, so "-fjson" and "-f=json" both give "json".
    void shortOptions(const std::string& arg) {
        for (std::size_t j = 1; j < arg.size(); ++j) {
            std::string name = std::string("-") + arg[j];
            const OptionSpec* option = current().findOption(name);
            if (option == nullptr) fail("Unknown option: " + quoted(j == 1 ? arg : name));
            if (!option->takesValue()) {
                if (j + 1 < arg.size() && arg[j + 1] == '=') {
                    fail("Option " + quoted(option->longestName()) + " takes no value: " + quoted(arg.substr(j + 2)));
                }
                apply(*option, name, std::nullopt);
                continue;
            }
            std::string rest = arg.substr(j + 1);
            if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
            // Nothing after the letter means that the value is looked for in the next argument,
            // whereas "-f=" passes an empty value.
            apply(*option, name, j + 1 < arg.size() ? std::optional<std::string>(rest) : std::nullopt);
            return;
        }
    }

    // Whether `arg` would be read as an option of the current command.
    bool isKnownOption(const std::string& arg) {
        if (arg == "--") return true;
        if (!looksLikeOption(arg)) return false;
        std::string name = arg.substr(0, arg.find('='));
        // A short option may have its value attached, so "-fjson" is looked up as "-f".
        if (name.compare(0, 2, "--") != 0) name = name.substr(0, 2);
        return current().findOption(name) != nullptr;
    }

    // An option that is not repeatable is refused on its second use within one level; help and
    // version options are exempt.
    void apply(const OptionSpec& option, const std::string& name, const std::optional<std::string>& attached) {
        bool helpKind = option.kind == OptionSpec::Kind::USAGE_HELP || option.kind == OptionSpec::Kind::VERSION_HELP;
        if (!option.repeatable && !helpKind && level().matchCount(&option) > 0) {
            // Worded as the commands word their own once-only checks.
            fail("Option `" + option.displayName() + "` may be specified only once.");
        }
        if (option.takesValue()) {
            std::string value;
            if (attached) {
                value = *attached;
            } else if (index_ + 1 < args_.size() && !isKnownOption(args_[index_ + 1])) {
                // Advancing the index here keeps run() from reading the value again as an argument
                // of its own.
                value = args_[++index_];
            } else {
                fail("Missing required parameter for option " + quoted(option.longestName()) + " (" +
                     option.paramLabel + ")");
            }
            record(option);
            try {
                if (option.setValue) option.setValue(value);
            } catch (const ConversionException& e) {
                fail("Invalid value for option " + quoted(option.longestName()) + ": " + e.what());
            }
            return;
        }
        if (attached) fail("Option " + quoted(option.displayName()) + " takes no value: " + quoted(*attached));
        record(option);
        // The spelling used decides the value: a negated name stores false, any other name stores
        // true.
        bool value = !option.isNegatedName(name);
        try {
            if (option.setFlag) option.setFlag(value);
        } catch (const ConversionException& e) {
            fail("Invalid value for option " + quoted(option.longestName()) + ": " + e.what());
        }
    }

    void record(const OptionSpec& option) {
        for (auto& entry : level().matched) {
            if (entry.first == &option) {
                ++entry.second;
                return;
            }
        }
        level().matched.emplace_back(&option, 1);
    }

    // Each spec covers a range of positions as wide as its maximum. With maxima of 1 and -1,
    // position 0 goes to the first spec and all later ones to the second. Specs behind an
    // unbounded one are never reached.
    void positional(const std::string& arg) {
        std::size_t position = level().positionals.size();
        std::size_t first = 0;
        for (const auto& spec : current().positionals()) {
            bool unbounded = spec.maxArity < 0;
            std::size_t capacity = unbounded ? 0 : static_cast<std::size_t>(spec.maxArity);
            if (unbounded || position < first + capacity) {
                level().positionals.push_back(arg);
                try {
                    if (spec.setValue) spec.setValue(arg);
                } catch (const ConversionException& e) {
                    fail("Invalid value for positional parameter at index " + std::to_string(position) + " (" +
                         spec.paramLabel + "): " + e.what());
                }
                return;
            }
            first += capacity;
        }
        // This index counts all arguments, while the one in the conversion message above counts
        // only the positionals of the level.
        fail("Unmatched argument at index " + std::to_string(index_) + ": " + quoted(arg));
    }

    // Checks the levels from the root inwards and throws at the first one lacking something,
    // options before parameters.
    void checkRequired() {
        for (auto& lvl : result_.levels) {
            std::vector<std::string> missingOptions;
            for (const auto& option : lvl.command->ownOptions()) {
                if (option->required && lvl.matchCount(option.get()) == 0) {
                    std::string text = option->displayName();
                    if (option->takesValue()) text += "=" + option->paramLabel;
                    missingOptions.push_back(quoted(text));
                }
            }
            std::vector<std::string> missingParameters;
            std::size_t given = lvl.positionals.size();
            std::size_t first = 0;
            for (const auto& spec : lvl.command->positionals()) {
                std::size_t minimum = static_cast<std::size_t>(std::max(spec.minArity, 0));
                // With two parameters that each need exactly one value and one value given, the
                // first passes as 1 < 1 is false, and the second is missing as 1 < 2.
                if (given < first + minimum) missingParameters.push_back(quoted(spec.paramLabel));
                first += spec.maxArity < 0 ? minimum : static_cast<std::size_t>(spec.maxArity);
            }
            auto join = [](const std::vector<std::string>& parts) {
                std::string text;
                for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
                return text;
            };
            if (!missingOptions.empty()) {
                throw ParameterException(
                    (missingOptions.size() == 1 ? "Missing required option: " : "Missing required options: ") +
                        join(missingOptions),
                    lvl.command);
            }
            if (!missingParameters.empty()) {
                throw ParameterException((missingParameters.size() == 1 ? "Missing required parameter: "
                                                                        : "Missing required parameters: ") +
                                             join(missingParameters),
                                         lvl.command);
            }
        }
    }

    const std::vector<std::string>& args_;
    ParseResult& result_;
    std::size_t index_ = 0;
};

}  // namespace

CommandLine::CommandLine(CommandSpec& root) : root_(root) {}

CommandLine::~CommandLine() {
    // The spec can outlive this object, so its pointer to result_ is cleared, but only if no other
    // result has been registered since.
    if (root_.parseResult() == &result_) root_.parseResult(nullptr);
}

// The returned reference points to a member that the next call overwrites. The result is
// registered before the walk, so the spec can reach what was matched so far even when parsing
// throws.
const ParseResult& CommandLine::parse(const std::vector<std::string>& arguments) {
    result_ = ParseResult{};
    root_.parseResult(&result_);
    Parser(root_, arguments, result_).run();
    return result_;
}

}  // namespace vesk::cli
