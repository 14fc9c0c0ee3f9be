/*
 * Pins how a workspace name and its config, database, log and lock paths follow from a flag, the
 * environment, the working directory and the home directory. A flag comes first, then the nearest
 * `.vesk/local.yml` at or above the working directory, then `VESK_DEFAULT_WORKSPACE`, then `main`.
 * The tests lay out folders in a temporary tree, build a resolver through the fixture and compare
 * the selection it returns, with warnings collected in a list. Selection for init skips that
 * search and takes the working directory itself. The last test checks the selection value without
 * a resolver.
 */
#include "vesk/app/common/workspace_resolver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

class WorkspaceResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = root / "home";
        work = root / "work";
        // Two levels below `work`, so a local file in `work` is found only by walking upward.
        // Creating this path creates `work` too.
        cwd = work / "a" / "b";
        fs::create_directories(home);
        fs::create_directories(cwd);
    }

    void makeLocal(const fs::path& directory) {
        fs::create_directories(directory / ".vesk");
        std::ofstream(directory / ".vesk" / "local.yml") << "version: 1\n";
    }

    // A default argument cannot name the member `cwd`, so nullopt stands for it. The warning
    // callback captures the fixture, so the returned resolver must not outlive the test.
    WorkspaceResolver resolver(WorkspaceResolver::Environment environment = {},
                               std::optional<fs::path> workingDirectory = std::nullopt) {
        return WorkspaceResolver(std::move(environment), workingDirectory.value_or(cwd), home,
                                 [this](const std::string& line) { warnings.push_back(line); });
    }

    // Builds the expected name on its own: `local-` and the first 16 hex digits of the SHA-256 of
    // the path, 22 characters in all. The hash is over the folder that contains `.vesk`, and over
    // its spelling, so the argument must be in the normalised form the resolver uses.
    static std::string localName(const fs::path& directory) {
        return "local-" + support::Hashing::sha256HexUtf8(directory.string()).substr(0, 16);
    }

    // Declared before `root` because `root` is initialised from it.
    testing::TempTree tree;
    fs::path root = tree.root();
    fs::path home, work, cwd;
    std::vector<std::string> warnings;
};

