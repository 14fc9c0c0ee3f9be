#include "vesk/support/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vesk/support/text.hpp"

extern char** environ;

namespace vesk::support::PathSupport {
namespace {

// lexically_normal keeps a trailing separator ("/a/b/"), which would make
// equal directories compare and print differently.
std::filesystem::path normalized(const std::filesystem::path& path) {
    std::filesystem::path result = path.lexically_normal();
    if (!result.empty() && result.filename().empty() && result != result.root_path()) {
        result = result.parent_path();
    }
    return result;
}

std::filesystem::path passwordHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::filesystem::path absoluteNormalized(const std::filesystem::path& path) {
    return normalized(std::filesystem::absolute(path.empty() ? std::filesystem::path(".") : path));
}

std::filesystem::path userHomeDirectory() {
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') home = value;
    if (home.empty()) home = passwordHome();
    if (home.empty()) home = ".";
    return absoluteNormalized(home);
}

std::filesystem::path resolveUserPath(std::string_view value) { return resolveUserPath(value, userHomeDirectory()); }

std::filesystem::path resolveUserPath(std::string_view value, const std::filesystem::path& userHomeDirectory) {
    const std::filesystem::path home = absoluteNormalized(userHomeDirectory);
    if (value == "~") return home;
    if (value.size() >= 2 && value[0] == '~' && (value[1] == '/' || value[1] == '\\')) {
        return absoluteNormalized(home / std::filesystem::path(value.substr(2)));
    }
    return absoluteNormalized(std::filesystem::path(value));
}

std::filesystem::path xdgHome(std::string_view variable, std::string_view fallback) {
    Environment environment;
    const std::string name(variable);
    if (const char* value = std::getenv(name.c_str()); value != nullptr) environment.emplace(name, value);
    return xdgHome(environment, variable, userHomeDirectory(), fallback);
}

std::filesystem::path xdgHome(const Environment& environment, std::string_view variable,
                              const std::filesystem::path& userHomeDirectory, std::string_view fallback) {
    const auto found = environment.find(std::string(variable));
    if (found != environment.end() && !isBlank(found->second)) {
        const std::filesystem::path value(found->second);
        if (value.is_absolute()) return normalized(value);
    }
    return absoluteNormalized(userHomeDirectory) / std::filesystem::path(fallback);
}

std::filesystem::path veskDataDirectory() { return xdgHome("XDG_DATA_HOME", ".local/share") / "vesk"; }

std::filesystem::path veskStateCacheDirectory() {
    return xdgHome("XDG_STATE_HOME", ".local/state") / "vesk" / "caches";
}

std::string toPortableString(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return normalizePathSeparators(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string normalizePathSeparators(std::string_view value) {
    std::string out(value);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace vesk::support::PathSupport
