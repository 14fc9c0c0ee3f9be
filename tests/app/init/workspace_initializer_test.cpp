/*
 * Covers setting up `.vesk/local.yml` for a project: the first run writes an empty configuration,
 * and later runs leave the file as it is and report what they found. The tests use a real YAML
 * store on a temporary tree, then compare the returned result, its text form and the bytes on
 * disk. Refusals are read as AppError values, which separate a forbidden location, a conflicting
 * path, an invalid existing file and a failed write. The final test needs no files and looks at
 * the output forms of a result.
 */
#include "vesk/app/init/workspace_initializer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/config/yaml_config_store.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using testing::listNames;
using testing::readFile;
using testing::TempTree;
using testing::writeFile;

// Compared byte for byte, so a change in how the store lays out an empty configuration shows up
// here.
constexpr const char* kEmptyYaml = "version: 1\nprojects: []\ncontext: []\n";
// Expected at the end of the text whenever the configuration has no projects, whether or not this
// run created it.
constexpr const char* kHint = "Next: run `vesk project add .` to add a project.\n";

class WorkspaceInitializerTest : public ::testing::Test {
protected:
    fs::path workspace() const { return dir / "project"; }
    fs::path configFile() const { return workspace() / ".vesk" / "local.yml"; }

    std::string rendered(const WorkspaceInitializer::InitResult& result) {
        BufferWriter out;
        result.render(OutputFormat::text, out);
        return out.text();
    }

    // Turns the outcome into a value. If initialisation succeeds, the NOT_FOUND placeholder comes
    // back, which no test expects, so an unwanted success fails at the code check. Exceptions of
    // other types pass through and fail the test.
    AppError failure(const fs::path& file) {
        try {
            initializer.initialize(file);
        } catch (const AppException& error) {
            return error.error();
        }
        return AppError(AppError::Code::NOT_FOUND, "(initialized)");
    }

    TempTree dir;
    infra::YamlConfigStore store;
    // Built from the two members above it, so it has to be declared after them. The second
    // argument is the home directory that must be refused, kept apart from `project`.
    WorkspaceInitializer initializer{store, dir / "home"};
};

TEST_F(WorkspaceInitializerTest, CreatesTheEmptyConfigurationWithoutLeftovers) {
    const auto result = initializer.initialize(configFile());
    // The flags are `created` and then `hasProjects`, so a first run gives true and false.
    EXPECT_EQ(result, WorkspaceInitializer::InitResult(configFile().string(), true, false));
    EXPECT_EQ(readFile(configFile()), kEmptyYaml);
    // A listing with this single name shows that no temporary file stays beside the configuration.
    EXPECT_EQ(listNames(configFile().parent_path()), (std::vector<std::string>{"local.yml"}));
    EXPECT_EQ(rendered(result), "Directory-local workspace created.\n  Config: " + configFile().string() + "\n" + kHint);
}

TEST_F(WorkspaceInitializerTest, SecondRunLeavesTheFileUntouchedAndHintsOnlyWithoutProjects) {
    initializer.initialize(configFile());
    const auto again = initializer.initialize(configFile());
    EXPECT_EQ(again, WorkspaceInitializer::InitResult(configFile().string(), false, false));
    EXPECT_EQ(rendered(again),
              "Directory-local workspace already initialized.\n  Config: " + configFile().string() + "\n" + kHint);
    EXPECT_EQ(readFile(configFile()), kEmptyYaml);

    // Has no `version` line, unlike the generated file. It is accepted all the same and must not
    // be completed or rewritten.
    const std::string withProject = "projects:\n- name: docs\n  root: ./docs\n";
    writeFile(configFile(), withProject);
    // `sub` does not exist; the path is normalised to the usual one, and the result reports that
    // form.
    const auto existing = initializer.initialize(workspace() / "sub" / ".." / ".vesk" / "local.yml");
    EXPECT_EQ(existing, WorkspaceInitializer::InitResult(configFile().string(), false, true));
    EXPECT_EQ(rendered(existing), "Directory-local workspace already initialized.\n  Config: " + configFile().string() + "\n");
    EXPECT_EQ(readFile(configFile()), withProject);
    EXPECT_EQ(listNames(configFile().parent_path()), (std::vector<std::string>{"local.yml"}));
}

