// Path helpers every subsystem uses: the user's home, "~" expansion, the XDG
// homes and the "/"-separated portable path text. Stateless; the forms without
// an environment argument read the live process environment, so they are safe
// on every thread while nobody changes that environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support::PathSupport {

using Environment = std::map<std::string, std::string>;

// A snapshot of the live process environment.
Environment processEnvironment();

// The path made absolute against the current directory and lexically
// normalised ("." and ".." resolved, no trailing separator).
std::filesystem::path absoluteNormalized(const std::filesystem::path& path);

std::filesystem::path userHomeDirectory();
std::filesystem::path resolveUserPath(std::string_view value);
std::filesystem::path resolveUserPath(std::string_view value, const std::filesystem::path& userHomeDirectory);
// `fallback` is relative to the home directory (".local/state").
std::filesystem::path xdgHome(std::string_view variable, std::string_view fallback);
std::filesystem::path xdgHome(const Environment& environment, std::string_view variable,
                              const std::filesystem::path& userHomeDirectory, std::string_view fallback);
std::filesystem::path veskDataDirectory();
std::filesystem::path veskStateCacheDirectory();
std::string toPortableString(const std::filesystem::path& path);
std::string normalizePathSeparators(std::string_view value);

}  // namespace vesk::support::PathSupport
