/*
 * Builds small file trees on disk, walks them with the scanner, and compares the files read, the
 * files called unchanged and the callbacks fired along the way. Most tests go through two helpers,
 * one that makes a project configuration and one that runs a scan while recording warnings and
 * progress counts in arrival order. Stored times and sizes are passed in as an index, which
 * decides whether a file is read again. Several tests repeat the same walk with one thread and
 * with more, and expect the same outcome. Others call the scanner directly to reach its callback
 * forms, or change files, limits or permissions around the walk.
 */
#include "vesk/app/system/nio_project_scanner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/unprivileged.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using domain::FileType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds what one scan returned together with what it reported on the way. Warnings are stored
// twice: alone for tests that check their text, and inside the event list for tests that check
// where they fall between the counts.
struct Walked {
    NioProjectScanner::ScanResult result;
    std::vector<std::string> warnings;
    std::vector<std::string> events;  // warnings and progress counts, interleaved as emitted

    std::vector<std::string> readPaths() const {
        std::vector<std::string> paths;
        for (const auto& file : result.readFiles) paths.push_back(file.documentPath);
        return paths;
    }
    // Searches by document path and returns a reference into the result, so the walked value must
    // outlive it. A path that was not read throws, which ends the test with the path in the
    // message instead of comparing against an empty file.
    const NioProjectScanner::ReadFile& read(const std::string& path) const {
        for (const auto& file : result.readFiles) {
            if (file.documentPath == path) return file;
        }
        throw std::runtime_error("not read: " + path);
    }
};

// The defaults take in the whole tree: one include that matches at any depth, no excludes, and
// ignore files obeyed. Tests override just the part they are about.
domain::ProjectConfig project(const fs::path& root, std::vector<std::string> include = {"**/*"},
                              std::vector<std::string> exclude = {}, bool ignoreFiles = true) {
    return domain::ProjectConfig(domain::ProjectName("notes"), root, include, exclude, true, ignoreFiles);
}

// The callbacks append to plain vectors without a lock, so this relies on the scanner calling them
// one at a time even when it uses several threads. They refer to the local value, which is
// complete once the scan has returned.
Walked walk(const domain::ProjectConfig& config, const NioProjectScanner::IndexedFiles& indexed = {},
            int threads = 1) {
    Walked walked;
    const NioProjectScanner scanner(threads);
    walked.result = scanner.scan(
        config, indexed,
        [&](const std::string& warning) {
            walked.warnings.push_back(warning);
            walked.events.push_back("warning " + warning);
        },
        [&](std::int64_t count) { walked.events.push_back("progress " + std::to_string(count)); });
    return walked;
}

class NioProjectScannerTest : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture object for each test, so a test starts with its own tree
    // and sees no files from another.
    testing::TempTree tree;
};

TEST_F(NioProjectScannerTest, AppliesGitignoreFilesFolderByFolder) {
    tree.write(".gitignore", "*.tmp\nbuild/\n");
    // The nearer file overrides the root rules: sub/a.tmp comes back, while sub/b.tmp still falls
    // to "*.tmp". "logs/" has no leading slash and so applies at any depth below sub, but not to
    // logs/root.txt. "/only-here.txt" is tied to sub itself, so sub/deep/only-here.txt stays.
    tree.write("sub/.gitignore", "!a.tmp\nlogs/\n/only-here.txt\n");
    // This rule has no effect while ignore files are obeyed. The root rules drop the folder build,
    // and a file cannot be brought back from inside a folder that is itself ignored.
    tree.write("build/.gitignore", "!keep.md\n");
    tree.write("linked/rules", "*.md\n");
    tree.link("rules", "linked/.gitignore");  // a link to a regular file is an ignore file
    tree.write("folder/.gitignore/x.md", "a folder of that name holds no rules");
    for (const char* file : {"a.md", "b.tmp", "sub/a.tmp", "sub/b.tmp", "build/keep.md", "logs/root.txt",
                             "sub/logs/x.txt", "sub/deep/logs/y.txt", "sub/only-here.txt", "sub/deep/only-here.txt"}) {
        tree.write(file, "text");
    }

    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // The ignore files are listed too, because no rule here excludes them: obeying such a file
        // does not stop it from being a document.
        EXPECT_THAT(walk(project(tree.root()), {}, threads).readPaths(),
                    ElementsAre(".gitignore", "a.md", "folder/.gitignore/x.md", "linked/.gitignore", "linked/rules",
                                "logs/root.txt", "sub/.gitignore", "sub/a.tmp", "sub/deep/only-here.txt"));
        // Without ignore files nothing is read from them and they are ordinary files.
        EXPECT_THAT(walk(project(tree.root(), {"**/*"}, {}, false), {}, threads).readPaths(),
                    ElementsAre(".gitignore", "a.md", "b.tmp", "build/.gitignore", "build/keep.md",
                                "folder/.gitignore/x.md", "linked/.gitignore", "linked/rules", "logs/root.txt",
                                "sub/.gitignore", "sub/a.tmp", "sub/b.tmp", "sub/deep/logs/y.txt",
                                "sub/deep/only-here.txt", "sub/logs/x.txt", "sub/only-here.txt"));
    }
}