TEST_F(WorkspaceInitializerTest, RefusesTheHomeDirectoryBeforeCreatingAnything) {
    // Created up front so that it can be listed afterwards; an empty listing then proves that the
    // refusal came before `.vesk` was made.
    fs::create_directories(dir / "home");
    // The extra dot segment checks that the home comparison works on normalised paths and not on
    // spelling.
    const AppError error = failure(dir / "home" / "." / ".vesk" / "local.yml");
    EXPECT_EQ(error.code, AppError::Code::INVALID_REQUEST);
    EXPECT_EQ(error.message, "Vesk cannot initialize a directory-local workspace in the home directory.");
    EXPECT_EQ(error.remediation, "Run `vesk init` from a project directory.");
    EXPECT_TRUE(listNames(dir / "home").empty());
}

TEST_F(WorkspaceInitializerTest, ConflictingPathsAreConfigErrors) {
    const struct {
        const char* label;
        std::function<void(const fs::path&)> arrange;
    } cases[] = {
        {"plain file named .vesk", [](const fs::path& file) { writeFile(file.parent_path(), "x"); }},
        {"directory at the file's path", [](const fs::path& file) { fs::create_directories(file); }},
        {"dangling link at the file's path",
         [](const fs::path& file) {
             fs::create_directories(file.parent_path());
             // The target is missing, so a check that follows links would take the path for free
             // although the name is in use.
             fs::create_symlink(file.parent_path() / "missing", file);
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own project folder, `case0` to `case2`, so the obstacle of one cannot
        // affect the next.
        const fs::path file = dir / ("case" + std::to_string(index++)) / ".vesk" / "local.yml";
        c.arrange(file);
        const AppError error = failure(file);
        EXPECT_EQ(error.code, AppError::Code::CONFIG_ERROR) << c.label;
        EXPECT_TRUE(error.message.starts_with("Could not initialize directory-local workspace: " + file.string()))
            << c.label << ": " << error.message;
        EXPECT_EQ(error.remediation, "Fix or remove the conflicting path, then retry.") << c.label;
        // In the first case `.vesk` is a plain file and there is nothing to list. In the others a
        // failed attempt must not leave a temporary file behind.
        if (fs::is_directory(file.parent_path())) {
            for (const std::string& name : listNames(file.parent_path())) {
                EXPECT_FALSE(name.ends_with(".tmp")) << c.label << ": " << name;
            }
        }
    }
}

TEST_F(WorkspaceInitializerTest, AnInvalidExistingFileFailsWithTheStoreErrorAndStays) {
    // An empty map where a list is required. The error of the store reaches the caller with its
    // own text, and the broken file is kept for the user to repair.
    writeFile(configFile(), "projects: {}\n");
    const AppError error = failure(configFile());
    EXPECT_EQ(error.code, AppError::Code::CONFIG_ERROR);
    EXPECT_EQ(error.message, "Invalid Vesk configuration: " + configFile().string() + " `projects` must be a list");
    EXPECT_EQ(readFile(configFile()), "projects: {}\n");
    EXPECT_EQ(listNames(configFile().parent_path()), (std::vector<std::string>{"local.yml"}));
}

TEST_F(WorkspaceInitializerTest, UnwritablePlacesAreWriteErrors) {
    // A regular file in place of a parent folder makes directory creation fail even for root,
    // which a test based on permissions could not do. The obstacle sits above the project folder,
    // so this is reported as a write error and not as a conflicting path.
    writeFile(dir / "file", "x");
    const fs::path below = dir / "file" / "project" / ".vesk" / "local.yml";
    const AppError error = failure(below);
    EXPECT_EQ(error.code, AppError::Code::CONFIG_ERROR);
    EXPECT_TRUE(error.message.starts_with("Could not write Vesk configuration: " + below.string())) << error.message;
    EXPECT_EQ(error.remediation, "Check file permissions and available disk space, then retry.");
}

TEST_F(WorkspaceInitializerTest, ResultRendersOnlyAsText) {
    const WorkspaceInitializer::InitResult result("/p/.vesk/local.yml", true, false);
    BufferWriter out;
    // The buffer is shared by all four formats, so the check after the loop shows that each
    // refusal came before any output.
    for (const OutputFormat format : {OutputFormat::json, OutputFormat::csv, OutputFormat::md, OutputFormat::paths}) {
        try {
            result.render(format, out);
            ADD_FAILURE() << "rendered " << formatName(format);
        } catch (const support::InvalidArgument& error) {
            EXPECT_STREQ(error.what(), "This result supports only text output.");
        }
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(result.toString(), "InitResult[configFile=/p/.vesk/local.yml, created=true, hasProjects=false]");
    support::JsonWriter json;
    // The JSON form exists and works when called directly; the refusal of `json` above belongs to
    // render.
    result.writeJson(json);
    EXPECT_EQ(json.str(), R"({"configFile":"/p/.vesk/local.yml","created":true,"hasProjects":false})");
}

}  // namespace
}  // namespace vesk::app
