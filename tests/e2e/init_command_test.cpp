/*
 * Runs `vesk init` through the built binary and checks its exit code, both output streams and the
 * files it leaves. The fixture starts each command in a project folder below a temporary home,
 * creating the folder first, and builds the expected success text from shared constants. The cases
 * cover a first run, a repeated run, a nested folder, failures and the home directory. Each also
 * checks what must stay as it was: an existing configuration, a file in the way, or the home
 * itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the new file, so a change in the layout of the written YAML shows up
// here.
constexpr const char* kEmptyYaml = "version: 1\nprojects: []\ncontext: []\n";
// Expected while the configuration lists no project, after a first run and a repeated one alike;
// it goes away once a project is listed.
constexpr const char* kHint = "Next: run `vesk project add .` to add a project.\n";
// Goes to standard error, while the command still succeeds with its normal output.
constexpr const char* kWorkspaceNotice =
    "The `--workspace` option has no effect on `vesk init` (a directory-local workspace is always created). "
    "Continuing without it.\n";

class InitCommandTest : public ::testing::Test {
protected:
    fs::path project() const { return home.root() / "work" / "project"; }
    fs::path configFile() const { return project() / ".vesk" / "local.yml"; }

    // Takes the options by value so that it can fill in the project folder when the caller names
    // none. The folder is created on every call because the process has to start in it and some
    // tests delete it between cases.
    RunResult init(const std::vector<std::string>& args = {"init"}, RunOptions options = {}) {
        if (!options.workingDirectory) options.workingDirectory = project();
        fs::create_directories(*options.workingDirectory);
        return runVesk(home, args, options);
    }

    static std::string created(const fs::path& file) {
        return "Directory-local workspace created.\n  Config: " + file.string() + "\n" + kHint;
    }

    E2eHome home;
};

TEST_F(InitCommandTest, CreatesTheLocalWorkspaceWhateverOtherSelectionIsAsked) {
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> environment;
        std::string err;
    } cases[] = {
        {"plain", {"init"}, {}, ""},
        {"workspace flag", {"-w", "other", "init"}, {}, kWorkspaceNotice},
        {"workspace flag after init", {"init", "--workspace=other"}, {}, kWorkspaceNotice},
        {"default workspace variable", {"init"}, {{"VESK_DEFAULT_WORKSPACE", "team"}}, ""},
    };
    for (const auto& c : cases) {
        // Without this the second case would find the workspace of the first and report it as
        // already initialized.
        fs::remove_all(project());
        RunOptions options;
        options.environment = c.environment;
        const RunResult result = init(c.args, options);
        EXPECT_EQ(result.exitCode, 0) << c.label << ": " << result.err;
        EXPECT_EQ(result.out, created(configFile())) << c.label;
        EXPECT_EQ(result.err, c.err) << c.label;
        EXPECT_EQ(readFile(configFile()), kEmptyYaml) << c.label;
        // The exact list also rules out leftover temporary or lock files in the project.
        EXPECT_EQ(listFiles(project()), (std::vector<std::string>{".vesk/local.yml"})) << c.label;
        // Neither "other" nor "team" may leave a trace among the named workspaces' configuration.
        EXPECT_TRUE(listFiles(home.configHome()).empty()) << c.label;
    }
}

TEST_F(InitCommandTest, SecondRunReportsTheExistingWorkspaceAndLeavesItUntouched) {
    ASSERT_EQ(init().exitCode, 0);
    struct stat before {};
    ASSERT_EQ(::stat(configFile().c_str(), &before), 0);

    const RunResult again = init();
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "Directory-local workspace already initialized.\n  Config: " + configFile().string() + "\n" + kHint);
    EXPECT_EQ(again.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(configFile().c_str(), &after), 0);
    // Inode and modification time together catch a rewrite with identical content: replacing the
    // file by a rename gives a new inode, writing in place gives a new time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(configFile()), kEmptyYaml);

    // Valid, but laid out differently from what init writes, with no version or context. Keeping
    // it byte for byte shows that init does not normalize a file it can read.
    const std::string withProject = "projects:\n- name: docs\n  root: ./docs\n";
    writeFile(configFile(), withProject);
    const RunResult listed = init();
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, "Directory-local workspace already initialized.\n  Config: " + configFile().string() + "\n");
    EXPECT_EQ(readFile(configFile()), withProject);
}

TEST_F(InitCommandTest, SubdirectoryOfAWorkspaceGetsItsOwn) {
    ASSERT_EQ(init().exitCode, 0);
    RunOptions options;
    // Lies inside a folder that already has a workspace; init must not settle for the one above
    // it.
    options.workingDirectory = project() / "sub";
    const RunResult result = init({"init"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, created(project() / "sub" / ".vesk" / "local.yml"));
    EXPECT_EQ(listFiles(project()), (std::vector<std::string>{".vesk/local.yml", "sub/.vesk/local.yml"}));
}

TEST_F(InitCommandTest, FailuresGoToStandardErrorWithTheirExitCode) {
    const struct {
        const char* label;
        std::string existing;  // written at .vesk/local.yml, or at .vesk when it starts with "file:"
        int exitCode;
        std::string err;
    } cases[] = {
        {"plain file named .vesk", "file:x", 1,
         "CONFIG_ERROR: Could not initialize directory-local workspace: " + configFile().string()},
        {"invalid configuration", "projects: {}\n", 1,
         "CONFIG_ERROR: Invalid Vesk configuration: " + configFile().string() + " `projects` must be a list\n"
         "Fix the YAML file and retry. A write command will back it up and replace it.\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(project());
        const bool plainFile = c.existing.starts_with("file:");
        // For "file:x" the target is .vesk itself, a plain file holding "x", so the folder for
        // local.yml cannot be created. Otherwise the content becomes local.yml.
        const fs::path target = plainFile ? configFile().parent_path() : configFile();
        const std::string content = plainFile ? c.existing.substr(5) : c.existing;
        writeFile(target, content);
        const RunResult result = init();
        EXPECT_EQ(result.exitCode, c.exitCode) << c.label;
        EXPECT_EQ(result.out, "") << c.label;
        // Only the start is compared, so the message may go on after the expected text.
        EXPECT_TRUE(result.err.starts_with(c.err)) << c.label << ": " << result.err;
        // Init does not back up or replace an invalid file; the message leaves that to a write
        // command.
        EXPECT_EQ(readFile(target), content) << c.label;
    }
}

TEST_F(InitCommandTest, HomeDirectoryIsRefusedAndLeftAlone) {
    RunOptions options;
    options.workingDirectory = home.home();
    const RunResult result = init({"init"}, options);
    // Refusing the location is an invalid request, code 2, unlike the configuration errors above,
    // which give 1.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "INVALID_REQUEST: Vesk cannot initialize a directory-local workspace in the home directory.\n"
              "Run `vesk init` from a project directory.\n");
    EXPECT_FALSE(fs::exists(home.home() / ".vesk"));
}

}  // namespace
}  // namespace vesk::e2e