TEST_F(NioProjectScannerTest, NeverEntersAlwaysSkippedFoldersButReadsFilesOfThoseNames) {
    for (const char* file : {".git/config", ".hg/x", ".svn/x", ".obsidian/x", "node_modules/x", ".vesk/local.yml",
                             "a/node_modules/deep/x", "a/.git/x", "a/keep.txt"}) {
        tree.write(file, "text");
    }
    // The skip depends on the entry being a folder, not on its name alone. Both of these are
    // regular files with names that would be skipped as folders, and both must be read.
    tree.write("b/node_modules", "a file, not a folder");
    tree.write("b/.git", "gitdir: elsewhere");

    EXPECT_THAT(walk(project(tree.root())).readPaths(), ElementsAre("a/keep.txt", "b/.git", "b/node_modules"));
}

TEST_F(NioProjectScannerTest, FiltersFilesByIncludeAndExcludeGlobs) {
    for (const char* file : {"a.md", "x/y/z.md", "notes/n.txt", "notes/deeper/n.txt", "notes/secret.md",
                             "x/draft1.md", "draft.md", "root.txt", "x/nested.txt"}) {
        tree.write(file, "text");
    }
    const Walked walked =
        walk(project(tree.root(), {"**/*.md", "notes/*", "*.txt", "nothing/*.zzz", "void/**"},
                     {"**/draft*", "notes/secret.md"}));

    EXPECT_THAT(walked.readPaths(), ElementsAre("a.md", "notes/n.txt", "root.txt", "x/y/z.md"));
    // Unmatched includes are reported one warning per pattern, in the order the patterns were
    // given.
    EXPECT_THAT(walked.warnings,
                ElementsAre("Include glob \"nothing/*.zzz\" matched no files. Use one --include per pattern.",
                            "Include glob \"void/**\" matched no files. Use one --include per pattern."));
}

TEST_F(NioProjectScannerTest, FollowsLinksToFilesOnlyAndWarnsAboutBrokenOnes) {
    // A second tree stands beside the project root, so links can point out of it. Its text file
    // must be reached through a link, its folder must not.
    testing::TempTree outside;
    outside.write("elsewhere.txt", "outside the root");
    outside.write("folder/inner.txt", "never walked");
    tree.write("real.txt", "0123456789");
    tree.setModified("real.txt", 1700000000, 123456789);
    tree.write("sub/file.txt", "in sub");
    tree.link("real.txt", "alias.txt");
    tree.link(outside / "elsewhere.txt", "outside.txt");
    tree.link(outside / "folder", "outside-folder");
    tree.link("..", "sub/up");  // a cycle if it were entered
    tree.link("sub", "sub-alias");
    // Two ways for a link to lead nowhere: the target does not exist, or the link names itself and
    // can never be resolved. Both are expected to cost one warning and leave the walk running.
    tree.link("missing.txt", "dangling.txt");
    tree.link("loop", "loop");

    // Helper threads read the attributes of the entries ahead of the walk.
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const Walked walked = walk(project(tree.root()), {}, threads);

        EXPECT_THAT(walked.readPaths(), ElementsAre("alias.txt", "outside.txt", "real.txt", "sub/file.txt"));
        const auto& alias = walked.read("alias.txt");
        // Size and time are those of the target, not of the link: ten bytes of digits, and
        // 1700000000 seconds plus 123456789 nanoseconds joined into one nanosecond count.
        EXPECT_EQ(alias.sizeBytes, 10);
        EXPECT_EQ(alias.modifiedTimeNs, 1700000000123456789);
        EXPECT_EQ(alias.decodedText, "0123456789");
        EXPECT_EQ(walked.read("outside.txt").decodedText, "outside the root");
        ASSERT_EQ(walked.warnings.size(), 2u);
        // Just the start of the message is compared, since the reason after the colon need not be
        // the same for a missing target and for a loop.
        EXPECT_THAT(walked.warnings[0], StartsWith("Skipped dangling.txt: could not read file metadata: "));
        EXPECT_THAT(walked.warnings[1], StartsWith("Skipped loop: could not read file metadata: "));
    }
}

