// The user's home, "~" expansion, the XDG homes and portable path text.
#include "vesk/support/paths.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::support {
namespace {

namespace fs = std::filesystem;

// Sets or unsets one variable for the test's lifetime.
class ScopedEnv {
public:
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned. An absent value means the variable is removed, which differs from setting
    // it to empty text.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // Puts back the earlier state, including "not set at all". Several of these in one scope are
    // undone in reverse order.
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, perhaps after a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // Empty when the variable was not set before, so that the destructor can tell this from a
    // variable set to "".
    std::optional<std::string> old_;
};

// "~" stands for the home only when it is the whole value or is followed by a slash or backslash;
// "~name" and "a~/b" are ordinary relative names. Results are absolute and normalised, with no
// trailing slash: "~/a/../b/./c/" becomes /home/u/b/c.
TEST(SupportPaths, ResolveUserPathExpandsOnlyLeadingTilde) {
    // Relative and empty values resolve against the process's current directory, so the expected
    // paths are built from it.
    const fs::path cwd = fs::current_path();
    struct Case {
        std::string value;
        fs::path expected;
    };
    const Case cases[] = {
        {"~", "/home/u"},
        {"~/", "/home/u"},
        {"~/docs/notes", "/home/u/docs/notes"},
        {"~\\docs", "/home/u/docs"},
        {"~/a/../b/./c/", "/home/u/b/c"},
        {"~name", cwd / "~name"},
        {"a~/b", cwd / "a~/b"},
        {"/abs/x/../y", "/abs/y"},
        {"rel", cwd / "rel"},
        {"", cwd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathSupport::resolveUserPath(c.value, "/home/u"), c.expected) << c.value;
    }
    // The home itself is made absolute and normalised first.
    EXPECT_EQ(PathSupport::resolveUserPath("~/x", "/home/u/../v/"), fs::path("/home/v/x"));
    // A relative home goes through the same step, so "h" lands below the current directory.
    EXPECT_EQ(PathSupport::resolveUserPath("~", "h"), cwd / "h");
}

// A value that is unset, blank or relative gives the fallback below the home. Values are not
// trimmed: " /not/trimmed" starts with a space and so is not absolute, while the trailing space of
// "/xdg/state " belongs to the name and is kept.
TEST(SupportPaths, XdgRuleTakesOnlyAbsoluteNonBlankValues) {
    const fs::path home = "/home/u";
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u/.local/state"},
        {"", "/home/u/.local/state"},
        {"   ", "/home/u/.local/state"},
        {"relative/state", "/home/u/.local/state"},
        {" /not/trimmed", "/home/u/.local/state"},
        {"/xdg/state", "/xdg/state"},
        {"/xdg/./a/../state/", "/xdg/state"},
        {"/xdg/state ", "/xdg/state "},
    };
    for (const auto& c : cases) {
        // The unrelated variable shows that only the one asked for is read.
        PathSupport::Environment env{{"OTHER", "/elsewhere"}};
        if (c.value) env["XDG_STATE_HOME"] = *c.value;
        EXPECT_EQ(PathSupport::xdgHome(env, "XDG_STATE_HOME", home, ".local/state"), c.expected)
            << c.value.value_or("<unset>");
    }
    // The fallback's "/" makes two directory levels.
    const fs::path fallback = PathSupport::xdgHome({}, "XDG_DATA_HOME", home, ".local/share");
    // Iterating a path yields its components, so this compares five separate names.
    EXPECT_EQ(std::vector<fs::path>(fallback.begin(), fallback.end()),
              (std::vector<fs::path>{"/", "home", "u", ".local", "share"}));
}

TEST(SupportPaths, HomeComesFromHomeVariableThenPasswordDatabase) {
    {
        // The value of HOME is normalised too: the ".." removes "some" and the trailing slash
        // goes.
        ScopedEnv home("HOME", "/tmp/some/../home-dir/");
        EXPECT_EQ(PathSupport::userHomeDirectory(), fs::path("/tmp/home-dir"));
        EXPECT_EQ(PathSupport::resolveUserPath("~/f"), fs::path("/tmp/home-dir/f"));
    }
    {
        // Without HOME the directory comes from the password entry of the real user id.
        ScopedEnv home("HOME", std::nullopt);
        const passwd* entry = getpwuid(getuid());
        // getpwuid returns null for a user without an entry, so the test stops before it reads
        // pw_dir.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(PathSupport::userHomeDirectory(), fs::path(entry->pw_dir).lexically_normal());
    }
}

TEST(SupportPaths, MachineWideDirectoriesFollowTheXdgHomes) {
    // Declared outside the blocks, so that it covers all of them, while each block sets and
    // restores its own XDG variables. Without it the fallback paths would depend on who runs the
    // test.
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(PathSupport::veskDataDirectory(), fs::path("/home/tester/.local/share/vesk"));
        EXPECT_EQ(PathSupport::veskStateCacheDirectory(), fs::path("/home/tester/.local/state/vesk/caches"));
        // This overload takes neither environment nor home and works from the process's own.
        EXPECT_EQ(PathSupport::xdgHome("XDG_STATE_HOME", ".local/state"), fs::path("/home/tester/.local/state"));
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "/data");
        // The trailing slash must not show up as an empty component in the cache path below.
        ScopedEnv state("XDG_STATE_HOME", "/state/");
        EXPECT_EQ(PathSupport::veskDataDirectory(), fs::path("/data/vesk"));
        EXPECT_EQ(PathSupport::veskStateCacheDirectory(), fs::path("/state/vesk/caches"));
        EXPECT_EQ(PathSupport::processEnvironment().at("XDG_DATA_HOME"), "/data");
    }
    {
        // A relative value is ignored here as well, so the data directory falls back to the home.
        ScopedEnv data("XDG_DATA_HOME", "data");
        EXPECT_EQ(PathSupport::veskDataDirectory(), fs::path("/home/tester/.local/share/vesk"));
    }
}

TEST(SupportPaths, PortableTextUsesForwardSlashes) {
    EXPECT_EQ(PathSupport::normalizePathSeparators("a\\b\\c/d"), "a/b/c/d");
    EXPECT_EQ(PathSupport::normalizePathSeparators(""), "");
    // On Linux a backslash is an ordinary character in a file name, so this path is a single
    // component; the conversion therefore has to work on the text, not on the components.
    EXPECT_EQ(PathSupport::toPortableString(fs::path("C:\\Users\\\u00E9\\x")), "C:/Users/\u00E9/x");
    EXPECT_EQ(PathSupport::toPortableString(fs::path("/a/b") / "c"), "/a/b/c");
}

}  // namespace
}  // namespace vesk::support
