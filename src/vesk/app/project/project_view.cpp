/*
 * Copies a configured project and its optional statistics into plain values, then prints them as
 * JSON or as one line of text. Both outputs list the properties in the same order and hand the
 * statistics to their own writer when present.
 */
#include "vesk/app/project/project_view.hpp"

#include "vesk/support/paths.hpp"

namespace vesk::app {
namespace {

void writeList(support::JsonWriter& json, const std::vector<std::string>& items) {
    json.beginArray();
    for (const std::string& item : items) json.value(item);
    json.endArray();
}

// Items are neither quoted nor escaped, so a glob that contains a comma cannot be told from two
// globs: "a" and "b" give [a, b], and an empty list gives [].
std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
    return text + "]";
}

}  // namespace

ProjectView::ProjectView(std::string name, std::string root, std::vector<std::string> include,
                         std::vector<std::string> exclude, bool defaultSearch, bool ignoreFiles,
                         std::optional<ProjectStats> stats)
    : name_(std::move(name)),
      root_(std::move(root)),
      include_(std::move(include)),
      exclude_(std::move(exclude)),
      defaultSearch_(defaultSearch),
      ignoreFiles_(ignoreFiles),
      stats_(std::move(stats)) {}

ProjectView ProjectView::from(const domain::ProjectConfig& project, std::optional<ProjectStats> stats) {
    return ProjectView(project.name().value(), support::PathSupport::toPortableString(project.root()), project.include(),
                       project.exclude(), project.defaultSearch(), project.ignoreFiles(), std::move(stats));
}

void ProjectView::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("name", name_);
    json.field("root", root_);
    // The list carries no name of its own, so the key must be written immediately before it.
    json.key("include");
    writeList(json, include_);
    json.key("exclude");
    writeList(json, exclude_);
    json.field("defaultSearch", defaultSearch_);
    json.field("ignoreFiles", ignoreFiles_);
    json.key("stats");
    if (stats_) {
        stats_->writeJson(json);
    } else {
        // The stats key is already out at this point, so a value has to follow it even when there
        // are no statistics.
        json.null();
    }
    json.endObject();
}

std::string ProjectView::toString() const {
    return "ProjectView[name=" + name_ + ", root=" + root_ + ", include=" + listText(include_) +
           ", exclude=" + listText(exclude_) + ", defaultSearch=" + (defaultSearch_ ? "true" : "false") +
           ", ignoreFiles=" + (ignoreFiles_ ? "true" : "false") +
           ", stats=" + (stats_ ? stats_->toString() : std::string("null")) + "]";
}

}  // namespace vesk::app