TEST_F(NioProjectScannerTest, ReadsOnlyFilesWhoseSizeOrTimeChanged) {
    tree.write("same.txt", "stored");
    tree.write("touched.txt", "stored");
    tree.write("resized.txt", "stored");
    tree.write("new.txt", "new");
    tree.setModified("same.txt", 1600000000, 5);
    tree.setModified("touched.txt", 1600000000, 5);
    tree.setModified("resized.txt", 1600000000, 5);
    const std::int64_t stored = 1600000000000000005;
    // The size 6 is the length of "stored". The entry for gone.txt has no file behind it and must
    // appear neither as read nor as unchanged.
    const NioProjectScanner::IndexedFiles indexed = {
        {"same.txt", {stored, 6}},
        {"touched.txt", {stored, 6}},
        {"resized.txt", {stored, 6}},
        {"gone.txt", {stored, 6}},
    };
    // Same size and time but other bytes: only a read would notice, and none happens.
    tree.write("same.txt", "change");
    // Writing moves the modification time, so the time has to be set after the write. In the other
    // order same.txt would look changed and be read.
    tree.setModified("same.txt", 1600000000, 5);
    // One nanosecond is the whole difference here, so a comparison that rounded to seconds or
    // microseconds would miss it.
    tree.setModified("touched.txt", 1600000000, 6);
    tree.write("resized.txt", "stored, longer");
    // Putting the old time back leaves the size, now 14 instead of 6, as the one sign of the
    // change.
    tree.setModified("resized.txt", 1600000000, 5);

    const Walked walked = walk(project(tree.root()), indexed);

    EXPECT_THAT(walked.readPaths(), ElementsAre("new.txt", "resized.txt", "touched.txt"));
    EXPECT_THAT(walked.result.unchangedDocumentPaths, ElementsAre("same.txt"));
    // Unchanged files are counted as well: three files read and one unchanged give four counts.
    // The exact list also shows that the missing gone.txt causes no warning.
    EXPECT_THAT(walked.events, ElementsAre("progress 1", "progress 2", "progress 3", "progress 4"));
}

// What the scan phase stores of a walk over what was stored before it.
NioProjectScanner::IndexedFiles storedAfter(const NioProjectScanner::IndexedFiles& before,
                                            const NioProjectScanner::ScanResult& result) {
    NioProjectScanner::IndexedFiles stored;
    // An unchanged file keeps the entry it had. It must come from the index given to that walk,
    // because at() throws for a path that is not there.
    for (const std::string& path : result.unchangedDocumentPaths) stored.emplace(path, before.at(path));
    for (const auto& file : result.readFiles) {
        // A failed read is stored with time 0, which will not match the real time of the file, so
        // the next walk tries it again instead of taking it as unchanged. A successful read stores
        // the time and size it came with.
        stored[file.documentPath] = {file.readFailed ? 0 : file.modifiedTimeNs, file.sizeBytes};
    }
    return stored;
}

// Files that change while a walk runs are seen as they were when their folder
// was listed or as they are when read; either way the walk goes on, and the
// next walk over what this one stored settles on the files as they are.
TEST_F(NioProjectScannerTest, ChangesWhileTheWalkRunsAreSettledByTheNextWalk) {
    // One scenario: a change made to the tree in the middle of the first walk, and the sorted
    // paths that must be known once the walks have settled.
    struct Case {
        std::string name;
        std::function<void(const testing::TempTree&)> change;  // after the first file
        std::vector<std::string> settled;
    };
    const std::vector<Case> cases = {
        {"a file deleted, another grown",
         [](const testing::TempTree& tree) {
             fs::remove(tree / "a/c.txt");
             tree.write("a/d.txt", "grown since the folder was listed");
         },
         {"a/b/inner.txt", "a/d.txt", "e.txt"}},
        {"the folder gone after its sub-folder was walked",
         [](const testing::TempTree& tree) { fs::remove_all(tree / "a"); },
         {"e.txt"}},
    };
    for (const Case& test : cases) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(test.name + ", threads " + std::to_string(threads));
            // A new tree is needed for every combination of case and thread count, since the
            // change deletes files the next round depends on.
            testing::TempTree changing;
            changing.write("a/b/inner.txt", "walked first");
            changing.write("a/c.txt", "gone before it is read");
            changing.write("a/d.txt", "short");
            changing.write("e.txt", "after the folder");
            const NioProjectScanner scanner(threads);
            const NioProjectScanner::ScanResult first = scanner.scan(
                project(changing.root()), {}, [](const std::string&) {},
                [&](std::int64_t count) {
                    // The first count arrives while the scan is still running, so the tree changes
                    // under it. By then a/b/inner.txt has been handled, which is why the first
                    // result starts with it even in the case that removes the whole folder a.
                    if (count == 1) test.change(changing);
                });
            ASSERT_EQ(first.readFiles.front().documentPath, "a/b/inner.txt");

            const NioProjectScanner::IndexedFiles stored = storedAfter({}, first);
            const Walked second = walk(project(changing.root()), stored, threads);
            // Whether the second walk reads a file again depends on how much the first one saw
            // before the change, and that can vary with helper threads. Read and unchanged paths
            // are therefore joined and sorted, and the test fixes their union and not the split.
            std::vector<std::string> present = second.readPaths();
            present.insert(present.end(), second.result.unchangedDocumentPaths.begin(),
                           second.result.unchangedDocumentPaths.end());
            std::sort(present.begin(), present.end());
            EXPECT_EQ(present, test.settled);
            if (std::find(present.begin(), present.end(), "a/d.txt") != present.end()) {
                // The text last read is the file as it is now.
                std::optional<std::string> text;
                // Start with the text from the first walk and let the second replace it. If the
                // second walk called the file unchanged, the first text must already be the
                // current one, or the change would have been lost.
                for (const auto& file : first.readFiles) {
                    if (file.documentPath == "a/d.txt") text = file.decodedText;
                }
                for (const auto& file : second.result.readFiles) {
                    if (file.documentPath == "a/d.txt") text = file.decodedText;
                }
                EXPECT_EQ(text, "grown since the folder was listed");
            }
            // Nothing changes between the second and third walk, so what was stored must now match
            // the disk completely: no file is read and all settled paths are unchanged.
            const Walked third = walk(project(changing.root()), storedAfter(stored, second.result), threads);
            EXPECT_THAT(third.readPaths(), ::testing::IsEmpty());
            EXPECT_EQ(third.result.unchangedDocumentPaths, test.settled);
        }
    }
}

