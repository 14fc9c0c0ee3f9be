/*
 * Checks how a configuration is written to YAML, read back, and reset when it is invalid, on real
 * files in a temporary directory. Saves are compared byte for byte and loaded again; loads are
 * judged by the resulting value or by the error message. Where the file lies matters:
 * `.vesk/local.yml` holds roots relative to its workspace, while a named file such as `main.yml`
 * holds absolute roots or ones under `~`. The backup tests use a store with a fixed clock, which
 * makes backup names predictable, and call the update entry point that backs up and resets invalid
 * content.
 */
#include "vesk/infra/config/yaml_config_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/unprivileged.hpp"
#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/support/paths.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using app::AppError;
using app::AppException;
using domain::ContextConfig;
using domain::ProjectConfig;
using domain::ProjectName;
using domain::VeskConfig;
using testing::listNames;
using testing::readFile;
using testing::TempTree;
using testing::writeFile;
using Globs = std::vector<std::string>;

// What saving the empty configuration writes: all three keys appear even though both lists are
// empty. Several tests also use it as known content that must survive a failed operation.
constexpr const char* kEmptyYaml = "version: 1\nprojects: []\ncontext: []\n";

// The defaults equal what the store fills in for a project entry that has only `name` and `root`,
// so a test names just the settings that differ.
ProjectConfig project(const std::string& name, const fs::path& root, Globs include = {"**/*"}, Globs exclude = {},
                      bool defaultSearch = true, bool ignoreFiles = true) {
    return ProjectConfig(ProjectName(name), root, include, exclude, defaultSearch, ignoreFiles);
}

// Without a project the entry is global and is written as `project: null`.
ContextConfig context(std::optional<std::string> project, const std::string& path, const std::string& text) {
    std::optional<ProjectName> name;
    if (project) name.emplace(*project);
    return ContextConfig(name, path, text);
}

class YamlConfigStoreTest : public ::testing::Test {
protected:
    fs::path named() const { return dir / "main.yml"; }
    fs::path workspace() const { return dir / "ws"; }
    // Roots in this file are relative to `ws`, the folder that contains `.vesk`, and not to
    // `.vesk` itself.
    fs::path local() const { return workspace() / ".vesk" / "local.yml"; }

    // The AppException `load` raises for `yaml` written to `file`.
    AppError loadFailure(const std::string& yaml, const fs::path& file) {
        writeFile(file, yaml);
        try {
            store.load(file);
        } catch (const AppException& error) {
            return error.error();
        }
        // Marks a load that did not throw. No case expects this code or message, so the caller's
        // comparison fails and prints `(loaded)`.
        return AppError(AppError::Code::NOT_FOUND, "(loaded)");
    }

    TempTree dir;
    YamlConfigStore store;
};

// ---- the written layout ------------------------------------------------------

struct LayoutCase {
    const char* label;
    VeskConfig config;
    std::string yaml;
};

