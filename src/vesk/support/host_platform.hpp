// The operating system and architecture in the artifact manifest's words;
// "linux-x86_64" style platform identifiers. Immutable values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::support {

struct HostPlatform {
    enum class OperatingSystem { DARWIN, LINUX, WINDOWS, UNKNOWN };

    OperatingSystem operatingSystem = OperatingSystem::UNKNOWN;
    std::string architecture;  // "arm64", "x86_64" or empty

    static std::string_view key(OperatingSystem os);   // "darwin", "linux", "windows", ""
    static std::string_view name(OperatingSystem os);  // "DARWIN", ...
    static HostPlatform current();
    static HostPlatform detect(const std::optional<std::string_view>& osName,
                               const std::optional<std::string_view>& archName);

    std::string platformId() const;  // key + "-" + architecture
    std::string toString() const;    // HostPlatform[operatingSystem=LINUX, architecture=x86_64]
    bool operator==(const HostPlatform&) const = default;
};

}  // namespace vesk::support