// Listing a folder the walk never enters costs time and can reach into trees
// the user keeps out (a build output, a dependency folder): helpers that list
// ahead of the walk must skip the same folders it does.
TEST_F(NioProjectScannerTest, IgnoredAndSkippedFoldersAreNeverOpenedEvenByHelpers) {
    tree.write(".gitignore", "build/\n");
    tree.write("a/sub/.gitignore", "deep-ignored/\n");
    // Forty folders on each side give helper threads plenty to list ahead. A helper that queued
    // folders before checking the rules would then be likely to open a forbidden one.
    for (int i = 0; i < 40; ++i) {
        tree.write("a/f" + std::to_string(i) + "/x.txt", "text");
        tree.write("build/b" + std::to_string(i) + "/y.txt", "text");
        tree.write("a/sub/deep-ignored/d" + std::to_string(i) + "/z.txt", "text");
        tree.write("node_modules/m" + std::to_string(i) + "/x.js", "text");
    }
    tree.write("z/kept.txt", "text");
    // Non-blocking mode makes a read on an empty queue return an error at once, which ends the
    // reading loop further down. A blocking descriptor would hang the test there.
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    std::map<int, std::string> watched;
    for (const char* folder : {"build", "build/b0", "a/sub/deep-ignored", "a/sub/deep-ignored/d7", "node_modules",
                               "node_modules/m3", "z"}) {
        // The watches are set after the tree is written, so creating the files leaves no events. A
        // watched folder reports opens of itself and of its direct entries, so the watch on build
        // also notices build/b1, which has no watch of its own.
        const int watch = ::inotify_add_watch(watcher, (tree / folder).c_str(), IN_OPEN);
        ASSERT_GE(watch, 0) << folder;
        watched[watch] = folder;
    }
    // Drains the queue and returns the names of the watched folders that had an open event.
    // Because events are consumed, the second round of the loop sees just its own. The set folds
    // repeated opens into one name.
    const auto opened = [&] {
        std::set<std::string> folders;
        // Events are read in place through a cast pointer, so the buffer needs the alignment of
        // the event structure.
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(watcher, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                folders.insert(watched[event->wd]);
                // Records vary in length: a fixed header followed by len bytes of name. Stepping
                // by the header size alone would land inside the name of the previous event.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return folders;
    };

    for (const int threads : {1, 6}) {
        SCOPED_TRACE(threads);
        const Walked walked = walk(project(tree.root()), {}, threads);
        // Forty files named x.txt below a, the two ignore files at the root and in a/sub, and
        // z/kept.txt make 43.
        EXPECT_EQ(walked.readPaths().size(), 43u);
        EXPECT_THAT(opened(), ElementsAre("z"));  // the one watched folder the walk enters
    }
    ::close(watcher);
}

TEST_F(NioProjectScannerTest, HelperThreadsChangeNeitherResultsNorTheOrderOfEvents) {
    for (int i = 0; i < 300; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        // The order of these branches decides the overlaps: 50 is a multiple of both 25 and 10 and
        // becomes a dangling link, 130 is a multiple of 10 and 13 and becomes a .bin file.
        if (i % 25 == 0) {
            tree.link("nowhere-" + std::to_string(i), name + ".lnk");
        } else if (i % 10 == 0) {
            tree.write(name + ".bin", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(i * 50, 'x'));
        } else if (i % 13 == 0) {
            tree.write(name + ".txt", std::string(9000, 'a') + "\xff");  // fails after the head: a warning
        } else {
            tree.write(name + ".txt", "text " + std::to_string(i));
        }
    }
    NioProjectScanner::IndexedFiles indexed;
    for (int i = 0; i < 300; i += 3) {
        const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        // Links and .bin files have no .txt of that number, so the check drops them. Of the 100
        // multiples of three, 12 fall away and 88 files get an entry with their real time and
        // size.
        if (fs::exists(tree / path)) indexed[path] = {tree.modifiedNanos(path), static_cast<std::int64_t>(fs::file_size(tree / path))};
    }

    const Walked single = walk(project(tree.root()), indexed, 1);
    const Walked parallel = walk(project(tree.root()), indexed, 6);

    // These two bounds keep the comparison below from passing on a walk with little in it. 88
    // files are unchanged. The warnings come from 12 dangling links and from the 14 broken text
    // files that have no index entry.
    EXPECT_GT(single.result.unchangedDocumentPaths.size(), 50u);
    EXPECT_GT(single.warnings.size(), 20u);
    EXPECT_EQ(parallel.result, single.result);
    EXPECT_EQ(parallel.events, single.events);
}

TEST_F(NioProjectScannerTest, WarnsAboutIncludesThatNoReadOrUnchangedFileMatched) {
    tree.write("a.md", "text");
    tree.write("kept/old.txt", "stored");
    tree.write("drafts/x.md", "excluded");
    // The entry carries the real time and the six bytes of "stored", so this file is matched by
    // the globs without being read.
    const NioProjectScanner::IndexedFiles indexed = {
        {"kept/old.txt", {tree.modifiedNanos("kept/old.txt"), 6}}};

    // "*.md" only matches a file an earlier include already took, "kept/*" only
    // an unchanged file, "drafts/*" only an excluded one.
    const Walked walked = walk(project(tree.root(), {"**/*.md", "*.md", "kept/*", "drafts/*", "none"}, {"drafts/**"}),
                               indexed);

    EXPECT_THAT(walked.readPaths(), ElementsAre("a.md"));
    EXPECT_THAT(walked.result.unchangedDocumentPaths, ElementsAre("kept/old.txt"));
    EXPECT_THAT(walked.warnings,
                ElementsAre("Include glob \"drafts/*\" matched no files. Use one --include per pattern.",
                            "Include glob \"none\" matched no files. Use one --include per pattern."));
}

TEST_F(NioProjectScannerTest, TheSinkFormHandsOverFilesInWalkOrderWithTheSameEvents) {
    for (const char* file : {"a/b.txt", "a.txt", "a b.txt", "a/c/d.md", "a-z.md", "z.md", "same.txt", "a/same.txt"}) {
        tree.write(file, std::string("text of ") + file);
    }
    tree.write("a/broken.txt", std::string(9000, 'a') + "\xff");  // a warning from the reader
    tree.link("nowhere", "a/dangling");                            // a warning from the walk
    // The sizes follow from the text written above: "text of " is 8 bytes, plus 8 for same.txt or
    // 10 for a/same.txt. A wrong size would make the file count as changed and be handed over.
    const NioProjectScanner::IndexedFiles indexed = {
        {"same.txt", {tree.modifiedNanos("same.txt"), 16}},
        {"a/same.txt", {tree.modifiedNanos("a/same.txt"), 18}},
    };
    const auto config = project(tree.root(), {"**/*", "*.none"});

    for (const int threads : {1, 6}) {
        SCOPED_TRACE(threads);
        const Walked collected = walk(config, indexed, threads);
        std::vector<NioProjectScanner::ReadFile> handed;
        std::vector<std::string> events;
        const std::vector<std::string> unchanged = NioProjectScanner(threads).scan(
            config, indexed, [&](const std::string& warning) { events.push_back("warning " + warning); },
            [&](std::int64_t count) { events.push_back("progress " + std::to_string(count)); },
            [&](NioProjectScanner::ReadFile&& file) {
                // The path has to be recorded before the next line moves the file away.
                events.push_back("file " + file.documentPath);
                handed.push_back(std::move(file));
            });

        std::vector<std::string> handedPaths;
        for (const auto& file : handed) handedPaths.push_back(file.documentPath);
        EXPECT_THAT(handedPaths,
                    ElementsAre("a/b.txt", "a/broken.txt", "a/c/d.md", "a b.txt", "a-z.md", "a.txt", "z.md"));
        // The two forms order files differently. The walk sorts names within a folder, so the
        // folder a comes before "a b.txt". The collected result sorts whole paths, where a space,
        // "-" and "." all come before "/", so "a b.txt", a-z.md and a.txt move ahead of a/b.txt.
        EXPECT_THAT(collected.readPaths(),
                    ElementsAre("a b.txt", "a-z.md", "a.txt", "a/b.txt", "a/broken.txt", "a/c/d.md", "z.md"));
        for (const auto& file : handed) EXPECT_EQ(file, collected.read(file.documentPath));
        EXPECT_EQ(unchanged, collected.result.unchangedDocumentPaths);
        EXPECT_THAT(unchanged, ElementsAre("a/same.txt", "same.txt"));
        // Each file arrives after its reading's warnings and before its count.
        EXPECT_THAT(events, ::testing::Contains("file a/broken.txt"));
        const auto broken = std::find(events.begin(), events.end(), "file a/broken.txt");
        EXPECT_THAT(*(broken - 1), StartsWith("warning "));
        EXPECT_EQ(*(broken + 1), "progress 2");
        // With the file events taken out, warnings and counts must be the same sequence the
        // collecting form produced. The unmatched include is reported last, after all files.
        std::erase_if(events, [](const std::string& event) { return event.rfind("file ", 0) == 0; });
        EXPECT_EQ(events, collected.events);
        EXPECT_EQ(events.back(), "warning Include glob \"*.none\" matched no files. Use one --include per pattern.");
    }
}

// Far more files than the readers hold at once, handed over in groups, with
// warnings and unchanged files between them: every thread count must give
// the single-threaded sequence of events exactly.
TEST_F(NioProjectScannerTest, ManyFilesOnManyReadersArriveInTheSingleThreadedOrder) {
    NioProjectScanner::IndexedFiles indexed;
    for (int folder = 0; folder < 6; ++folder) {
        for (int i = 0; i < 70; ++i) {
            const std::string path = "f" + std::to_string(folder) + "/n" + std::to_string(i) + ".md";
            // Remainder 5 holds for 5, 28 and 51, which gives 18 broken files over six folders.
            // None of these numbers is among the indexed ones below, so all 18 are read and warn.
            if (i % 23 == 5) {
                tree.write(path, std::string(9000, 'b') + "\xfe");  // a warning from the reader
            } else {
                // The length grows with the number, so file sizes differ and a text attached to
                // the wrong path would show up in the description.
                tree.write(path, "# Note " + std::to_string(i) + "\n" + std::string(std::size_t{50} * i, 'x'));
            }
            // Holds for 3, 20, 37 and 54, four files in each of six folders: the 24 unchanged
            // files expected further down.
            if (i % 17 == 3) {
                const auto size = static_cast<std::int64_t>(fs::file_size(tree / path));
                indexed.emplace(path, NioProjectScanner::SourceMetadata{tree.modifiedNanos(path), size});
            }
        }
    }
    const auto config = project(tree.root());

    // Uses nothing but its argument, so it can run on several readers at once in the prepared
    // form. A file without decoded text is described with length 0.
    const auto describe = [](const NioProjectScanner::ReadFile& file) {
        return "file " + file.documentPath + " " + std::to_string(file.decodedText.value_or("").size());
    };
    // The plain sink form, or the prepared form doing its describing on the readers.
    const auto sinkWalk = [&](int threads, bool prepared) {
        std::vector<std::string> events;
        const NioProjectScanner scanner(threads);
        const NioProjectScanner::WarningSink warnings = [&](const std::string& warning) {
            events.push_back("warning " + warning);
        };
        const NioProjectScanner::ProgressSink progress = [&](std::int64_t count) {
            events.push_back("progress " + std::to_string(count));
        };
        // In the prepared form the first callback turns a file into a string and the second
        // receives that string. Only the second touches the shared event list, which has no lock.
        const std::vector<std::string> unchanged =
            prepared ? scanner.scan<std::string>(
                           config, indexed, warnings, progress,
                           [&](NioProjectScanner::ReadFile&& file) { return describe(file); },
                           [&](std::string&& event) { events.push_back(std::move(event)); })
                     : scanner.scan(config, indexed, warnings, progress,
                                    [&](NioProjectScanner::ReadFile&& file) { events.push_back(describe(file)); });
        // Appending the number of unchanged files makes it part of the sequence being compared.
        events.push_back(std::to_string(unchanged.size()) + " unchanged");
        return events;
    };
    const std::vector<std::string> expected = sinkWalk(1, false);
    EXPECT_EQ(expected.back(), "24 unchanged");
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        // The plain form with one thread is the reference itself, so it is not run again. The
        // prepared form is compared at one thread too.
        if (threads > 1) {
            EXPECT_EQ(sinkWalk(threads, false), expected);
        }
        EXPECT_EQ(sinkWalk(threads, true), expected);
    }
}

