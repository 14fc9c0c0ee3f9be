/*
 * Turns texts, environment variables and home directories into absolute, normalised paths, and
 * reads the process environment on Windows and POSIX systems. Narrow text is taken as UTF-8 and
 * the results are normalised without a trailing separator. The home directory is found through a
 * chain of sources ending in the current directory, and both "~" and the XDG fallbacks build on
 * it. The short overloads gather the process's own values and pass them to the longer ones, which
 * hold the actual rules.
 */
#include "vesk/support/paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include "vesk/support/windows_api.hpp"
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vesk/support/text.hpp"

#ifndef _WIN32
// POSIX leaves this declaration to the program. It must stay at global scope; inside the namespace
// it would name another variable.
extern char** environ;
#endif

namespace vesk::support::PathSupport {
namespace {

// lexically_normal keeps a trailing separator ("/a/b/"), which would make
// equal directories compare and print differently.
std::filesystem::path normalized(const std::filesystem::path& path) {
    std::filesystem::path result = path.lexically_normal();
    // "/a/b/" ends in an empty filename, and its parent is "/a/b". A root such as "/" has an empty
    // filename too and is kept as it is.
    if (!result.empty() && result.filename().empty() && result != result.root_path()) {
        result = result.parent_path();
    }
    return result;
}

#ifdef _WIN32
// The variable's value from the wide environment, absent when it is not set.
std::optional<std::wstring> wideVariable(const std::wstring& name) {
    // This first call returns the length including the terminating null, so a variable set to
    // empty text gives 1 and only a failed lookup gives 0.
    DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD written = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    // On success the second call returns the length without the null: 5, then 4, for a text of
    // four characters. A result of size or more means that the value grew between the calls.
    if (written >= size) return std::nullopt;
    value.resize(written);
    return value;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\server\share\...": the standard library neither counts it as absolute
// nor keeps its two leading separators when normalising.
bool isUncPath(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    return text.size() > 2 && isSeparator(text[0]) && isSeparator(text[1]) && !isSeparator(text[2]);
}

// Takes off the two leading separators, normalises the rest and puts them back: \\srv\share\a\..\b
// becomes \\srv\share\b.
std::filesystem::path normalizedUnc(const std::filesystem::path& path) {
    return std::filesystem::path(L"\\\\" + normalized(std::filesystem::path(path.native().substr(2))).native());
}
#endif

// The program's texts are UTF-8; a Windows path made from a narrow string
// would read them in the ANSI code page instead.
std::filesystem::path pathFromUtf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

#ifndef _WIN32
std::filesystem::path passwordHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fixed buffer size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry yields 0 with found left null, so both are tested. The strings of
    // entry lie in buffer, so the path is built before the buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return {};
}
#endif

}  // namespace

#ifdef _WIN32
Environment processEnvironment() {
    Environment environment;
    LPWCH block = GetEnvironmentStringsW();
    if (block == nullptr) return environment;
    // The block is a row of null-terminated strings closed by an empty one.
    for (LPWCH entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const std::size_t equals = text.find(L'=');
        // Names such as "=C:" (the drive's current directory) start with '='.
        if (equals == std::wstring_view::npos || equals == 0) continue;
        environment.emplace(utf8FromUtf16(text.substr(0, equals)), utf8FromUtf16(text.substr(equals + 1)));
    }
    FreeEnvironmentStringsW(block);
    return environment;
}
#else
Environment processEnvironment() {
    Environment environment;
    // environ itself can be null, for example after clearenv().
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}
#endif

// An empty path stands for the current directory. The path need not exist and symbolic links are
// not resolved, so "link/.." simply disappears.
std::filesystem::path absoluteNormalized(const std::filesystem::path& path) {
    return normalized(std::filesystem::absolute(path.empty() ? std::filesystem::path(".") : path));
}

#ifdef _WIN32
std::filesystem::path userHomeDirectory() {
    std::filesystem::path home;
    if (auto profile = wideVariable(L"USERPROFILE"); profile && !profile->empty()) {
        home = *profile;
    } else if (auto drive = wideVariable(L"HOMEDRIVE"), path = wideVariable(L"HOMEPATH"); drive && path) {
        home = *drive + *path;
    }
    if (home.empty()) home = ".";
    return absoluteNormalized(home);
}
#else
std::filesystem::path userHomeDirectory() {
    std::filesystem::path home;
    // An empty HOME counts as unset and leads on to the password database.
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') home = value;
    if (home.empty()) home = passwordHome();
    if (home.empty()) home = ".";
    return absoluteNormalized(home);
}
#endif

std::filesystem::path resolveUserPath(std::string_view value) { return resolveUserPath(value, userHomeDirectory()); }

std::filesystem::path resolveUserPath(std::string_view value, const std::filesystem::path& userHomeDirectory) {
    const std::filesystem::path home = absoluteNormalized(userHomeDirectory);
    if (value == "~") return home;
    // Only the caller's own home is expanded: "~/docs" goes below it, while "~bob/docs" is an
    // ordinary relative path.
    if (value.size() >= 2 && value[0] == '~' && (value[1] == '/' || value[1] == '\\')) {
        return absoluteNormalized(home / pathFromUtf8(value.substr(2)));
    }
    return absoluteNormalized(pathFromUtf8(value));
}

std::filesystem::path xdgHome(std::string_view variable, std::string_view fallback) {
    Environment environment;
    const std::string name(variable);
#ifdef _WIN32
    // Widening character by character is enough for ASCII names such as those used below.
    if (auto value = wideVariable(std::wstring(name.begin(), name.end()))) environment.emplace(name, utf8FromUtf16(*value));
#else
    if (const char* value = std::getenv(name.c_str()); value != nullptr) environment.emplace(name, value);
#endif
    return xdgHome(environment, variable, userHomeDirectory(), fallback);
}

std::filesystem::path xdgHome(const Environment& environment, std::string_view variable,
                              const std::filesystem::path& userHomeDirectory, std::string_view fallback) {
    const auto found = environment.find(std::string(variable));
    // A blank or relative value is ignored: with XDG_DATA_HOME set to "data", the fallback below
    // the home directory is used.
    if (found != environment.end() && !isBlank(found->second)) {
        const std::filesystem::path value = pathFromUtf8(found->second);
#ifdef _WIN32
        // Must come before the is_absolute() test, which could turn such a path away.
        if (isUncPath(value)) return normalizedUnc(value);
#endif
        if (value.is_absolute()) return normalized(value);
    }
    // The "/" inside the fallback is written as the platform's separator.
    return absoluteNormalized(userHomeDirectory) / std::filesystem::path(fallback).make_preferred();
}

// Only composes the path, for example /home/me/.local/share/vesk; no directory is created.
std::filesystem::path veskDataDirectory() { return xdgHome("XDG_DATA_HOME", ".local/share") / "vesk"; }

std::filesystem::path veskStateCacheDirectory() {
    return xdgHome("XDG_STATE_HOME", ".local/state") / "vesk" / "caches";
}

std::string toPortableString(const std::filesystem::path& path) {
    // u8string() gives UTF-8 on every platform, whereas string() on Windows would use the ANSI
    // code page.
    const std::u8string text = path.u8string();
    return normalizePathSeparators(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string normalizePathSeparators(std::string_view value) {
    std::string out(value);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace vesk::support::PathSupport
