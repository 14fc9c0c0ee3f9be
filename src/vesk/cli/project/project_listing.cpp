/*
 * Holds the results of the project listing commands, prints them as text, and converts them to
 * JSON and back. The readers check the JSON strictly and pass down a `where` label that grows at
 * each level, so an error names its exact place, such as projects[2].stats.ready. Writers and
 * readers depend on the same member names, and because unknown members are refused, a member added
 * to the output must also be added to the matching reader.
 */
#include "vesk/cli/project/project_listing.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "vesk/domain/document/file_type.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::cli {
namespace {

using app::DocumentRead;
using app::ProjectStats;
using support::Json;
using support::JsonParseError;

// Both render methods call this before writing, so an unsupported format fails without partial
// output.
void requireText(app::OutputFormat format) {
    if (format != app::OutputFormat::text) throw support::InvalidArgument(app::kTextOnlyMessage);
}

// The separator depends on the index, not on the text so far, so an empty item still keeps its
// place: {"", "a"} gives ", a".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
    return text;
}

// The JSON reader side: each shape is checked, unknown members refused.
const Json& member(const Json& object, const char* name, const std::string& where) {
    // The reference returned points into `object` and lives only as long as it does. A null member
    // counts as present, which is how readView tells null statistics from missing ones.
    const auto found = object.find(name);
    if (found == object.end()) throw JsonParseError(where + "." + name + ": missing");
    return *found;
}

// Each object reader calls this first, because the key checks that follow make sense only for an
// object.
void requireObject(const Json& json, const std::string& where) {
    if (!json.is_object()) throw JsonParseError(where + ": expected an object");
}

// Stops at the first member not listed. This matters most for optional members: a misspelt "titel"
// would otherwise read as a document without a title.
void refuseUnknown(const Json& json, std::initializer_list<const char*> known, const std::string& where) {
    for (auto it = json.begin(); it != json.end(); ++it) {
        bool listed = false;
        for (const char* name : known) listed = listed || it.key() == name;
        if (!listed) throw JsonParseError(where + "." + it.key() + ": unknown property");
    }
}

// Missing and null both give std::nullopt, but a value of another type is an error and is not
// treated as absent.
std::optional<std::string> optionalString(const Json& object, const char* name, const std::string& where) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw JsonParseError(where + "." + name + ": expected a string");
    return found->get<std::string>();
}

// For required text: unlike optionalString, it refuses null as well as a missing member.
std::string string(const Json& object, const char* name, const std::string& where) {
    const Json& value = member(object, name, where);
    if (!value.is_string()) throw JsonParseError(where + "." + name + ": expected a string");
    return value.get<std::string>();
}

// A number written as 3.0 is a floating-point value in JSON terms here and is refused, not
// rounded.
std::int64_t integer(const Json& object, const char* name, const std::string& where) {
    const Json& value = member(object, name, where);
    if (!value.is_number_integer()) throw JsonParseError(where + "." + name + ": expected an integer");
    return value.get<std::int64_t>();
}

// Nothing is converted: 0, 1 and "true" are all refused.
bool boolean(const Json& object, const char* name, const std::string& where) {
    const Json& value = member(object, name, where);
    if (!value.is_boolean()) throw JsonParseError(where + "." + name + ": expected a boolean");
    return value.get<bool>();
}

// One item of the wrong type refuses the whole list, and the error names the list without the
// position. An empty array is accepted.
std::vector<std::string> strings(const Json& object, const char* name, const std::string& where) {
    const Json& value = member(object, name, where);
    if (!value.is_array()) throw JsonParseError(where + "." + name + ": expected an array");
    std::vector<std::string> items;
    for (const Json& item : value) {
        if (!item.is_string()) throw JsonParseError(where + "." + name + ": expected strings");
        items.push_back(item.get<std::string>());
    }
    return items;
}