// Work prepared on a reader fails on the caller's thread where its file would
// have been handed over: after that file's warnings, before its count.
TEST_F(NioProjectScannerTest, APreparationFailureIsRaisedInWalkOrderAfterTheFilesWarnings) {
    for (const char* file : {"a.txt", "b/c.txt", "d.txt", "e.txt"}) tree.write(file, "text");
    // The walk reaches this file third: a.txt, then the folder b, then bad.txt, whose name sorts
    // after the plain "b". The invalid last byte makes reading it warn before its preparation
    // throws.
    tree.write("bad.txt", std::string(9000, 'a') + "\xff");
    for (const int threads : {1, 6}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> events;
        EXPECT_THROW(NioProjectScanner(threads).scan<std::string>(
                         project(tree.root()), {},
                         [&](const std::string& warning) { events.push_back("warning " + warning); },
                         [&](std::int64_t count) { events.push_back("progress " + std::to_string(count)); },
                         [](NioProjectScanner::ReadFile&& file) {
                             if (file.documentPath == "bad.txt") throw std::runtime_error("cannot prepare");
                             return file.documentPath;
                         },
                         [&](std::string&& path) { events.push_back("file " + path); }),
                     std::runtime_error);
        // Two files with their counts and the one warning. There is no third count, and nothing is
        // reported for d.txt or e.txt, even if a helper had already prepared them.
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
                  (std::vector<std::string>{"file a.txt", "progress 1", "file b/c.txt", "progress 2"}));
        EXPECT_THAT(events.back(), StartsWith("warning Could not inspect bad.txt"));
    }
}

