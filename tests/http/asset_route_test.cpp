/*
 * Pins how a target under /assets/ splits into a project and a path, which paths count as lying
 * inside a root, which media type a file name gets, and where page resources are found. The table
 * tests stream the failing input, so a broken row is named in the output. Matching and containment
 * are checked apart: a matched path may still hold dot-dot segments after decoding, and isWithin
 * compares only the root and path it is handed.
 */
#include <gtest/gtest.h>

#include "vesk/http/asset_route.hpp"
#include "vesk/http/media_types.hpp"
#include "vesk/http/web_controller.hpp"

namespace vesk::http {
namespace {

// The split uses the literal slashes of the raw target, and each part is decoded afterwards. A
// plain plus becomes a space while %2B becomes a plus. An empty project or path still matches, but
// a target with no slash after the project does not, nor does one with a broken percent escape.
TEST(AssetRouteTest, VariablesComeFromTheRawTargetAndAreFormDecodedApart) {
    struct Case {
        std::string target;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    using P = std::pair<std::string, std::string>;
    const std::vector<Case> cases = {
        {"/assets/docs/readme.md", P{"docs", "readme.md"}},
        {"/assets/docs/a/b/c.txt", P{"docs", "a/b/c.txt"}},
        {"/assets/my%20docs/sub%20dir/a%2Bb.txt", P{"my docs", "sub dir/a+b.txt"}},
        {"/assets/docs/a+b.txt", P{"docs", "a b.txt"}},
        // An encoded slash belongs to its segment: it never splits the project off.
        {"/assets/docs%2F..%2Fother/x", P{"docs/../other", "x"}},
        {"/assets/docs/%2E%2E%2Fsecret", P{"docs", "../secret"}},
        {"/assets/docs/", P{"docs", ""}},
        {"/assets//x", P{"", "x"}},
        {"/assets/docs/readme.md?download=1#top", P{"docs", "readme.md"}},
        {"/assets/docs/caf%C3%A9.txt", P{"docs", "caf\xC3\xA9.txt"}},
        {"/assets/docs", std::nullopt},
        {"/assets/", std::nullopt},
        {"/asset/docs/x", std::nullopt},
        {"/other/assets/docs/x", std::nullopt},
        {"/assets/docs/%zz", std::nullopt},
        {"/assets/docs/%4", std::nullopt},
        {"/assets/docs/x%", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<AssetRoute> route = matchAssetRoute(c.target);
        // A mismatch ends the test here, so past the next line both optionals hold a value and may
        // be dereferenced.
        ASSERT_EQ(route.has_value(), c.expected.has_value()) << c.target;
        if (!route) continue;
        EXPECT_EQ(route->project, c.expected->first) << c.target;
        EXPECT_EQ(route->path, c.expected->second) << c.target;
    }
}

// A plain string prefix test would accept /data/docs2/a.txt under /data/docs. The root itself
// counts as within, and a trailing slash on either side changes nothing.
TEST(AssetRouteTest, ContainmentComparesWholeComponents) {
    struct Case {
        std::string root;
        std::string path;
        bool within;
    };
    const std::vector<Case> cases = {
        {"/data/docs", "/data/docs/a.txt", true},
        {"/data/docs", "/data/docs", true},
        {"/data/docs", "/data/docs/", true},
        {"/data/docs/", "/data/docs/a/b", true},
        {"/data/docs", "/data/docs2/a.txt", false},
        {"/data/docs", "/data/doc", false},
        {"/data/docs", "/data", false},
        {"/data/docs", "/etc/passwd", false},
        {"/", "/anything", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebController::isWithin(c.root, c.path), c.within) << c.root << " vs " << c.path;
    }
}

// The text after the last dot decides, in either case: notes.md.pdf is a PDF and slides.pdf.md is
// Markdown. Unknown, empty or absent extensions fall back to text/plain, without the charset that
// Markdown gets.
TEST(MediaTypesTest, TypesFollowTheFinalNameMarkdownIsPlainText) {
    struct Case {
        std::string name;
        std::string mediaType;
    };
    const std::vector<Case> cases = {
        {"readme.md", "text/plain; charset=UTF-8"},
        {"README.MARKDOWN", "text/plain; charset=UTF-8"},
        {"notes.txt", "text/plain"},
        {"scan.pdf", "application/pdf"},
        {"SCAN.PDF", "application/pdf"},
        {"photo.JPG", "image/jpeg"},
        {"page.html", "text/html"},
        {"icon.svg", "image/svg+xml"},
        {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"Makefile", "text/plain"},
        {"archive.unknownext", "text/plain"},
        {"trailing.", "text/plain"},
        {".bashrc", "text/plain"},
        {"notes.md.pdf", "application/pdf"},
        {"slides.pdf.md", "text/plain; charset=UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(mediaTypeForFileName(c.name), c.mediaType) << c.name;
}

TEST(MediaTypesTest, PageResourcesAreLookedUpInTheirFolderOnly) {
    // The build carries db/schema.sql but nothing of it may be reached from the page's folder.
    EXPECT_FALSE(WebController::pageResource("web", "/../db/schema.sql"));
    EXPECT_FALSE(WebController::pageResource("web", "/missing.js"));
    // A name must start with a slash to be found.
    EXPECT_FALSE(WebController::pageResource("web", "relative"));
    // Naming the db folder does find the file, so the first lookup failed because of its folder.
    auto schema = WebController::pageResource("db", "/schema.sql");
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->mediaType, "text/plain");
    EXPECT_FALSE(schema->bytes.empty());
}

}  // namespace
}  // namespace vesk::http