// The eight counters are required; only updatedAt may be missing or null. The list of known names
// must be kept in step with the fields read below it.
ProjectStats readStats(const Json& json, const std::string& where) {
    requireObject(json, where);
    refuseUnknown(json, {"documents", "ready", "pending", "failed", "lexical", "chunks", "embeddings", "vectors",
                         "updatedAt"},
                  where);
    ProjectStats stats;
    stats.documents = integer(json, "documents", where);
    stats.ready = integer(json, "ready", where);
    stats.pending = integer(json, "pending", where);
    stats.failed = integer(json, "failed", where);
    stats.lexical = integer(json, "lexical", where);
    stats.chunks = integer(json, "chunks", where);
    stats.embeddings = integer(json, "embeddings", where);
    stats.vectors = integer(json, "vectors", where);
    stats.updatedAt = optionalString(json, "updatedAt", where);
    return stats;
}

app::ProjectView readView(const Json& json, const std::string& where) {
    requireObject(json, where);
    refuseUnknown(json, {"name", "root", "include", "exclude", "defaultSearch", "ignoreFiles", "stats"}, where);
    // The member has to be present but may be null, which stands for a view without statistics.
    const Json& stats = member(json, "stats", where);
    // C++ does not fix the order in which these arguments are evaluated, so with several faulty
    // members it is open which one the error names.
    return app::ProjectView(string(json, "name", where), string(json, "root", where), strings(json, "include", where),
                            strings(json, "exclude", where), boolean(json, "defaultSearch", where),
                            boolean(json, "ignoreFiles", where),
                            stats.is_null() ? std::nullopt
                                            : std::optional<ProjectStats>(readStats(stats, where + ".stats")));
}

// Absent text is handled in two ways: project, path and title fall back to an empty string, while
// contentHash and body stay std::nullopt so that their absence remains visible. The sizes, the
// time, the file type and the status are required.
DocumentRead readDocument(const Json& json, const std::string& where) {
    requireObject(json, where);
    refuseUnknown(json, {"project", "path", "contentHash", "title", "sizeBytes", "modifiedTimeNs", "fileType", "status",
                         "bodySizeBytes", "body"},
                  where);
    DocumentRead document;
    document.project = optionalString(json, "project", where).value_or("");
    document.path = optionalString(json, "path", where).value_or("");
    document.contentHash = optionalString(json, "contentHash", where);
    document.title = optionalString(json, "title", where).value_or("");
    document.sizeBytes = integer(json, "sizeBytes", where);
    document.modifiedTimeNs = integer(json, "modifiedTimeNs", where);
    // File type and status travel as names. A name without a matching value is an error, so no
    // default slips in for either.
    const auto type = domain::fileTypeFromName(string(json, "fileType", where));
    if (!type) throw JsonParseError(where + ".fileType: unknown file type");
    document.fileType = *type;
    const auto status = domain::extractionStatusFromName(string(json, "status", where));
    if (!status) throw JsonParseError(where + ".status: unknown status");
    document.status = *status;
    document.bodySizeBytes = integer(json, "bodySizeBytes", where);
    document.body = optionalString(json, "body", where);
    return document;
}

// An absent list reads as empty: the writer never leaves one out.
template <class T, class Read>
std::vector<T> readList(const Json& json, const char* name, Read read) {
    std::vector<T> items;
    const auto found = json.find(name);
    // A missing or null list is empty, but any other value that is not an array is refused.
    if (found == json.end() || found->is_null()) return items;
    if (!found->is_array()) throw JsonParseError(std::string(name) + ": expected an array");
    for (std::size_t i = 0; i < found->size(); ++i) {
        // The label carries the zero-based position, so a fault in the second file is reported
        // under "files[1]".
        items.push_back(read((*found)[i], std::string(name) + "[" + std::to_string(i) + "]"));
    }
    return items;
}

}  // namespace

// `show` selects the layout: true for the detail view of one project, false for the list with its
// heading and count.
ProjectList::ProjectList(std::vector<app::ProjectView> projects, bool show)
    : projects_(std::move(projects)), show_(show) {}