TEST_F(NioProjectScannerTest, OrdersByUtf16CodeUnits) {
    tree.write("\xEF\xBC\xA1.txt", "fullwidth A, U+FF21");
    tree.write("\xF0\x9F\x98\x80.txt", "emoji, a surrogate pair in UTF-16");
    tree.write("z.txt", "z");
    tree.write("sub/\xEF\xBC\xA1", "x");
    tree.write("sub/\xF0\x9F\x98\x80", "y");

    // The emoji is stored in UTF-16 as D83D DE00, and D83D is below FF21, so it comes first.
    // Comparing UTF-8 bytes would reverse the two, since EF is below F0. The same order must hold
    // inside a folder and at the root.
    EXPECT_THAT(walk(project(tree.root())).readPaths(),
                ElementsAre("sub/\xF0\x9F\x98\x80", "sub/\xEF\xBC\xA1", "z.txt", "\xF0\x9F\x98\x80.txt",
                            "\xEF\xBC\xA1.txt"));
}

// Two names that differ only in bytes that are not UTF-8 used to meet in one
// U+FFFD spelling, and one of the files was lost.
TEST_F(NioProjectScannerTest, NamesThatAreNotUtf8AreSkippedNamedAndCountedNeverMerged) {
    tree.write("n\xE9.txt", "latin-1 e acute");
    tree.write("n\xE8.txt", "latin-1 e grave");
    tree.write("ok.txt", "fine");
    // The folder is reported once and not entered, so the file inside gets no warning of its own
    // and is missing from the final count.
    tree.write("dir\xFF/inside.txt", "below a folder that cannot be named");
    // The exclude applies before the name is judged: this file is dropped without a warning and is
    // not counted either.
    tree.write("skip\xFF.tmp", "excluded anyway");

    const Walked walked = walk(project(tree.root(), {"**/*"}, {"*.tmp"}));

    EXPECT_THAT(walked.readPaths(), ElementsAre("ok.txt"));
    // Bytes that cannot be shown are spelled as hex, which keeps the two names apart in the
    // messages. The closing line counts two files; the folder is not one of them.
    EXPECT_THAT(walked.warnings,
                ElementsAre("Skipped folder dir\\xff: its name cannot be stored exactly as a document path.",
                            "Skipped n\\xe8.txt: its name cannot be stored exactly as a document path.",
                            "Skipped n\\xe9.txt: its name cannot be stored exactly as a document path.",
                            "2 file(s) skipped: their names cannot be stored exactly as document paths."));
}

