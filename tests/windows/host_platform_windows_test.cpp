/*
 * Checks the platform description and the rules that turn Windows environment variables into user
 * folders. Some tests change the variables of the running process through a fixture that restores
 * them afterwards, and then call the functions that read the live environment. The rule for
 * absolute paths is tested with an environment passed as an argument, so it leaves the process
 * alone. Expected values are mostly compared as wide strings, which also pins the separators.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vesk/support/host_platform.hpp"
#include "vesk/support/paths.hpp"
#include "windows_test_support.hpp"

namespace vesk::windows_test {
namespace {

namespace fs = std::filesystem;
using support::HostPlatform;
namespace PathSupport = support::PathSupport;

TEST(HostPlatformWindowsTest, CurrentIsWindowsOnTheMachinesProcessor) {
    HostPlatform platform = HostPlatform::current();
    EXPECT_EQ(platform.operatingSystem, HostPlatform::OperatingSystem::WINDOWS);
    EXPECT_EQ(platform.architecture, "x86_64");
    // The id joins the system and the architecture with a hyphen, so this test expects an x86-64
    // machine.
    EXPECT_EQ(platform.platformId(), "windows-x86_64");
}

// Sets process variables for one test and puts the old values back.
class ProcessVariables : public testing::Test {
protected:
    void set(const std::wstring& name, const std::optional<std::wstring>& value) {
        // Only the first change of a name saves its value; a second set() in the same test would
        // otherwise save the test's own value as the original.
        if (saved_.find(name) == saved_.end()) {
            // 32768 characters is the largest value Windows allows, terminator included, so one
            // call suffices. The returned length leaves the terminator out.
            std::wstring old(32768, L'\0');
            DWORD length = GetEnvironmentVariableW(name.c_str(), old.data(), static_cast<DWORD>(old.size()));
            saved_[name] = length == 0 ? std::nullopt : std::optional<std::wstring>(old.substr(0, length));
        }
        // A null value removes the variable, which differs from setting it to empty text.
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion, so later tests in this process see the
        // original variables.
        for (const auto& [name, value] : saved_) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

using DataFoldersWindowsTest = ProcessVariables;

TEST_F(DataFoldersWindowsTest, HomeIsTheUserProfileAndTheFoldersLieBeneathIt) {
    set(L"USERPROFILE", L"C:\\Users\\Zo\u00eb");
    set(L"XDG_DATA_HOME", std::nullopt);
    set(L"XDG_STATE_HOME", std::nullopt);
    set(L"XDG_CONFIG_HOME", std::nullopt);
    const fs::path home = L"C:\\Users\\Zo\u00eb";
    EXPECT_EQ(PathSupport::userHomeDirectory(), home);
    // Compared as text because path equality on Windows treats "/" and "\\" as the same separator
    // and would hide a mixed result.
    EXPECT_EQ(PathSupport::veskDataDirectory().wstring(), L"C:\\Users\\Zo\u00eb\\.local\\share\\vesk");
    EXPECT_EQ(PathSupport::veskStateCacheDirectory().wstring(), L"C:\\Users\\Zo\u00eb\\.local\\state\\vesk\\caches");
    EXPECT_EQ(PathSupport::xdgHome("XDG_CONFIG_HOME", ".config").wstring(), L"C:\\Users\\Zo\u00eb\\.config");
    EXPECT_EQ(PathSupport::resolveUserPath("~\\docs").wstring(), L"C:\\Users\\Zo\u00eb\\docs");
    EXPECT_EQ(PathSupport::resolveUserPath("~/docs/a").wstring(), L"C:\\Users\\Zo\u00eb\\docs\\a");
}

// With USERPROFILE absent, the drive "D:" and the path "\\home\\zoe" are joined as they stand.
TEST_F(DataFoldersWindowsTest, HomeFallsBackToHomeDriveAndPath) {
    set(L"USERPROFILE", std::nullopt);
    set(L"HOMEDRIVE", L"D:");
    set(L"HOMEPATH", L"\\home\\zoe");
    EXPECT_EQ(PathSupport::userHomeDirectory().wstring(), L"D:\\home\\zoe");
}

TEST_F(DataFoldersWindowsTest, LiveXdgVariablesWinWhenAbsolute) {
    set(L"USERPROFILE", L"C:\\Users\\zoe");
    set(L"XDG_DATA_HOME", L"D:\\data\\caf\u00e9");
    set(L"XDG_STATE_HOME", L"relative\\state");
    EXPECT_EQ(PathSupport::veskDataDirectory().wstring(), L"D:\\data\\caf\u00e9\\vesk");
    // The relative value is ignored, not resolved against the current directory, so the default
    // under the profile applies.
    EXPECT_EQ(PathSupport::veskStateCacheDirectory().wstring(), L"C:\\Users\\zoe\\.local\\state\\vesk\\caches");
}

// Only a drive with a root, or a UNC path, is absolute on Windows.
TEST(XdgRuleWindowsTest, OnlyDriveRootedAndUncValuesAreTaken) {
    const fs::path home = L"C:\\Users\\zoe";
    // "\\config" has a root but no drive and "C:config" a drive but no root, so both fall back to
    // the default, as does a blank value. Accepted values are normalised: "E:\\données\\..\\cfg"
    // becomes "E:\\cfg". The literals are split after "\xa9" because the "e" that follows would be
    // read as another hex digit.
    struct Case {
        const char* value;
        const wchar_t* expected;
    } cases[] = {
        {"C:\\config", L"C:\\config"},
        {"C:/config/", L"C:\\config"},
        {"\\\\server\\share\\config", L"\\\\server\\share\\config"},
        {"E:\\donn\xc3\xa9" "es\\..\\cfg", L"E:\\cfg"},
        {"C:\\donn\xc3\xa9" "es", L"C:\\donn\u00e9es"},
        {"\\config", L"C:\\Users\\zoe\\.config"},
        {"/config", L"C:\\Users\\zoe\\.config"},
        {"C:config", L"C:\\Users\\zoe\\.config"},
        {"config", L"C:\\Users\\zoe\\.config"},
        {"  ", L"C:\\Users\\zoe\\.config"},
    };
    for (const Case& c : cases) {
        PathSupport::Environment environment{{"XDG_CONFIG_HOME", c.value}};
        EXPECT_EQ(PathSupport::xdgHome(environment, "XDG_CONFIG_HOME", home, ".config").wstring(), c.expected)
            << c.value;
    }
    // With the variable missing altogether, the default is used and its "/" comes out as a
    // backslash.
    EXPECT_EQ(PathSupport::xdgHome({}, "XDG_STATE_HOME", home, ".local/state").wstring(),
              L"C:\\Users\\zoe\\.local\\state");
}

TEST_F(DataFoldersWindowsTest, ProcessEnvironmentIsReadAsUtf8) {
    set(L"VESK_TEST_WIDE", L"caf\u00e9 \u691c\u7d22");
    PathSupport::Environment environment = PathSupport::processEnvironment();
    ASSERT_EQ(environment.count("VESK_TEST_WIDE"), 1u);
    EXPECT_EQ(environment["VESK_TEST_WIDE"], "caf\xc3\xa9 \xe6\xa4\x9c\xe7\xb4\xa2");
    // Windows keeps each drive's current directory in hidden entries whose names begin with "=",
    // such as "=C:"; they must not show up as variables.
    for (const auto& [name, value] : environment) EXPECT_NE(name.front(), '=') << name;
}

}  // namespace
}  // namespace vesk::windows_test