void ProjectList::render(app::OutputFormat format, app::TextWriter& out) const {
    requireText(format);
    // Tested before the heading, so an empty list prints the suggestion and not "Projects (0):".
    if (projects_.empty()) {
        out.line("No projects found. Run `vesk project add .` to create one.");
        return;
    }
    if (!show_) {
        out.line(fmt::format("Projects ({}):", projects_.size()));
        out.line("");
    }
    for (const app::ProjectView& view : projects_) {
        if (show_) {
            out.line("Project: " + view.name());
        } else {
            out.line(view.name() + " (vesk://" + view.name() + "/)" +
                     (view.defaultSearch() ? "" : " [not in default search scope]"));
        }
        renderAttributes(out, view);
        // The blank line separates entries in the list layout; the detail view ends with the last
        // attribute.
        if (!show_) out.line("");
    }
}

// The labels are padded by hand. The first five values line up behind the longest label, "Default
// search scope:", so a longer label means padding all of them again.
void ProjectList::renderAttributes(app::TextWriter& out, const app::ProjectView& view) {
    out.line("  Root:                 " + view.root());
    out.line("  Include:              " + joined(view.include()));
    // Having no exclude globs is normal and prints "-". Include has no such fallback, as add()
    // puts in a glob when none is given.
    out.line("  Exclude:              " + (view.exclude().empty() ? std::string("-") : joined(view.exclude())));
    out.line(std::string("  Ignore-files:         ") + (view.ignoreFiles() ? "yes" : "no"));
    out.line(std::string("  Default search scope: ") + (view.defaultSearch() ? "yes" : "no"));
    // The dashes mean that no statistics were gathered, which differs from a project whose counts
    // are zero.
    if (!view.stats()) {
        out.line("  Documents:      -");
        out.line("  Index:          -");
        return;
    }
    const ProjectStats& s = *view.stats();
    out.line(fmt::format("  Documents:      {} total, {} ready, {} pending, {} failed", s.documents, s.ready, s.pending,
                         s.failed));
    out.line(fmt::format("  Index:          {} lexical, {} chunks, {} embeddings, {} vectors", s.lexical, s.chunks,
                         s.embeddings, s.vectors));
}

// Writes the shape that fromJson reads, including the `show` flag, so a list read back renders in
// the same layout.
void ProjectList::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.key("projects");
    json.beginArray();
    for (const app::ProjectView& view : projects_) view.writeJson(json);
    json.endArray();
    json.field("show", show_);
    json.endObject();
}

// The two members are treated differently: a missing `projects` reads as an empty list, while a
// missing `show` is an error.
ProjectList ProjectList::fromJson(const Json& json) {
    requireObject(json, "ProjectList");
    refuseUnknown(json, {"projects", "show"}, "ProjectList");
    return ProjectList(readList<app::ProjectView>(json, "projects", readView), boolean(json, "show", "ProjectList"));
}

ProjectFiles::ProjectFiles(std::vector<DocumentRead> files) : files_(std::move(files)) {}

// Prints one virtual path per line without a heading, so an empty selection prints nothing at all.
void ProjectFiles::render(app::OutputFormat format, app::TextWriter& out) const {
    requireText(format);
    for (const DocumentRead& file : files_) out.line(file.virtualPath());
}

// Each document writes its own object; its member names have to match those readDocument accepts.
void ProjectFiles::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.key("files");
    json.beginArray();
    for (const DocumentRead& file : files_) file.writeJson(json);
    json.endArray();
    json.endObject();
}

// An empty object is valid and gives a result without files, because readList accepts an absent
// list.
ProjectFiles ProjectFiles::fromJson(const Json& json) {
    requireObject(json, "ProjectFiles");
    refuseUnknown(json, {"files"}, "ProjectFiles");
    return ProjectFiles(readList<DocumentRead>(json, "files", readDocument));
}

}  // namespace vesk::cli