TEST_F(YamlConfigStoreTest, WritesTheLayoutByteForByte) {
    // A global context has a plain null as its project, while a project named `null` is quoted;
    // without the quotes the two would load alike. In the two-line text the break is written as an
    // empty line, because YAML folds a single break inside quotes into a space. The space in
    // `Résumé dossier` is already a hyphen in the ProjectName.
    const LayoutCase cases[] = {
        {"empty", VeskConfig::empty(), kEmptyYaml},
        {"one project, one global context",
         VeskConfig(1, {project("notes", "/Users/me/notes")}, {context(std::nullopt, "/", "Personal notes and drafts")}),
         "version: 1\n"
         "projects:\n"
         "- name: notes\n"
         "  root: /Users/me/notes\n"
         "  include:\n"
         "  - '**/*'\n"
         "  exclude: []\n"
         "  default-search: true\n"
         "  ignore-files: true\n"
         "context:\n"
         "- project: null\n"
         "  path: /\n"
         "  text: Personal notes and drafts\n"},
        {"globs and flags",
         VeskConfig(1,
                    {project("docs", "/srv/docs", {"docs/**/*.md", "*.txt"}, {"build/**", "[!a]*.tmp", "{x,y}/z"}, false,
                             false),
                     project("Résumé dossier", "/home/me/cv")},
                    {}),
         "version: 1\n"
         "projects:\n"
         "- name: docs\n"
         "  root: /srv/docs\n"
         "  include:\n"
         "  - docs/**/*.md\n"
         "  - '*.txt'\n"
         "  exclude:\n"
         "  - build/**\n"
         "  - '[!a]*.tmp'\n"
         "  - '{x,y}/z'\n"
         "  default-search: false\n"
         "  ignore-files: false\n"
         "- name: Résumé-dossier\n"
         "  root: /home/me/cv\n"
         "  include:\n"
         "  - '**/*'\n"
         "  exclude: []\n"
         "  default-search: true\n"
         "  ignore-files: true\n"
         "context: []\n"},
        {"names and texts that need quoting",
         VeskConfig(1, {project("123", "/a"), project("true", "/b"), project("null", "/c"), project("1e5", "/d")},
                    {context("123", "/docs", "a: b"), context("true", "/", "null"), context(std::nullopt, "/x", "42"),
                     context("null", "/y", "Line one\nLine two")}),
         "version: 1\n"
         "projects:\n"
         "- name: '123'\n"
         "  root: /a\n"
         "  include:\n"
         "  - '**/*'\n"
         "  exclude: []\n"
         "  default-search: true\n"
         "  ignore-files: true\n"
         "- name: 'true'\n"
         "  root: /b\n"
         "  include:\n"
         "  - '**/*'\n"
         "  exclude: []\n"
         "  default-search: true\n"
         "  ignore-files: true\n"
         "- name: 'null'\n"
         "  root: /c\n"
         "  include:\n"
         "  - '**/*'\n"
         "  exclude: []\n"
         "  default-search: true\n"
         "  ignore-files: true\n"
         "- name: '1e5'\n"
         "  root: /d\n"
         "  include:\n"
         "  - '**/*'\n"
         "  exclude: []\n"
         "  default-search: true\n"
         "  ignore-files: true\n"
         "context:\n"
         "- project: '123'\n"
         "  path: /docs\n"
         "  text: 'a: b'\n"
         "- project: 'true'\n"
         "  path: /\n"
         "  text: 'null'\n"
         "- project: null\n"
         "  path: /x\n"
         "  text: '42'\n"
         "- project: 'null'\n"
         "  path: /y\n"
         "  text: 'Line one\n"
         "\n"
         "    Line two'\n"},
    };
    for (const LayoutCase& c : cases) {
        // Every case saves over the file of the one before, so text left from a longer predecessor
        // would also break the comparison.
        store.save(named(), c.config);
        EXPECT_EQ(readFile(named()), c.yaml) << c.label;
        // The reload catches output that matches the expected text but does not carry the same
        // meaning back.
        EXPECT_EQ(store.load(named()), c.config) << c.label;
    }
}

