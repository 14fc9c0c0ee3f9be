/*
 * Works out which operating system and processor the program runs on, and gives them as text.
 * current() asks the host, through GetNativeSystemInfo on Windows and uname elsewhere, and passes
 * the raw names to detect(), which maps them to one spelling. platformId() and toString() then
 * join the results: "Linux" and "aarch64" become "linux-arm64".
 */
#include "vesk/support/host_platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include "vesk/support/text.hpp"

namespace vesk::support {

std::string_view HostPlatform::key(OperatingSystem os) {
    switch (os) {
        case OperatingSystem::DARWIN: return "darwin";
        case OperatingSystem::LINUX: return "linux";
        case OperatingSystem::WINDOWS: return "windows";
        case OperatingSystem::UNKNOWN: break;
    }
    // UNKNOWN has an empty key, so platformId() then starts with the hyphen, as in "-arm64".
    return "";
}

std::string_view HostPlatform::name(OperatingSystem os) {
    switch (os) {
        case OperatingSystem::DARWIN: return "DARWIN";
        case OperatingSystem::LINUX: return "LINUX";
        case OperatingSystem::WINDOWS: return "WINDOWS";
        case OperatingSystem::UNKNOWN: break;
    }
    return "UNKNOWN";
}

HostPlatform HostPlatform::detect(const std::optional<std::string_view>& osName,
                                  const std::optional<std::string_view>& archName) {
    // Lowercased first, so that "Darwin" or "Windows" match the lowercase tests below; an absent
    // name becomes empty text and matches none.
    const std::string os = toLowerRoot(osName.value_or(""));
    const std::string arch = toLowerRoot(archName.value_or(""));
    HostPlatform platform;
    // "mac" and "darwin" come first: "darwin" itself contains "win".
    if (os.find("mac") != std::string::npos || os.find("darwin") != std::string::npos) {
        platform.operatingSystem = OperatingSystem::DARWIN;
    } else if (os.find("linux") != std::string::npos) {
        platform.operatingSystem = OperatingSystem::LINUX;
    } else if (os.find("win") != std::string::npos) {
        platform.operatingSystem = OperatingSystem::WINDOWS;
    }
    // The whole name must match here, unlike the system name, which is searched for a part. Other
    // names, such as "x86", leave the architecture at its default.
    if (arch == "aarch64" || arch == "arm64") platform.architecture = "arm64";
    else if (arch == "x86_64" || arch == "amd64") platform.architecture = "x86_64";
    return platform;
}

#ifdef _WIN32
HostPlatform HostPlatform::current() {
    // The machine's own processor, also for a 32-bit or emulated process.
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    // Stays empty for a processor not listed below, which detect() treats like an absent name.
    std::string_view arch;
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: arch = "amd64"; break;
        case PROCESSOR_ARCHITECTURE_ARM64: arch = "arm64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: arch = "x86"; break;
        default: break;
    }
    return detect(std::string_view("Windows"), arch);
}
#else
HostPlatform HostPlatform::current() {
    struct utsname info {};
    // A failed uname is not an error for the caller: the result is a platform with both fields at
    // their defaults.
    if (uname(&info) != 0) return detect(std::nullopt, std::nullopt);
    return detect(std::string_view(info.sysname), std::string_view(info.machine));
}
#endif

std::string HostPlatform::platformId() const { return std::string(key(operatingSystem)) + "-" + architecture; }

std::string HostPlatform::toString() const {
    return "HostPlatform[operatingSystem=" + std::string(name(operatingSystem)) + ", architecture=" + architecture + "]";
}

}  // namespace vesk::support
