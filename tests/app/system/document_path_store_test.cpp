/*
 * Checks that paths stored as a folder reference plus a name behave like the full strings they
 * came from. Paths go in through add(), and the returned references are then spelled out, compared
 * in byte order and in UTF-16 order, or used to look up folders. Plain string comparison and the
 * scanner's own path order serve as the expected answers.
 */
#include "vesk/app/system/document_path_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/app/system/nio_project_scanner.hpp"

namespace vesk::app {
namespace {

// Comparison results are only defined by their sign, so both sides are reduced to -1, 0 or 1
// before they are matched.
int sign(int value) { return (value > 0) - (value < 0); }

// Every pair of a set of paths chosen where the pieces (folder, "/", name)
// meet: whole-path comparisons must answer as the spelled-out texts do.
TEST(DocumentPathStoreTest, ComparesWholePathsAsTheirTextWould) {
    const std::vector<std::string> paths = {
        "a.txt", "a/b.txt", "a-b/c.txt", "a/x", "a/b/c.txt", "ab/c", "a", "b", "a/b", "z/a.txt",
        "a/\xEF\xBC\xA1.txt", "a/\xF0\x9F\x98\x80.txt", "\xEF\xBC\xA1/x", "\xF0\x9F\x98\x80/x", "a/b.txt.bak",
        "a.b/c", "a/b.tx", "notes/2024/jan.md", "notes/2024-01.md", "notes.md"};
    DocumentPathStore store;
    std::vector<DocumentPathStore::Ref> refs;
    for (const std::string& path : paths) refs.push_back(store.add(path));

    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(store.spelled(refs[i]), paths[i]);
        EXPECT_TRUE(store.spells(refs[i], paths[i]));
        for (std::size_t j = 0; j < paths.size(); ++j) {
            SCOPED_TRACE(paths[i] + " against " + paths[j]);
            EXPECT_EQ(sign(store.compare(refs[i], refs[j])), sign(paths[i].compare(paths[j])));
            // The two orders differ beyond U+FFFF: in UTF-8 bytes EF BC A1 sorts before F0 9F 98
            // 80, but in UTF-16 the emoji starts with D83D, which is below FF21, and so comes
            // first.
            EXPECT_EQ(store.utf16Less(refs[i], refs[j]), NioProjectScanner::documentPathLess(paths[i], paths[j]));
            if (i != j) {
                EXPECT_FALSE(store.spells(refs[i], paths[j]));
            }
        }
    }
}

TEST(DocumentPathStoreTest, KeepsEachFolderOnce) {
    DocumentPathStore store;
    const auto first = store.add("notes/2024/jan.md");
    const auto second = store.add("notes/2024/feb.md");
    const auto root = store.add("readme.md");
    const auto other = store.add("notes/2024.md");

    EXPECT_EQ(first.folder, second.folder);
    EXPECT_NE(first.folder, root.folder);
    // A path without a slash belongs to the folder with the empty name, which findFolder("") finds
    // like any other.
    EXPECT_EQ(store.folder(root), "");
    EXPECT_EQ(store.folder(other), "notes");
    EXPECT_EQ(store.findFolder("notes/2024"), first.folder);
    EXPECT_EQ(store.findFolder("notes/2025"), std::nullopt);
    EXPECT_EQ(store.findFolder(""), root.folder);
}

}  // namespace
}  // namespace vesk::app
