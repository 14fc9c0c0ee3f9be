// The results of the reading project subcommands: ProjectList (`project list`
// and `project show`) and ProjectFiles (`project files`). Text for the command
// line, JSON for the run endpoint. Immutable values; safe to share.
#pragma once

#include <string>
#include <vector>

#include "vesk/app/common/renderable.hpp"
#include "vesk/app/ports/index_records.hpp"
#include "vesk/app/project/project_view.hpp"
#include "vesk/support/json.hpp"

namespace vesk::cli {

class ProjectList final : public app::Renderable {
public:
    // `show` selects the layout of one project with statistics.
    ProjectList(std::vector<app::ProjectView> projects, bool show);

    const std::vector<app::ProjectView>& projects() const { return projects_; }
    bool show() const { return show_; }

    // Text only; other formats refuse with the text-only message.
    void render(app::OutputFormat format, app::TextWriter& out) const override;
    // The five attribute lines and the two statistics lines of one project.
    static void renderAttributes(app::TextWriter& out, const app::ProjectView& view);
    void writeJson(support::JsonWriter& json) const override;
    // Reads the JSON form back; throws support::JsonParseError for another shape.
    static ProjectList fromJson(const support::Json& json);

    bool operator==(const ProjectList& other) const { return projects_ == other.projects_ && show_ == other.show_; }

private:
    std::vector<app::ProjectView> projects_;
    bool show_;
};

class ProjectFiles final : public app::Renderable {
public:
    explicit ProjectFiles(std::vector<app::DocumentRead> files);

    const std::vector<app::DocumentRead>& files() const { return files_; }

    // One virtual path per line; text only.
    void render(app::OutputFormat format, app::TextWriter& out) const override;
    void writeJson(support::JsonWriter& json) const override;
    static ProjectFiles fromJson(const support::Json& json);

    bool operator==(const ProjectFiles& other) const { return files_ == other.files_; }

private:
    std::vector<app::DocumentRead> files_;
};

}  // namespace vesk::cli