TEST_F(WorkspaceResolverTest, FirstMatchOfFlagDirectoryLocalEnvironmentDefaultWins) {
    struct Case {
        std::string label;
        std::optional<std::string> flag;
        WorkspaceResolver::Environment environment;
        bool local;  // .vesk/local.yml in `work`, two levels above the working directory
        std::string name;  // "local" for the directory-local name
        WorkspaceSource source;
    };
    // Characters that do not fit a name collapse into one dash and are dropped at the end: in `My
    // Notes (2024)` the space and the opening bracket give a single dash, and the closing bracket
    // gives nothing. Letter case is kept. An environment value of blanks counts as unset.
    const Case cases[] = {
        {"default", std::nullopt, {}, false, "main", WorkspaceSource::DEFAULT},
        {"blank environment", std::nullopt, {{"VESK_DEFAULT_WORKSPACE", " \t "}}, false, "main", WorkspaceSource::DEFAULT},
        {"environment", std::nullopt, {{"VESK_DEFAULT_WORKSPACE", "team docs"}}, false, "team-docs",
         WorkspaceSource::ENVIRONMENT},
        {"flag", "My Notes (2024)", {{"VESK_DEFAULT_WORKSPACE", "team"}}, false, "My-Notes-2024", WorkspaceSource::FLAG},
        {"directory-local", std::nullopt, {{"VESK_DEFAULT_WORKSPACE", "team"}}, true, "local",
         WorkspaceSource::DIRECTORY_LOCAL},
        {"flag beats directory-local", "other", {}, true, "other", WorkspaceSource::FLAG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one tree, so a local file left by an earlier case would win over the
        // environment and the default.
        fs::remove_all(work / ".vesk");
        if (c.local) makeLocal(work);
        WorkspaceSelection selection = resolver(c.environment).resolveWorkspace(c.flag);
        fs::path state = home / ".local" / "state" / "vesk";
        // In the last case a local file exists but the flag wins, so the winning source decides
        // which layout is expected. A directory-local workspace keeps its config and database in
        // `.vesk`, while log and lock go to the shared state folder, where the hash in the name
        // keeps projects apart.
        if (c.local && c.source == WorkspaceSource::DIRECTORY_LOCAL) {
            std::string name = localName(work);
            EXPECT_EQ(selection.workspaceName(), name);
            EXPECT_EQ(selection.configFile(), work / ".vesk" / "local.yml");
            EXPECT_EQ(selection.dbFile(), work / ".vesk" / "local.sqlite");
            EXPECT_EQ(selection.logFile(), state / "logs" / (name + ".log"));
            EXPECT_EQ(selection.lockFile(), state / "locks" / (name + ".lock"));
        } else {
            EXPECT_EQ(selection.workspaceName(), c.name);
            EXPECT_EQ(selection.configFile(), home / ".config" / "vesk" / (c.name + ".yml"));
            EXPECT_EQ(selection.dbFile(), state / (c.name + ".sqlite"));
            EXPECT_EQ(selection.logFile(), state / "logs" / (c.name + ".log"));
            EXPECT_EQ(selection.lockFile(), state / "locks" / (c.name + ".lock"));
        }
        EXPECT_EQ(selection.selectionSource(), c.source);
    }
    // The list is not cleared between cases, so this one check covers the whole table.
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(WorkspaceResolverTest, XdgHomesCountOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> configHome;
        std::optional<std::string> stateHome;
        fs::path expectedConfig;
        fs::path expectedState;
    };
    // The second row normalises `cfg/../x` to `x` and leaves the state home unset. Relative, empty
    // and blank values fall back to the folders under home, and so does `~/state`: the tilde is
    // not expanded, which makes it a relative path.
    const Case cases[] = {
        {(root / "cfg").string(), (root / "st").string(), root / "cfg" / "vesk", root / "st" / "vesk"},
        {(root / "cfg" / "..").string() + "/x", std::nullopt, root / "x" / "vesk", home / ".local" / "state" / "vesk"},
        {"relative/cfg", "", home / ".config" / "vesk", home / ".local" / "state" / "vesk"},
        {"   ", "~/state", home / ".config" / "vesk", home / ".local" / "state" / "vesk"},
    };
    for (const auto& c : cases) {
        WorkspaceResolver::Environment environment;
        // An absent value leaves the key out of the map, so that unset and empty are tested as
        // separate inputs.
        if (c.configHome) environment["XDG_CONFIG_HOME"] = *c.configHome;
        if (c.stateHome) environment["XDG_STATE_HOME"] = *c.stateHome;
        WorkspaceResolver r = resolver(environment);
        EXPECT_EQ(r.configHome(), c.expectedConfig) << c.configHome.value_or("<unset>");
        EXPECT_EQ(r.stateHome(), c.expectedState) << c.stateHome.value_or("<unset>");
        // Confirms that a selection is built from the same folder the accessor reports.
        EXPECT_EQ(r.resolveWorkspace(std::nullopt).configFile(), c.expectedConfig / "main.yml");
    }
}

TEST_F(WorkspaceResolverTest, NamesWithNothingLeftAfterCanonicalisationAreInvalidRequests) {
    struct Case {
        std::optional<std::string> flag;
        WorkspaceResolver::Environment environment;
    };
    const Case cases[] = {{"???", {}}, {"", {}}, {std::nullopt, {{"VESK_DEFAULT_WORKSPACE", "!!!"}}}};
    for (const auto& c : cases) {
        try {
            resolver(c.environment).resolveWorkspace(c.flag);
            ADD_FAILURE() << "resolved";
        } catch (const AppException& e) {
            EXPECT_EQ(e.error(), AppError(AppError::Code::INVALID_REQUEST,
                                          "Workspace name is empty after canonicalization.",
                                          "Choose a workspace name containing letters or numbers."));
        }
    }
}

TEST_F(WorkspaceResolverTest, NearestDirectoryLocalWorkspaceWinsAndSubfoldersShareIt) {
    makeLocal(root);
    makeLocal(work);
    fs::create_directories(work / "c");
    // Both `root` and `work` hold a local file, and from `work/a/b` the walk upward meets `work`
    // first. Starting from `work/c` gives an equal selection, since name and paths come from the
    // folder that was found and not from the starting point.
    WorkspaceSelection fromB = resolver().resolveWorkspace(std::nullopt);
    WorkspaceSelection fromC = resolver({}, work / "c").resolveWorkspace(std::nullopt);
    EXPECT_EQ(fromB.workspaceName(), localName(work));
    EXPECT_EQ(fromB, fromC);
    // The search includes the working directory itself, not just its parents.
    EXPECT_EQ(resolver({}, work).findLocalRoot(), std::optional<fs::path>(work));
    EXPECT_EQ(resolver({}, root).findLocalRoot(), std::optional<fs::path>(root));
}

TEST_F(WorkspaceResolverTest, LocalConfigThatIsNotAReadableRegularFileFails) {
    struct Case {
        std::string label;
        void (*make)(const fs::path& config);
    };
    // A `local.yml` that exists but cannot be used stops the resolution; it must not be passed
    // over in favour of a parent or `main`. The dangling link counts as existing although its
    // target does not.
    const Case cases[] = {
        {"directory", [](const fs::path& config) { fs::create_directories(config); }},
        {"dangling symbolic link", [](const fs::path& config) { fs::create_symlink(config.parent_path() / "gone", config); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the directory made by the first case, which would otherwise make the link
        // creation of the second one fail.
        fs::remove_all(work / ".vesk");
        fs::create_directories(work / ".vesk");
        fs::path config = work / ".vesk" / "local.yml";
        c.make(config);
        try {
            resolver().resolveWorkspace(std::nullopt);
            ADD_FAILURE() << "resolved";
        } catch (const AppException& e) {
            EXPECT_EQ(e.error(), AppError(AppError::Code::CONFIG_ERROR, "Workspace config is not readable: " + config.string(),
                                          "Fix the file permissions and retry."));
        }
    }
    // A symbolic link to a readable file is fine.
    fs::remove_all(work / ".vesk");
    fs::create_directories(work / ".vesk");
    std::ofstream(root / "real.yml") << "version: 1\n";
    fs::create_symlink(root / "real.yml", work / ".vesk" / "local.yml");
    EXPECT_EQ(resolver().findLocalRoot(), std::optional<fs::path>(work));
}

TEST_F(WorkspaceResolverTest, ForeignOwnedLocalWorkspaceIsSkippedWithAWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    // The test runs as user 0 at this point, so another id is enough to make the files foreign.
    constexpr uid_t kOtherUser = 65534;
    struct Case {
        std::string label;
        bool foreignFolder;
        bool foreignFile;
    };
    // A foreign owner on either the folder or the file is enough to skip the workspace. When both
    // are foreign, one warning is still expected, not two.
    const Case cases[] = {{"folder", true, false}, {"file", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Resolvers from the same fixture append to one list, and the check below compares it in
        // full.
        warnings.clear();
        fs::remove_all(work / ".vesk");
        fs::remove_all(root / ".vesk");
        makeLocal(root);  // our own, further up
        makeLocal(work);
        if (c.foreignFolder) {
            ASSERT_EQ(::chown((work / ".vesk").c_str(), kOtherUser, kOtherUser), 0);
        }
        if (c.foreignFile) {
            ASSERT_EQ(::chown((work / ".vesk" / "local.yml").c_str(), kOtherUser, kOtherUser), 0);
        }
        EXPECT_EQ(resolver().findLocalRoot(), std::optional<fs::path>(root)) << "the search goes on upward";
        EXPECT_EQ(warnings, std::vector<std::string>{"Warning: Ignoring the directory-local workspace in " +
                                                     (work / ".vesk").string() +
                                                     " because it is owned by another user."});
    }
    // Foreign and nothing above: no directory-local workspace at all.
    fs::remove_all(root / ".vesk");
    // `work` still has the foreign workspace of the last case, so the walk finds nothing usable
    // and the default applies.
    EXPECT_EQ(resolver().resolveWorkspace(std::nullopt).workspaceName(), "main");
}

TEST_F(WorkspaceResolverTest, InitUsesTheWorkingDirectoryItselfWhateverElseIsSet) {
    makeLocal(work);
    // Neither the environment value nor the local file in `work` has a say here: the name is
    // hashed from the working directory, where no `.vesk` exists yet.
    WorkspaceSelection selection = resolver({{"VESK_DEFAULT_WORKSPACE", "team"}}).resolveDirectoryLocalWorkspaceForInit();
    EXPECT_EQ(selection.workspaceName(), localName(cwd));
    EXPECT_EQ(selection.selectionSource(), WorkspaceSource::DIRECTORY_LOCAL);
    EXPECT_EQ(selection.configFile(), cwd / ".vesk" / "local.yml");
    EXPECT_FALSE(fs::exists(cwd / ".vesk")) << "selection creates nothing";
}

TEST_F(WorkspaceResolverTest, InputsAreRequiredAndNormalised) {
    EXPECT_THROW(WorkspaceResolver({}, "", home), support::MissingValue);
    EXPECT_THROW(WorkspaceResolver({}, cwd, ""), support::MissingValue);
    // `x` is not created, so normalisation cannot rely on it being there. Standard lexical
    // normalisation leaves a trailing slash on both of these paths, and path comparison treats
    // that as a difference, so the slash has to go as well.
    WorkspaceResolver r({}, cwd / ".." / "b" / ".", home / "x" / "..");
    EXPECT_EQ(r.workingDirectory(), cwd);
    EXPECT_EQ(r.homeDirectory(), home);
}

TEST(WorkspaceSelectionValue, PathsAreAbsoluteNormalisedAndRequired) {
    fs::path here = fs::current_path();
    // Relative paths are taken from the current directory and dot segments are folded:
    // `a/../c.yml` becomes `c.yml` there, with no need for `a` to exist.
    WorkspaceSelection selection("w", WorkspaceSource::FLAG, "a/../c.yml", "./d.sqlite", here / "logs" / "." / "w.log",
                                 here / "x" / ".." / "w.lock");
    EXPECT_EQ(selection.configFile(), here / "c.yml");
    EXPECT_EQ(selection.dbFile(), here / "d.sqlite");
    EXPECT_EQ(selection.logFile(), here / "logs" / "w.log");
    EXPECT_EQ(selection.lockFile(), here / "w.lock");
    try {
        // Only the config path is empty, so the message, which is just the name of the field,
        // shows which argument was refused.
        WorkspaceSelection("w", WorkspaceSource::FLAG, "", "d", "l", "k");
        FAIL();
    } catch (const support::MissingValue& e) {
        EXPECT_STREQ(e.what(), "configFile");
    }
}

}  // namespace
}  // namespace vesk::app
