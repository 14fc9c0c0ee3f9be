/*
 * Builds small packages in several formats, unpacks them into temporary trees and checks names,
 * contents, links and permissions. Entry names are first tested alone through the path function,
 * then as parts of real archives. For hostile archives a neighbouring directory and a listing of
 * the parent show whether something was written outside the root. The remaining tests cover
 * unreadable packages, removal of a tree and single files that are linked instead of unpacked.
 */
#include "vesk/infra/runtime/package_unpacker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "infra/runtime/artifact_fixtures.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using testing::dir;
using testing::file;
using testing::hardlink;
using testing::Item;
using testing::makeArchive;
using testing::symlink;
using testing::treeListing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Uses lstat, so a symbolic link is not followed. The mask keeps the setuid, setgid and sticky
// bits, which lets a test see that they were dropped. If the path is missing, the zeroed struct
// gives 0.
unsigned permissionsOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(StrippedArchivePathTest, NormalisesStripsAndRefusesEscapingNames) {
    struct Case {
        std::optional<std::string> name;
        int strip;
        std::optional<std::string> expected;  // absent: skipped
        std::string error;                    // non-empty: the refusal
    };
    // Both slash kinds separate segments; empty, blank and "." segments vanish. Stripping counts
    // the remaining ones: "top/bin/tool" less 1 is "bin/tool", while "top/bin" less 2 leaves
    // nothing and is skipped. A ".." is refused even in "a/..", which would not leave the root.
    // The explicit length 3 keeps the NUL inside the name, where a plain literal would end at "a".
    const std::vector<Case> cases = {
        {"./bin//tool", 0, "bin/tool", ""},
        {"bin/ /tool", 0, "bin/tool", ""},
        {"bin\\tool.exe", 0, "bin/tool.exe", ""},
        {"top/bin/tool", 1, "bin/tool", ""},
        {"top/", 1, std::nullopt, ""},
        {"top/bin", 2, std::nullopt, ""},
        {"a/../../etc/x", 0, std::nullopt, "Archive entry escapes its target directory: a/../../etc/x"},
        {"a/..", 0, std::nullopt, "Archive entry escapes its target directory: a/.."},
        {"/etc/x", 0, std::nullopt, "Archive contains an absolute entry path: /etc/x"},
        {"\\etc\\x", 0, std::nullopt, "Archive contains an absolute entry path: \\etc\\x"},
        {"C:\\x", 0, std::nullopt, "Archive contains an absolute entry path: C:\\x"},
        {"c:x", 0, std::nullopt, "Archive contains an absolute entry path: c:x"},
        {"x", -1, std::nullopt, "Archive contains an invalid entry path"},
        {std::nullopt, 0, std::nullopt, "Archive contains an invalid entry path"},
        {std::string("a\0b", 3), 0, std::nullopt, "Archive contains an invalid entry path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.value_or("<absent>"));
        // The view points into the case's own string, which outlives the call.
        const std::optional<std::string_view> name =
            c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
        if (c.error.empty()) {
            EXPECT_EQ(PackageUnpacker::strippedArchivePath(name, c.strip), c.expected);
        } else {
            try {
                PackageUnpacker::strippedArchivePath(name, c.strip);
                ADD_FAILURE() << "accepted";
            } catch (const support::IoError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

class UnpackTest : public ::testing::Test {
protected:
    // The file name depends on the format alone, so a second package of the same format in one
    // test overwrites the first.
    fs::path package(const std::string& format, const std::vector<Item>& items) {
        const fs::path path = scratch / ("package." + format);
        testing::writeFile(path, makeArchive(format, items));
        return path;
    }

    fs::path root() {
        fs::create_directories(scratch / "root");
        return scratch / "root";
    }

    testing::TempTree scratch;
};

TEST_F(UnpackTest, UnpacksEveryFormatWithStrippedTopDirectoryAndLinksInDependencyOrder) {
    for (const std::string format : {"tar.gz", "tar.xz", "zip"}) {
        SCOPED_TRACE(format);
        testing::TempTree target;
        // The link comes before the file it points to, so links cannot simply be made in archive
        // order with their targets checked. There is no entry for lib/ or doc/, so parents have to
        // be created on the way. With one segment stripped, the entry "top/" itself disappears.
        const fs::path pkg = package(format, {dir("top/"), dir("top/bin/"), file("top/bin/tool", "#!/bin/sh\n", 0755),
                                              symlink("top/lib/libx.so", "libx.so.1"), file("top/lib/libx.so.1", "elf"),
                                              file("top/./doc//a b.txt", "text")});
        PackageUnpacker::extractArchive(format, pkg, 1, target.root());
        EXPECT_THAT(treeListing(target.root()),
                    ElementsAre("bin/", "bin/tool = #!/bin/sh\n", "doc/", "doc/a b.txt = text", "lib/",
                                "lib/libx.so -> libx.so.1", "lib/libx.so.1 = elf"));
        // Zip records no modes that the store applies; tar modes are applied.
        if (format != "zip") {
            EXPECT_EQ(permissionsOf(target / "bin/tool"), 0755u);
        }
    }
}

TEST_F(UnpackTest, AppliesOnlyPermissionBitsAndClosesReadOnlyDirectoriesLast) {
    // The directory is listed before its file. If 0555 were set at once, an ordinary user could no
    // longer create the file inside, so directory modes have to wait until the contents are
    // written.
    const fs::path pkg = package("tar.gz", {dir("ro/", 0555), file("ro/inner", "x"), file("suid", "y", 04755)});
    PackageUnpacker::extractArchive("tar.gz", pkg, 0, root());
    EXPECT_EQ(permissionsOf(scratch / "root/ro"), 0555u);
    EXPECT_EQ(testing::readFile(scratch / "root/ro/inner"), "x");
    // The setuid bit in 04755 is gone and the plain permission bits remain.
    EXPECT_EQ(permissionsOf(scratch / "root/suid"), 0755u);

    // The tree still goes away, read-only directory and all.
    PackageUnpacker::deleteTreeQuietly(scratch / "root");
    EXPECT_FALSE(fs::exists(scratch / "root"));
}

TEST_F(UnpackTest, HostileArchivesWriteNothingOutsideTheirRoot) {
    struct Case {
        std::string label;
        std::string format;
        std::vector<Item> items;
        std::string error;
    };
    // The link "sub/x" shows why comparing path text is not enough. As text, "sub/up/../.." comes
    // back to the root and looks harmless. But "sub/up" is itself a link to the root, so the first
    // ".." already leaves it and the second goes further up. Hard links are refused whether their
    // target is inside or outside, and a second file of the same name must not overwrite the
    // first.
    const std::vector<Case> cases = {
        {"dot-dot entry", "tar.gz", {file("ok", "1"), file("../outside/evil", "x")},
         "Archive entry escapes its target directory: ../outside/evil"},
        {"nested dot-dot entry", "tar.gz", {file("a/../../outside/evil", "x")},
         "Archive entry escapes its target directory: a/../../outside/evil"},
        {"absolute entry", "tar.gz", {file("/tmp/vesk-evil", "x")}, "Archive contains an absolute entry path: /tmp/vesk-evil"},
        {"dot-dot entry in a zip", "zip", {file("../outside/evil", "x")},
         "Archive entry escapes its target directory: ../outside/evil"},
        {"link out of the tree", "tar.gz", {symlink("escape", "../outside")},
         "Archive symbolic link escapes its target directory: ../outside"},
        {"link out of the tree only by its real path", "tar.gz", {symlink("sub/up", ".."), symlink("sub/x", "up/../..")},
         "Archive symbolic link escapes its target directory: up/../.."},
        {"absolute link", "tar.gz", {symlink("passwd", "/etc/passwd")}, "Archive symbolic link is absolute: /etc/passwd"},
        {"file written through a link", "tar.gz", {symlink("sub", "../outside"), file("sub/evil", "x")},
         "Archive symbolic link escapes its target directory: ../outside"},
        {"hard link out of the tree", "tar.gz", {hardlink("h", "../outside/victim")},
         "Archive contains an unsupported entry: h"},
        {"hard link inside the tree", "tar.gz", {file("a", "1"), hardlink("b", "a")},
         "Archive contains an unsupported entry: b"},
        {"fifo", "tar.gz", {Item{"pipe", Item::Kind::FIFO, {}, 0644, {}}}, "Archive contains an unsupported entry: pipe"},
        {"link cycle", "tar.gz", {symlink("a", "b"), symlink("b", "a")}, "Archive symbolic link target is unavailable"},
        {"empty link", "tar.gz", {symlink("a", "")}, "Archive contains an empty symbolic link: "},
        {"duplicate file", "tar.gz", {file("same", "first"), file("same", "second")}, "File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempTree box;
        // The directory lies beside the root, so "../outside" from an entry reaches it. The victim
        // really exists, so a refused hard link to it is not merely the result of a missing
        // target.
        testing::writeFile(box / "outside/victim", "untouched");
        fs::create_directories(box / "root");
        const fs::path pkg = box / ("package." + c.format);
        testing::writeFile(pkg, makeArchive(c.format, c.items));
        try {
            PackageUnpacker::extractArchive(c.format, pkg, 0, box / "root");
            ADD_FAILURE() << "unpacked";
        } catch (const support::IoError& e) {
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.error));
        }
        EXPECT_THAT(treeListing(box / "outside"), ElementsAre("victim = untouched"));
        // Besides the untouched victim, no new name may appear next to the root.
        EXPECT_THAT(testing::listNames(box.root()), ElementsAre("outside", "package." + c.format, "root"));
        // The absolute entry would land outside the temporary box, so it needs its own check.
        EXPECT_FALSE(fs::exists("/tmp/vesk-evil"));
    }
}

TEST_F(UnpackTest, RefusesUnknownFormatsAndUnreadablePackages) {
    try {
        // The package does not exist either, so this message shows that the format is checked
        // before the file is opened.
        PackageUnpacker::extractArchive("rar", scratch / "none", 0, root());
        ADD_FAILURE();
    } catch (const support::IoError& e) {
        EXPECT_STREQ(e.what(), "Unsupported artifact format: rar");
    }
    testing::writeFile(scratch / "plain.tar.gz", "not an archive at all");
    EXPECT_THROW(PackageUnpacker::extractArchive("tar.gz", scratch / "plain.tar.gz", 0, root()), support::IoError);
}

TEST_F(UnpackTest, SingleFilesAreHardLinkedToTheirPackage) {
    testing::writeFile(scratch / "pkg", "weights");
    // The parent directories of the target are not there yet and have to be created by the call.
    PackageUnpacker::materializeFile(scratch / "pkg", scratch / "tree/model/abc/model.gguf");
    EXPECT_EQ(testing::readFile(scratch / "tree/model/abc/model.gguf"), "weights");
    // Two names for one file mean that no copy was made; a copy would leave the count at 1.
    EXPECT_EQ(fs::hard_link_count(scratch / "pkg"), 2u);
}

}  // namespace
}  // namespace vesk::infra