TEST_F(YamlConfigStoreTest, WritesDirectoryLocalRootsRelativeToTheWorkspace) {
    // In memory the roots stay absolute; only the file has the short form. The workspace itself
    // becomes `.` and its descendant `./docs/specs`, a folder that need not exist for this.
    const VeskConfig config(1, {project("ws", workspace()), project("specs", workspace() / "docs" / "specs")}, {});
    store.save(local(), config);
    const std::string yaml = readFile(local());
    EXPECT_NE(yaml.find("- name: ws\n  root: .\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("- name: specs\n  root: ./docs/specs\n"), std::string::npos) << yaml;
    EXPECT_EQ(store.load(local()), config);
}

TEST_F(YamlConfigStoreTest, RefusesToWriteADirectoryLocalRootOutsideTheWorkspace) {
    // Begins with a valid file, so the checks at the end can show that the refusal changed no byte
    // of it and left nothing beside it.
    writeFile(local(), kEmptyYaml);
    try {
        store.save(local(), VeskConfig(1, {project("out", dir / "elsewhere")}, {}));
        FAIL() << "saved a root outside the workspace";
    } catch (const AppException& error) {
        EXPECT_EQ(error.error().code, AppError::Code::INVALID_REQUEST);
        EXPECT_EQ(error.error().message,
                  "Directory-local project root must stay within the workspace: " + (dir / "elsewhere").string());
        EXPECT_EQ(error.error().remediation, "Choose the workspace directory or one of its descendants.");
    }
    EXPECT_EQ(readFile(local()), kEmptyYaml);
    EXPECT_EQ(listNames(local().parent_path()), (std::vector<std::string>{"local.yml"}));
}

// ---- saving ------------------------------------------------------------------

TEST_F(YamlConfigStoreTest, SaveCreatesDirectoriesAndReplacesAtomicallyWithoutLeftovers) {
    // Two missing folder levels make the first save create its directories, while the second has
    // to replace an existing file. A leftover temporary file would show up in the listing.
    const fs::path file = dir / "deep" / "er" / "main.yml";
    store.save(file, VeskConfig::empty());
    store.save(file, VeskConfig(1, {project("a", "/a")}, {}));
    EXPECT_EQ(store.load(file).projects().size(), 1u);
    EXPECT_EQ(listNames(file.parent_path()), (std::vector<std::string>{"main.yml"}));
}

TEST_F(YamlConfigStoreTest, FailedSaveLeavesThePreviousFileIntact) {
    const VeskConfig previous(1, {project("a", "/a")}, {});
    store.save(named(), previous);
    const std::string before = readFile(named());
    // Text that is not UTF-8 cannot be written as YAML: the save fails after
    // its temporary file was created.
    const VeskConfig broken(1, {project("a", "/a")}, {context("a", "/", "bad \xff byte")});
    try {
        store.save(named(), broken);
        FAIL() << "saved text that is not UTF-8";
    } catch (const AppException& error) {
        EXPECT_EQ(error.error().code, AppError::Code::CONFIG_ERROR);
        // Only the start of the message is compared; the reason that follows the space depends on
        // the failure.
        EXPECT_TRUE(error.error().message.starts_with("Could not write Vesk configuration: " + named().string() + " "))
            << error.error().message;
        EXPECT_EQ(error.error().remediation, "Check file permissions and available disk space, then retry.");
    }
    // Compares bytes, which is stricter than loading: a rewritten but equivalent file would not
    // pass.
    EXPECT_EQ(readFile(named()), before);
    EXPECT_EQ(listNames(dir.root()), (std::vector<std::string>{"main.yml"}));
    EXPECT_EQ(store.load(named()), previous);
}

TEST_F(YamlConfigStoreTest, SaveIntoAReadOnlyDirectoryFailsAndKeepsTheFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    store.save(named(), VeskConfig::empty());
    ::chmod(dir.root().c_str(), 0500);
    // The file itself is still writable, but mode 0500 forbids new entries in the folder. The save
    // fails because it needs a temporary file there; writing in place would have succeeded.
    // EXPECT_THROW does not end the test, so the mode is restored in either case.
    EXPECT_THROW(store.save(named(), VeskConfig(1, {project("a", "/a")}, {})), AppException);
    ::chmod(dir.root().c_str(), 0700);
    EXPECT_EQ(readFile(named()), kEmptyYaml);
}

// ---- loading -----------------------------------------------------------------

TEST_F(YamlConfigStoreTest, MissingFileIsTheEmptyConfigurationAndCreatesNothing) {
    // Neither entry point creates the file or its missing parent folder `sub`; only a save does
    // that.
    EXPECT_EQ(store.load(dir / "sub" / "main.yml"), VeskConfig::empty());
    EXPECT_EQ(store.loadOrBackupResetForUpdate(dir / "sub" / "main.yml", {}), VeskConfig::empty());
    EXPECT_TRUE(listNames(dir.root()).empty());
}

TEST_F(YamlConfigStoreTest, LoadsEmptyAndDefaultedFiles) {
    // All of these load as the empty configuration. Keys without a value count as missing, a byte
    // order mark is skipped, and the version is compared by value, so `1.0` and `10e-1` both pass
    // as 1.
    const std::string emptyVariants[] = {
        "", "# only a comment\n", "projects:\n", "projects:\ncontext:\nversion:\n", "version: 1.0\n", "version: 10e-1\n",
        "\xEF\xBB\xBFversion: 1\n", "---\n", "projects: ''\n",
    };
    for (const std::string& yaml : emptyVariants) {
        writeFile(named(), yaml);
        EXPECT_EQ(store.load(named()), VeskConfig::empty()) << yaml;
    }
    // Names and roots are brought into canonical form while loading: `My Notes (2024)` becomes
    // `My-Notes-2024`, and `/x/./y/..` becomes `/x`.
    writeFile(named(), "projects:\n- name: My Notes (2024)\n  root: /x/./y/..\n");
    EXPECT_EQ(store.load(named()), VeskConfig(1, {project("My-Notes-2024", "/x")}, {}));
    writeFile(named(), "projects:\n- name: a\n  root: /a\n  default-search: false\n  ignore-files: false\n  exclude: [b]\n");
    EXPECT_EQ(store.load(named()), VeskConfig(1, {project("a", "/a", {"**/*"}, {"b"}, false, false)}, {}));
}

TEST_F(YamlConfigStoreTest, IgnoresUnknownKeysAndCommentsWhichASaveDrops) {
    // Puts an unknown key at each level: the top, a project entry and a context entry.
    writeFile(named(),
              "# my workspace\n"
              "colour: blue\n"
              "projects:\n"
              "- name: a   # inline comment\n"
              "  root: /a\n"
              "  weight: 3\n"
              "context:\n"
              "- path: /\n"
              "  text: t\n"
              "  extra: [1, 2]\n");
    const VeskConfig config = store.load(named());
    EXPECT_EQ(config, VeskConfig(1, {project("a", "/a")}, {context(std::nullopt, "/", "t")}));
    store.save(named(), config);
    const std::string yaml = readFile(named());
    // None of the saved keys or values contains these strings, so a hit could only be a leftover
    // of the old text.
    for (const char* gone : {"colour", "weight", "extra", "#"}) EXPECT_EQ(yaml.find(gone), std::string::npos) << gone;
}

TEST_F(YamlConfigStoreTest, LaterContextWithTheSameKeyReplacesTheEarlierInPlace) {
    // Project and path together form the key. The third entry's empty project counts as global and
    // its backslash is read as `/`, so it has the same key as the first. Its text takes the first
    // place in the list instead of being appended.
    writeFile(named(),
              "projects:\n- name: p\n  root: /p\n"
              "context:\n"
              "- {path: /, text: one}\n"
              "- {project: p, path: /docs, text: two}\n"
              "- {project: '', path: '\\', text: three}\n"
              "- {project: null, path: /x, text: four}\n");
    EXPECT_EQ(store.load(named()).context(),
              (std::vector<ContextConfig>{context(std::nullopt, "/", "three"), context("p", "/docs", "two"),
                                          context(std::nullopt, "/x", "four")}));
}

TEST_F(YamlConfigStoreTest, NamedWorkspaceRootsAreAbsoluteOrUnderHome) {
    const fs::path home = support::PathSupport::userHomeDirectory();
    // A bare `~` is null in YAML, so it has to be quoted to arrive as text; `~/notes` is a string
    // without quotes.
    writeFile(named(), "projects:\n- {name: h, root: '~'}\n- {name: n, root: ~/notes}\n- {name: a, root: /abs/x}\n");
    const VeskConfig config = store.load(named());
    ASSERT_EQ(config.projects().size(), 3u);
    EXPECT_EQ(config.projects()[0].root(), home);
    EXPECT_EQ(config.projects()[1].root(), home / "notes");
    EXPECT_EQ(config.projects()[2].root(), fs::path("/abs/x"));
    store.save(named(), config);
    // The expanded path is what gets saved; the `~` form is not restored.
    EXPECT_NE(readFile(named()).find("root: " + (home / "notes").string() + "\n"), std::string::npos);
}

TEST_F(YamlConfigStoreTest, DirectoryLocalRootsAreReadRelativeToTheWorkspace) {
    // `.` and `./` both name the workspace itself.
    writeFile(local(), "projects:\n- {name: w, root: .}\n- {name: d, root: ./docs}\n- {name: e, root: './'}\n");
    const VeskConfig config = store.load(local());
    ASSERT_EQ(config.projects().size(), 3u);
    EXPECT_EQ(config.projects()[0].root(), workspace());
    EXPECT_EQ(config.projects()[1].root(), workspace() / "docs");
    EXPECT_EQ(config.projects()[2].root(), workspace());

    // The first root has the right prefix but climbs out: from `docs` up to the workspace, up
    // again to its parent, then into `x`. The others fail on form alone, even `docs`, which would
    // lie inside. A backslash does not count as the separator after the dot. The message quotes
    // the root as the file has it, not as a resolved path.
    const struct {
        std::string root;
        std::string detail;
    } refused[] = {
        {"./docs/../../x", "Directory-local project root must stay within the workspace: ./docs/../../x"},
        {"/x", "Directory-local project root must be `.` or start with `./`: /x"},
        {"C:/x", "Directory-local project root must be `.` or start with `./`: C:/x"},
        {"~", "Directory-local project root must be `.` or start with `./`: ~"},
        {"docs", "Directory-local project root must be `.` or start with `./`: docs"},
        {".\\docs", "Directory-local project root must be `.` or start with `./`: .\\docs"},
    };
    for (const auto& c : refused) {
        // The single quotes make YAML take the root literally; a plain `~` would be null and lead
        // to a different error.
        const AppError error = loadFailure("projects:\n- name: a\n  root: '" + c.root + "'\n", local());
        EXPECT_EQ(error.message, "Invalid Vesk configuration: " + local().string() + " " + c.detail) << c.root;
    }
}

// Values are not converted to fit: `42` is no name, `1` is no flag, and `yes` is text rather than
// a boolean. Names are compared in canonical form, so `my notes` and `my-notes` collide. The
// escaped question marks keep old compilers from reading a trigraph; the YAML contains three plain
// ones.
TEST_F(YamlConfigStoreTest, InvalidFilesFailWithTheKeyAndTheRule) {
    // A valid entry that cases extend with one more key or a second project, so that only the
    // added part can be at fault.
    const std::string entry = "projects:\n- name: a\n  root: /a\n";
    // Versions are judged as numbers: `1e1` is reported as 10 and `0.2e1` as 2, both unsupported,
    // whereas `1.5` is not an integer at all. `1e10` and 2147483648 lie above 2147483647, the
    // largest 32-bit signed value, and are quoted as written. A quoted `'1'` is a string and is
    // refused although it looks right.
    const struct {
        std::string yaml;
        std::string detail;
    } cases[] = {
        {"- a\n- b\n", "configuration root must be a mapping"},
        {"just text\n", "configuration root must be a mapping"},
        {"projects: {}\n", "`projects` must be a list"},
        {"projects:\n- 1\n", "project entry must be a mapping"},
        {"projects:\n-\n", "project entry must be a mapping"},
        {"projects:\n- name: '   '\n  root: /a\n", "`name` is required"},
        {"projects:\n- name: 42\n  root: /a\n", "`name` must be a string"},
        {"projects:\n- name: a\n", "`root` is required"},
        {"projects:\n- name: a\n  root: [x]\n", "`root` must be a string"},
        {"projects:\n- name: a\n  root: notes\n", "Project root in configuration must be absolute or start with `~`: notes"},
        {"projects:\n- name: a\n  root: ./notes\n",
         "Project root in configuration must be absolute or start with `~`: ./notes"},
        {"projects:\n- name: '?\?\?'\n  root: /a\n", "Project name is empty after canonicalization"},
        {entry + "  include: x\n", "`include` must be a list"},
        {entry + "  include: [1]\n", "`include` entries must be strings"},
        {entry + "  include: [null]\n", "`include` entries must be strings"},
        {entry + "  include: []\n", "Project include must not be empty"},
        {entry + "  include: ['[a-']\n", "Invalid project include glob: [a-"},
        {entry + "  exclude: {a: 1}\n", "`exclude` must be a list"},
        {entry + "  exclude: [' ']\n", "Project exclude glob must not be empty"},
        {entry + "  default-search: yes\n", "`default-search` must be a boolean"},
        {entry + "  ignore-files: 1\n", "`ignore-files` must be a boolean"},
        {entry + "- name: my notes\n  root: /b\n- name: my-notes\n  root: /c\n", "Duplicate project: my-notes"},
        {"context: x\n", "`context` must be a list"},
        {"context:\n- x\n", "context entry must be a mapping"},
        {"context:\n- text: t\n", "`path` is required"},
        {"context:\n- path: /\n", "`text` is required"},
        {"context:\n- {path: /, text: 5}\n", "`text` must be a string"},
        {"context:\n- {path: /, text: t, project: 5}\n", "`project` must be a string"},
        {"context:\n- {path: docs, text: t}\n", "Context path must start with '/'"},
        {"context:\n- {path: /docs/, text: t}\n", "Context path must not end with '/'"},
        {"context:\n- {project: other, path: /, text: t}\n", "Context references unknown project: other"},
        {"version: '1'\n", "configuration version must be the integer 1"},
        {"version: true\n", "configuration version must be the integer 1"},
        {"version: [1]\n", "configuration version must be the integer 1"},
        {"version: 2\n", "Unsupported config version: 2"},
        {"version: 1e1\n", "Unsupported config version: 10"},
        {"version: 0.2e1\n", "Unsupported config version: 2"},
        {"version: -1\n", "Unsupported config version: -1"},
        {"version: 1.5\n", "configuration version 1.5 is not an integer"},
        {"version: 1e10\n", "configuration version 1e10 is outside the integer range"},
        {"version: 2147483648\n", "configuration version 2147483648 is outside the integer range"},
        // every entry is read before the version
        {"projects:\n- 1\nversion: 2\n", "project entry must be a mapping"},
    };
    // Code, prefix and remediation are the same for every case; only the detail at the end tells
    // them apart.
    for (const auto& c : cases) {
        const AppError error = loadFailure(c.yaml, named());
        EXPECT_EQ(error.code, AppError::Code::CONFIG_ERROR) << c.yaml;
        EXPECT_EQ(error.message, "Invalid Vesk configuration: " + named().string() + " " + c.detail) << c.yaml;
        EXPECT_EQ(error.remediation, "Fix the YAML file and retry. A write command will back it up and replace it.");
    }
}

TEST_F(YamlConfigStoreTest, ReaderFailuresNameTheFileAndWhereTheyHappen) {
    const struct {
        std::string yaml;
        std::string detail;
    } cases[] = {
        {"version: 1\nprojects:\n- name: a\n  root: /a\n  name: b\n", "duplicate key `name` (line 5, column 3)"},
        {"version: 1\nversion: 1\n", "duplicate key `version` (line 2, column 1)"},
        {"version: 1\n---\nversion: 1\n", "found another document (line 2, column 1)"},
        {"projects: [\n", "(line 2, column 1)"},
        {"text: \xc3\x28\n", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const AppError error = loadFailure(c.yaml, named());
        EXPECT_TRUE(error.message.starts_with("Invalid Vesk configuration: " + named().string() + " ")) << error.message;
        // Looks for the detail anywhere in the message, so the reader's wording around it may
        // vary.
        EXPECT_NE(error.message.find(c.detail), std::string::npos) << error.message;
    }
}

TEST_F(YamlConfigStoreTest, PathsThatAreNotReadableFilesFail) {
    // The path exists but is a directory, so it must not be taken for a missing file, which would
    // load as the empty configuration.
    fs::create_directories(named());
    try {
        store.load(named());
        FAIL() << "loaded a directory";
    } catch (const AppException& error) {
        EXPECT_EQ(error.error().message,
                  "Invalid Vesk configuration: " + named().string() + " configuration is not a readable file");
    }
    // Root can read a file of mode 0, so this part makes sense only for other users.
    if (::geteuid() != 0) {
        writeFile(dir / "locked.yml", kEmptyYaml);
        ::chmod((dir / "locked.yml").c_str(), 0);
        EXPECT_THROW(store.load(dir / "locked.yml"), AppException);
    }
}

TEST_F(YamlConfigStoreTest, PathsAreNormalisedBeforeUseAndInMessages) {
    writeFile(named(), "version: 3\n");
    try {
        // The folder `x` does not exist. Opening the path as written would fail on POSIX systems,
        // and the file would look missing; resolving `..` in the text first leads to the real
        // file.
        store.load(dir / "x" / ".." / "main.yml");
        FAIL();
    } catch (const AppException& error) {
        EXPECT_EQ(error.error().message, "Invalid Vesk configuration: " + named().string() + " Unsupported config version: 3");
    }
}

// A configuration kept in a dotfiles folder and linked into place stays linked.
TEST_F(YamlConfigStoreTest, SavingThroughALinkReplacesTheLinksTarget) {
    fs::create_directories(dir / "dotfiles");
    writeFile(dir / "dotfiles" / "vesk.yml", kEmptyYaml);
    // A relative link target is resolved from the folder of the link, not from the working
    // directory of the process.
    fs::create_symlink("dotfiles/vesk.yml", named());
    const VeskConfig config(1, {project("a", "/a")}, {});

    store.save(named(), config);

    // Renaming a new file onto the link's own path would turn the link into a regular file and
    // leave the target with its old content. The save therefore has to follow the link first.
    EXPECT_TRUE(fs::is_symlink(named()));
    EXPECT_EQ(fs::read_symlink(named()), "dotfiles/vesk.yml");
    EXPECT_EQ(store.load(dir / "dotfiles" / "vesk.yml"), config);
    EXPECT_EQ(listNames(dir / "dotfiles"), std::vector<std::string>{"vesk.yml"}) << "no temporary file left";
}

// ---- backup and reset ----------------------------------------------------------

class YamlConfigStoreBackupTest : public YamlConfigStoreTest {
protected:
    // The function passed in is the store's clock. A time built from sys_days is in UTC, so the
    // names below end their timestamp with `Z` and do not depend on the time zone of the machine.
    YamlConfigStoreBackupTest()
        : fixedStore([] {
              using namespace std::chrono;
              return sys_days(year(2025) / March / 14) + hours(9) + minutes(30) + seconds(5);
          }) {}
    YamlConfigStore fixedStore;
};

TEST_F(YamlConfigStoreBackupTest, InvalidFileIsBackedUpAndReplacedByTheEmptyConfiguration) {
    // An unsupported version, a value of the wrong type and a syntax error all count as invalid
    // content and are handled alike.
    const std::string invalids[] = {"version: 2\n", "projects: {}\n", "[unclosed\n"};
    // The clock stands still, so all three backups ask for the same name. The second and third get
    // `.1` and `.2` instead of overwriting an earlier backup.
    const std::string backups[] = {"main.yml.invalid-20250314T093005Z.bak", "main.yml.invalid-20250314T093005Z.bak.1",
                                   "main.yml.invalid-20250314T093005Z.bak.2"};
    for (std::size_t i = 0; i < 3; ++i) {
        writeFile(named(), invalids[i]);
        std::vector<std::string> notices;
        EXPECT_EQ(fixedStore.loadOrBackupResetForUpdate(named(), [&](const std::string& n) { notices.push_back(n); }),
                  VeskConfig::empty());
        // The user is told, since the reset costs them every configured project.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].starts_with("Warning: Invalid Vesk configuration: " + named().string() + " "))
            << notices[0];
        EXPECT_TRUE(notices[0].ends_with("\nIts content was backed up to " + (dir / backups[i]).string() +
                                         " and replaced by an empty configuration: the projects it listed are no "
                                         "longer configured."))
            << notices[0];
        EXPECT_EQ(readFile(named()), kEmptyYaml);
        // The backup holds the invalid text unchanged, so a user can still recover the projects
        // from it.
        EXPECT_EQ(readFile(dir / backups[i]), invalids[i]);
    }
    // The earlier backups are still there after the later resets. The listing is sorted, and a
    // name sorts before the longer names that begin with it.
    EXPECT_EQ(listNames(dir.root()),
              (std::vector<std::string>{"main.yml", backups[0], backups[1], backups[2]}));
}

TEST_F(YamlConfigStoreBackupTest, ValidMissingAndNonFilePathsAreNotBackedUp) {
    const VeskConfig config(1, {project("a", "/a")}, {});
    store.save(named(), config);
    const std::string before = readFile(named());
    // For a valid file the update entry point acts like a plain load: it returns the configuration
    // and leaves the bytes alone.
    EXPECT_EQ(fixedStore.loadOrBackupResetForUpdate(named(), {}), config);
    EXPECT_EQ(readFile(named()), before);

    // A directory has no content to back up, so the error is thrown even from the entry point that
    // normally resets.
    fs::create_directories(dir / "dir.yml");
    try {
        fixedStore.loadOrBackupResetForUpdate(dir / "dir.yml", {});
        FAIL() << "reset a directory";
    } catch (const AppException& error) {
        EXPECT_EQ(error.error().code, AppError::Code::CONFIG_ERROR);
        EXPECT_NE(error.error().message.find("configuration is not a readable file"), std::string::npos);
    }
    // The listing shows that neither call left a backup behind.
    EXPECT_EQ(listNames(dir.root()), (std::vector<std::string>{"dir.yml", "main.yml"}));
}

// A file that merely cannot be read says nothing about its content: resetting
// it would throw away every project for a permission slip.
TEST_F(YamlConfigStoreBackupTest, AnUnreadableFileIsReportedAndNeverReset) {
    // The content is valid, so only the permissions can make the load fail.
    writeFile(named(), "version: 1\nprojects: []\n");
    ::chmod(named().c_str(), 0600);
    ::chmod(dir.root().c_str(), 0777);  // the unprivileged reader could write a backup here
    bool noticed = false;
    // Value and exception are both turned into one string, which lets the comparisons wait until
    // the mode of the folder has been restored.
    const std::string outcome = testing::runUnprivileged([&] {
        try {
            fixedStore.loadOrBackupResetForUpdate(named(), [&](const std::string&) { noticed = true; });
            return std::string("loaded");
        } catch (const AppException& error) {
            return std::string(AppError::codeName(error.error().code)) + ": " + error.error().message + " / " +
                   error.error().remediation.value_or("");
        }
    });
    ::chmod(dir.root().c_str(), 0700);

    // The message says `Could not read`, not `Invalid`, and its remediation speaks of permissions
    // instead of announcing a backup. The wording tells the user which of the two cases applies.
    EXPECT_TRUE(outcome.starts_with("CONFIG_ERROR: Could not read Vesk configuration: " + named().string() + " "))
        << outcome;
    EXPECT_TRUE(outcome.ends_with(" / Check that the file and its folder are readable, then retry.")) << outcome;
    EXPECT_FALSE(noticed);
    EXPECT_EQ(readFile(named()), "version: 1\nprojects: []\n");
    EXPECT_EQ(listNames(dir.root()), (std::vector<std::string>{"main.yml"}));
}

TEST_F(YamlConfigStoreBackupTest, FailedBackupKeepsTheInvalidFileAndRaisesTheLoadError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    writeFile(named(), "version: 2\n");
    ::chmod(dir.root().c_str(), 0500);
    try {
        fixedStore.loadOrBackupResetForUpdate(named(), {});
        // ADD_FAILURE lets the test go on; FAIL would return here and skip the chmod that makes
        // the folder writable again.
        ADD_FAILURE() << "reset without a backup";
    } catch (const AppException& error) {
        // The error raised is the one from loading, not the one from the backup attempt, so the
        // user learns what is wrong in the file.
        EXPECT_EQ(error.error().message,
                  "Invalid Vesk configuration: " + named().string() + " Unsupported config version: 2");
    }
    ::chmod(dir.root().c_str(), 0700);
    // The reset depends on a finished backup. If none can be written, the invalid file stays,
    // because it is the only copy of the user's settings.
    EXPECT_EQ(readFile(named()), "version: 2\n");
    EXPECT_EQ(listNames(dir.root()), (std::vector<std::string>{"main.yml"}));
}

}  // namespace
}  // namespace vesk::infra
