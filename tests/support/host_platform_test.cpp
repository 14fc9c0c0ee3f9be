// Platform detection from operating-system and architecture names.
#include "vesk/support/host_platform.hpp"

#include <gtest/gtest.h>

namespace vesk::support {
namespace {

using OS = HostPlatform::OperatingSystem;

TEST(SupportHostPlatform, DetectsFromRuntimeNames) {
    struct Case {
        std::optional<std::string_view> os;
        std::optional<std::string_view> arch;
        OS expectedOs;
        const char* expectedArch;
        const char* platformId;
    };
    // "Darwin" contains "win" yet must not be taken for Windows, while "win32" must be.
    // "GNU/Linux" shows that the system name may stand after other text. An unrecognized part
    // becomes empty but the dash stays: "x86" on Darwin gives "darwin-", and FreeBSD on arm64
    // gives "-arm64".
    const Case cases[] = {
        {"Mac OS X", "aarch64", OS::DARWIN, "arm64", "darwin-arm64"},
        {"Linux", "amd64", OS::LINUX, "x86_64", "linux-x86_64"},
        {"Windows 11", "AMD64", OS::WINDOWS, "x86_64", "windows-x86_64"},
        {"Darwin", "x86", OS::DARWIN, "", "darwin-"},
        {"Darwin", "ARM64", OS::DARWIN, "arm64", "darwin-arm64"},
        {"Windows Server 2022", "x86_64", OS::WINDOWS, "x86_64", "windows-x86_64"},
        {"win32", "i386", OS::WINDOWS, "", "windows-"},
        {"GNU/Linux", " x86_64", OS::LINUX, "", "linux-"},  // architecture must match exactly
        {"FreeBSD", "arm64", OS::UNKNOWN, "arm64", "-arm64"},
        {std::nullopt, std::nullopt, OS::UNKNOWN, "", "-"},
        {"", "", OS::UNKNOWN, "", "-"},
    };
    for (const auto& c : cases) {
        const HostPlatform p = HostPlatform::detect(c.os, c.arch);
        // The fallback text is needed because one case passes no names at all.
        EXPECT_EQ(p.operatingSystem, c.expectedOs) << c.os.value_or("<absent>");
        EXPECT_EQ(p.architecture, c.expectedArch) << c.arch.value_or("<absent>");
        EXPECT_EQ(p.platformId(), c.platformId);
    }
}

TEST(SupportHostPlatform, NamesKeysTextAndEquality) {
    EXPECT_EQ(HostPlatform::key(OS::DARWIN), "darwin");
    EXPECT_EQ(HostPlatform::key(OS::LINUX), "linux");
    EXPECT_EQ(HostPlatform::key(OS::WINDOWS), "windows");
    // An unknown system has an empty key but a readable name, so platform ids begin with the dash
    // while the name still says UNKNOWN.
    EXPECT_EQ(HostPlatform::key(OS::UNKNOWN), "");
    EXPECT_EQ(HostPlatform::name(OS::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(HostPlatform::detect("Linux", "x86_64").toString(),
              "HostPlatform[operatingSystem=LINUX, architecture=x86_64]");
    // Equality is judged on the detected values, not on the input spelling: "amd64" and "x86_64"
    // both become x86_64, and the case of "Linux" does not matter.
    EXPECT_EQ(HostPlatform::detect("Linux", "amd64"), HostPlatform::detect("linux", "x86_64"));
    EXPECT_NE(HostPlatform::detect("Linux", "amd64"), HostPlatform::detect("Linux", "arm64"));
}

#if defined(__linux__) && defined(__x86_64__)
// Compiled only for x86-64 Linux, since the expected id is a fixed string; on other platforms this
// test does not exist.
TEST(SupportHostPlatform, CurrentIsThisMachine) {
    EXPECT_EQ(HostPlatform::current().platformId(), "linux-x86_64");
}
#endif

}  // namespace
}  // namespace vesk::support
