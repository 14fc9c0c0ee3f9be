/*
 * Builds the argument vector that a command line would give for a RunRequest, and refuses what
 * does not fit with an INVALID_REQUEST exception. The command is checked first, then the global
 * flags, then the options, and the first offence ends the work. Keys are visited in sorted order,
 * so neither the arguments nor the reported offence depend on how the request was ordered.
 */
#include "vesk/http/run_request_mapper.hpp"

#include <algorithm>
#include <array>

#include "vesk/support/text.hpp"

namespace vesk::http::RunRequestMapper {

namespace {

using support::Json;

constexpr std::array<std::string_view, 4> kGlobalKeys = {"verbose", "no-color", "version", "help"};
// Holds the global keys as well, so those flags can be set only through `global`. As "workspace"
// is not a global key, neither object can set it.
constexpr std::array<std::string_view, 5> kReservedOptions = {"no-color", "version", "help", "verbose", "workspace"};

[[noreturn]] void refuse(std::string message) {
    throw app::AppException(app::AppError::Code::INVALID_REQUEST, std::move(message), std::nullopt);
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

std::vector<std::string> sortedKeys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end(),
              [](const std::string& a, const std::string& b) { return support::compareUtf16(a, b) < 0; });
    return keys;
}

// The first character must be a letter and "=" is not allowed, so a key like "limit=5" cannot
// bring its own value and "-x" cannot add a dash.
bool isOptionName(const std::string& key) {
    if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "project.list" gives "project" and "list"; a name without a dot gives one word. For the last
// word the length is larger than what is left, and substr stops at the end.
std::vector<std::string> commandWords(const std::string& command) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = command.find('.', start);
        words.push_back(command.substr(start, dot - start));
        if (dot == std::string::npos) return words;
        start = dot + 1;
    }
}

std::string numberText(const Json& value) {
    // Unsigned values are tested first because is_number_integer is true for them too, and those
    // above the signed 64-bit maximum would not survive the second branch.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return support::javaDouble(value.get<double>());
}

// Appends the arguments of one scalar; false for anything that is not one.
bool appendScalar(std::vector<std::string>& args, const std::string& key, const Json& value) {
    // True becomes a bare flag. The other scalars are joined with "=", so a value that starts with
    // a dash stays attached to its option.
    if (value.is_boolean()) {
        if (!value.get<bool>()) refuse("Boolean option `" + key + "` must be true; omit it to disable the flag.");
        args.push_back("--" + key);
    } else if (value.is_string()) {
        args.push_back("--" + key + "=" + value.get<std::string>());
    } else if (value.is_number()) {
        args.push_back("--" + key + "=" + numberText(value));
    } else {
        return false;
    }
    return true;
}

// Reads the value as a bool without a check, so it may be called only after the loop over the
// global keys has refused other types.
bool globalFlag(const Json& global, std::string_view key, bool absent) {
    auto it = global.find(std::string(key));
    return it == global.end() ? absent : it->get<bool>();
}

}  // namespace

std::vector<std::string> toCommandArguments(const RunRequest& request, const std::vector<std::string>& allowedCommands) {
    if (!request.command ||
        std::find(allowedCommands.begin(), allowedCommands.end(), *request.command) == allowedCommands.end()) {
        // An absent command is reported as "null". Since refuse does not return, the command can
        // be dereferenced further down.
        refuse("Unknown command: " + request.command.value_or("null"));
    }

    for (const std::string& key : sortedKeys(request.global)) {
        if (!contains(kGlobalKeys, key)) refuse("Unknown global option: " + key);
        if (!request.global.at(key).is_boolean()) refuse("Global option `" + key + "` must be a boolean.");
    }

    // For command "project.list", global {"verbose":true}, options {"limit":5} and args ["x"] the
    // result is --verbose --no-color project list --limit=5 -- x.
    std::vector<std::string> args;
    if (globalFlag(request.global, "verbose", false)) args.emplace_back("--verbose");
    // On unless the request says false, unlike the other flags.
    if (globalFlag(request.global, "no-color", true)) args.emplace_back("--no-color");
    if (globalFlag(request.global, "version", false)) args.emplace_back("--version");
    for (std::string& word : commandWords(*request.command)) args.push_back(std::move(word));
    if (globalFlag(request.global, "help", false)) args.emplace_back("--help");

    for (const std::string& key : sortedKeys(request.options)) {
        if (!isOptionName(key)) refuse("Invalid option name: " + key);
        if (contains(kReservedOptions, key)) refuse("Reserved option: " + key);
        const Json& value = request.options.at(key);
        if (value.is_null()) refuse("Option `" + key + "` must not be null.");
        if (value.is_object()) refuse("Option `" + key + "` must be a scalar value.");
        if (value.is_array()) {
            // Each element repeats the option: {"tag":["a","b"]} gives --tag=a --tag=b, and an
            // empty array adds nothing. Null, objects and nested arrays are refused as elements.
            for (const Json& element : value) {
                if (!appendScalar(args, key, element)) {
                    refuse("Option `" + key + "` must be an array of scalar values.");
                }
            }
            continue;
        }
        // The result can be ignored: null, objects and arrays were dealt with above, so a parsed
        // value is a scalar here.
        appendScalar(args, key, value);
    }

    if (!request.args.empty()) {
        // By common command-line convention, what follows "--" is not read as an option even if it
        // starts with a dash.
        args.emplace_back("--");
        args.insert(args.end(), request.args.begin(), request.args.end());
    }
    return args;
}

}  // namespace vesk::http::RunRequestMapper