TEST_F(NioProjectScannerTest, BackslashesInNamesAreSeparatorsAndNeverTakeAnotherFilesPath) {
    tree.write("a\\b.txt", "backslash name in the root");
    tree.write("c\\d\\e.md", "two backslashes");
    tree.write("x/y.txt", "a real folder");
    tree.write("x\\y.txt", "spells the path of x/y.txt");
    tree.write("p\\q/r.txt", "below a folder whose name holds one");
    // This name and the file above both lead to p/q/r.txt. The one inside the folder keeps the
    // path, just as the real x/y.txt does against its rival, and the texts checked below show
    // which file was taken.
    tree.write("p\\q\\r.txt", "spells the same path as the one above");
    // Read as a separator, the backslash would give ../up.txt, and the doubled one below would
    // give w//v.txt. Neither is accepted as a document path, so both files are skipped even though
    // nothing else claims those paths.
    tree.write("..\\up.txt", "would climb out of the project");
    tree.write("w\\\\v.txt", "would make an empty segment");

    const Walked walked = walk(project(tree.root()));

    EXPECT_THAT(walked.readPaths(), ElementsAre("a/b.txt", "c/d/e.md", "p/q/r.txt", "x/y.txt"));
    EXPECT_EQ(walked.read("x/y.txt").decodedText, "a real folder");
    EXPECT_EQ(walked.read("p/q/r.txt").decodedText, "below a folder whose name holds one");
    // Backslashes are doubled in the messages, so a name holding two of them is printed with four.
    // The final count covers both reasons for skipping.
    EXPECT_THAT(walked.warnings,
                ElementsAre("Skipped ..\\\\up.txt: its name cannot be stored exactly as a document path.",
                            "Skipped p\\\\q\\\\r.txt: its document path p/q/r.txt belongs to another file.",
                            "Skipped w\\\\\\\\v.txt: its name cannot be stored exactly as a document path.",
                            "Skipped x\\\\y.txt: its document path x/y.txt belongs to another file.",
                            "4 file(s) skipped: their names cannot be stored exactly as document paths."));
}

