/*
 * Checks the view of a configured project that is shown to users, with and without index
 * statistics. A project configuration goes through ProjectView::from, and the tests then look at
 * the accessors, the exact JSON text and equality.
 */
#include "vesk/app/project/project_view.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::app {
namespace {

// Name, root and include patterns are given in a non-canonical form: a space, a "/./" segment and
// backslashes. The expectations below hold the cleaned forms, and the two flags differ so that a
// swap would show.
domain::ProjectConfig config(std::vector<std::string> exclude = {}) {
    return domain::ProjectConfig(domain::ProjectName("my notes"), "/home/me/./notes", {"docs\\**\\*.md", "*.txt"},
                                 exclude, false, true);
}

std::string json(const ProjectView& view) {
    support::JsonWriter writer;
    view.writeJson(writer);
    return writer.str();
}

// The stats key stays in the JSON as null when there are no statistics, unlike updatedAt inside
// the statistics, which is left out when unknown.
TEST(ProjectViewTest, TakesTheProjectOverWithAbsentStatisticsWrittenAsNull) {
    const ProjectView view = ProjectView::from(config());
    EXPECT_EQ(view.name(), "my-notes");
    EXPECT_EQ(view.root(), "/home/me/notes");
    EXPECT_FALSE(view.stats().has_value());
    EXPECT_EQ(json(view),
              R"({"name":"my-notes","root":"/home/me/notes","include":["docs/**/*.md","*.txt"],"exclude":[],)"
              R"("defaultSearch":false,"ignoreFiles":true,"stats":null})");
}

TEST(ProjectViewTest, CarriesStatisticsAsValues) {
    // Fields not set here keep their zero defaults and appear as 0 in the expected JSON.
    ProjectStats stats;
    stats.documents = 3;
    stats.ready = 2;
    stats.pending = 1;
    stats.chunks = 7;
    stats.updatedAt = "2025-03-14 09:30:05";
    const ProjectView view = ProjectView::from(config({"tmp"}), stats);
    EXPECT_EQ(view.stats(), stats);
    EXPECT_EQ(json(view),
              R"({"name":"my-notes","root":"/home/me/notes","include":["docs/**/*.md","*.txt"],"exclude":["tmp"],)"
              R"("defaultSearch":false,"ignoreFiles":true,"stats":{"documents":3,"ready":2,"pending":1,"failed":0,)"
              R"("lexical":0,"chunks":7,"embeddings":0,"vectors":0,"updatedAt":"2025-03-14 09:30:05"}})");

    // Absent statistics, all-zero statistics and filled statistics are three different states for
    // equality.
    EXPECT_NE(view, ProjectView::from(config({"tmp"})));
    EXPECT_NE(view, ProjectView::from(config({"tmp"}), ProjectStats::empty()));
    EXPECT_EQ(view, ProjectView::from(config({"tmp"}), stats));
}

}  // namespace
}  // namespace vesk::app
