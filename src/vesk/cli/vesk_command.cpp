/*
 * Holds the state of the global options and ties a command tree to its run. The constructor seeds
 * two switches from the environment, declare() binds the options to setters, and the parsed values
 * are then read through the accessors. Subcommands find their invocation by climbing to the root
 * of their spec, where declare() has registered this object. The version line is built separately,
 * from build properties alone.
 */
#include "vesk/cli/vesk_command.hpp"

#include <cstdlib>
#include <regex>

#include "vesk/support/build_info.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::cli {

namespace {

// Only the exact text "1" counts; an unset variable, an empty one, "0" or "true" all give false.
bool environmentIsOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> property(const VeskCommand::Properties& properties, const char* key) {
    auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    return it->second;
}

// Accepts exactly 40 lower-case hexadecimal digits, the form git prints for a SHA-1 commit; an
// abbreviated or upper-case id is refused.
bool isFullCommitId(const std::string& commit) {
    if (commit.size() != 40) return false;
    for (char c : commit) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// The presets write the fields directly and not through the setters, so the once-only flags stay
// clear and the same option can still be given on the command line.
VeskCommand::VeskCommand(app::Invocation& invocation) : invocation_(invocation) {
    if (!invocation.isCaptured()) {
        verbose_ = environmentIsOne("VESK_VERBOSE");
        noColor_ = environmentIsOne("NO_COLOR");
    }
}

const std::vector<std::string>& VeskCommand::descriptionLines() {
    static const std::vector<std::string> lines = {
        "Local Search Engine.",
        "",
        "Quickstart:",
        "  vesk project add <root>   # register a folder",
        "  vesk sync                 # index it",
        "  vesk search \"<query>\"     # find it",
        "",
        "Workspace: -w > directory-local > VESK_DEFAULT_WORKSPACE > main.",
    };
    return lines;
}

void VeskCommand::declare(CommandSpec& spec) {
    // Kept so that later errors can name this spec; the spec must therefore outlive the parse and
    // the call.
    spec_ = &spec;
    // Registering this object as the root's user object is what the static invocation() depends
    // on; without it every lookup in the tree would throw.
    spec.description(descriptionLines()).synopsisSubcommandLabel("COMMAND").userObject(this);
    spec.execute([this] { return call(); });

    OptionSpec help = OptionSpec::flag({"-h", "--help"}, {"Show this help message and exit."},
                                       [this](bool value) { helpRequested_ = value; });
    help.kind = OptionSpec::Kind::USAGE_HELP;
    OptionSpec version = OptionSpec::flag({"-V", "--version"}, {"Print version information and exit."},
                                          [this](bool value) { versionRequested_ = value; });
    version.kind = OptionSpec::Kind::VERSION_HELP;
    OptionSpec verbose =
        OptionSpec::flag({"-v", "--verbose"},
                         {"Show candidate retrieval traces and error stack traces (env: VESK_VERBOSE=1)."},
                         [this](bool value) { setVerbose(value); });
    OptionSpec noColor = OptionSpec::flag({"--no-color"}, {"Disable ANSI color (env: NO_COLOR=1)."},
                                          [this](bool value) { setNoColor(value); });
    OptionSpec workspace = OptionSpec::value({"-w", "--workspace"}, "<name>", {"Select workspace."},
                                             [this](const std::string& value) { setWorkspace(value); });
    // The inherited mark is set before the move, because the spec then owns the option and a
    // change to the local would no longer reach it.
    for (OptionSpec* option : {&help, &version, &verbose, &noColor, &workspace}) {
        option->inherited = true;
        spec.addOption(std::move(*option));
    }
}

// Called before the setter stores anything, so the first value survives a refused repeat. Help and
// version do not pass through here.
void VeskCommand::rejectRepeat(bool given, const char* longName) const {
    if (given) {
        throw ParameterException(std::string("Option `") + longName + "` may be specified only once.", spec_);
    }
}

// The given flag records that the option was seen, whatever its value, so a second use fails even
// when it repeats the first.
void VeskCommand::setVerbose(bool value) {
    rejectRepeat(verboseGiven_, "--verbose");
    verbose_ = value;
    verboseGiven_ = true;
}

void VeskCommand::setNoColor(bool value) {
    rejectRepeat(noColorGiven_, "--no-color");
    noColor_ = value;
    noColorGiven_ = true;
}

void VeskCommand::setWorkspace(const std::string& value) {
    rejectRepeat(workspaceGiven_, "--workspace");
    workspace_ = value;
    workspaceGiven_ = true;
}

int VeskCommand::call() { throw ParameterException("Missing required command.", spec_); }

// A null spec, a root without a user object and a root object of another type all end in the same
// exception, since dynamic_cast yields null for the last two.
app::Invocation& VeskCommand::invocation(const CommandSpec* spec) {
    if (spec != nullptr) {
        if (auto* root = dynamic_cast<VeskCommand*>(spec->root().userObject())) return root->invocation_;
    }
    throw support::IllegalState("not under VeskCommand tree - run via CommandRunner");
}

// For a tag build the ref replaces the version property: ref "v1.4.0" displays as "1.4.0". Other
// builds show the version property, or "unknown" when it is absent.
std::string VeskCommand::formatVersion(const Properties& properties) {
    std::string displayed = property(properties, "version").value_or("unknown");
    if (property(properties, "ref-type") == std::optional<std::string>("tag")) {
        // The whole ref must match and numbers may not have leading zeros, so "v1.02.3" and
        // "v1.2.3-rc1" are both refused.
        static const std::regex releaseTag("v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)");
        std::string ref = property(properties, "ref").value_or("");
        if (!std::regex_match(ref, releaseTag)) {
            throw support::IllegalState("Release tag must match vMAJOR.MINOR.PATCH: " + ref);
        }
        displayed = ref.substr(1);
    }
    std::string commit = property(properties, "commit").value_or("");
    // Anything but a full id, a missing one included, is shown as "unknown" and is never cut
    // short.
    std::string shortCommit = isFullCommitId(commit) ? commit.substr(0, 12) : "unknown";
    return "vesk " + displayed + " (commit " + shortCommit + ")";
}

VeskCommand::Properties VeskCommand::BuildInfoVersionProvider::buildProperties() {
    const support::BuildInfo& info = support::buildInfo();
    Properties properties;
    // An empty value is a key the build could not fill (no git, for instance).
    auto put = [&properties](const char* key, const std::string& value) {
        // Leaving the key out lets formatVersion() fall back to "unknown"; a stored empty version
        // would print as a blank.
        if (!value.empty()) properties[key] = value;
    };
    put("version", info.version);
    put("ref", info.ref);
    put("ref-type", info.refType);
    put("commit", info.commit);
    return properties;
}

std::vector<std::string> VeskCommand::BuildInfoVersionProvider::getVersion() const {
    return {formatVersion(buildProperties())};
}

}  // namespace vesk::cli