// The walk used to keep one folder open per level, so a deep tree ran out of
// descriptors and failed the whole project.
TEST_F(NioProjectScannerTest, ATreeDeeperThanTheDescriptorLimitIsWalked) {
    std::string deep;
    for (int level = 0; level < 300; ++level) deep += "d/";
    tree.write(deep + "bottom.txt", "found");
    tree.write("d/top.txt", "near the root");

    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    struct rlimit lowered = previous;
    // Only the soft limit goes down. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges. 64 descriptors are far fewer than the 300 levels of the
    // tree.
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<std::string> paths;
    std::string failure;
    // An exception is kept as text instead of leaving the test here, because the old limit must be
    // restored first. Otherwise the tests that follow in this process would run with 64
    // descriptors.
    try {
        paths = walk(project(tree.root())).readPaths();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &previous);

    EXPECT_EQ(failure, "");
    EXPECT_THAT(paths, ElementsAre(deep + "bottom.txt", "d/top.txt"));
}

TEST_F(NioProjectScannerTest, RefusesARootThatIsNoReadableFolder) {
    tree.write("file.txt", "not a folder");
    for (const fs::path& root : {tree / "missing", tree / "file.txt"}) {
        try {
            // Must throw. A missing path and a regular file are refused with the same code and
            // message, and the message repeats the root as it was given.
            walk(project(root));
            ADD_FAILURE() << "walked " << root;
        } catch (const AppException& failure) {
            EXPECT_EQ(failure.error().code, AppError::Code::INVALID_REQUEST);
            EXPECT_EQ(failure.error().message, "Project root is not a readable directory: " + root.string());
            EXPECT_EQ(failure.error().remediation, "Choose an existing readable directory.");
        }
    }
}

TEST_F(NioProjectScannerTest, PermissionProblemsFailTheWalkOrBecomeWarnings) {
    tree.write("open/readable.txt", "fine");
    tree.write("open/locked.txt", "secret");
    fs::permissions(tree / "open/locked.txt", fs::perms::none);
    // Mode bits do not stop a process running as root, so the walk has to run without privileges
    // for the lock to count. The lambda packs paths, types and warnings into one string, which is
    // compared outside.
    const std::string perFile = testing::runUnprivileged([&] {
        const Walked walked = walk(project(tree.root()));
        std::string text;
        for (const auto& file : walked.result.readFiles) {
            text += file.documentPath + "=" + std::string(domain::name(file.fileType)) + ";";
        }
        for (const auto& warning : walked.warnings) text += warning + ";";
        return text;
    });
    // One unreadable file does not stop the walk: it is still listed, with type OTHER, and adds a
    // warning.
    EXPECT_EQ(perFile, "open/locked.txt=OTHER;open/readable.txt=TEXT;Could not inspect open/locked.txt: file is not readable.;");

    tree.write("closed/inside.txt", "hidden");
    // A folder that cannot be listed is treated more severely than a file. Its contents would be
    // unknown, so the whole walk fails instead of returning a partial result.
    fs::permissions(tree / "closed", fs::perms::none);
    const std::string whole = testing::runUnprivileged([&] {
        try {
            walk(project(tree.root()));
            return std::string("walked");
        } catch (const AppException& failure) {
            return std::string(AppError::codeName(failure.error().code)) + "|" + failure.error().message + "|" +
                   failure.error().remediation.value_or("");
        }
    });
    // The message must start with the root and name the closed folder somewhere after it; the rest
    // of its wording is left open.
    EXPECT_THAT(whole, StartsWith("OPERATION_FAILED|Could not scan project root: " + tree.root().string() + " "));
    EXPECT_THAT(whole, HasSubstr("closed"));
    EXPECT_THAT(whole, HasSubstr("|Check filesystem permissions, then run `vesk sync` again."));
}

}  // namespace
}  // namespace vesk::app
