// Text forms and renderings of the records of the model, extraction and
// artifact ports.

#include <string_view>

#include "vesk/app/common/display_format.hpp"
#include "vesk/app/ports/artifact_provisioner.hpp"
#include "vesk/app/ports/content_extractor.hpp"
#include "vesk/app/ports/search_models.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

// "Name[a=1, b=x]"
class Fields {
public:
    explicit Fields(std::string_view name) : out_(name) { out_ += '['; }
    // Common end of the overloads. The separator goes before every field but the first, so no
    // trailing comma has to be removed.
    Fields& add(std::string_view field, std::string_view value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_.append(field).append("=").append(value);
        return *this;
    }
    Fields& add(std::string_view field, const std::string& value) { return add(field, std::string_view(value)); }
    Fields& add(std::string_view field, std::int64_t value) { return add(field, std::to_string(value)); }
    // Keeps 32-bit values unambiguous: without it the std::int64_t, bool and double overloads
    // would be equally good conversions.
    Fields& add(std::string_view field, std::int32_t value) { return add(field, std::to_string(value)); }
    // The explicit string_view matters: a bare literal is a pointer, which converts to bool in
    // preference to string_view, so this overload would call itself without end.
    Fields& add(std::string_view field, bool value) { return add(field, std::string_view(value ? "true" : "false")); }
    Fields& add(std::string_view field, double value) { return add(field, support::javaDouble(value)); }
    // Renders {"a", "b"} as "[a, b]" and an empty list as "[]". Items are not escaped, so one
    // containing a comma reads like two.
    Fields& add(std::string_view field, const std::vector<std::string>& values) {
        std::string list = "[";
        for (std::size_t i = 0; i < values.size(); ++i) list += (i > 0 ? ", " : "") + values[i];
        return add(field, list + "]");
    }
    std::string str() const { return out_ + ']'; }

private:
    std::string out_;
    bool first_ = true;
};

}  // namespace

std::string SearchModels::EmbeddingMetadata::toString() const {
    return Fields("EmbeddingMetadata")
        .add("embeddingModelRecipeId", embeddingModelRecipeId)
        .add("tokenizerRecipeId", tokenizerRecipeId)
        .add("dimensions", dimensions)
        .add("maxInputTokens", maxInputTokens)
        .str();
}

std::string SearchModels::Expansion::toString() const {
    return Fields("Expansion").add("lexical", lexical).add("vector", vector).add("hyde", hyde).str();
}

std::string SearchModels::RerankScore::toString() const {
    return Fields("RerankScore").add("candidateIndex", candidateIndex).add("score", score).str();
}

std::string ContentExtractor::Extraction::toString() const {
    return Fields("Extraction").add("sourceHash", sourceHash).add("body", body).str();
}

std::string ArtifactProvisioner::ArtifactState::toString() const {
    return Fields("ArtifactState")
        .add("id", id)
        .add("version", version)
        .add("path", path)
        .add("available", available)
        .add("sizeBytes", sizeBytes)
        .str();
}

// Every key is written unconditionally, so an unavailable artifact has the same keys as an
// available one.
void ArtifactProvisioner::ArtifactState::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.key("id").value(id);
    json.key("version").value(version);
    json.key("path").value(path);
    json.key("available").value(available);
    json.key("sizeBytes").value(sizeBytes);
    json.endObject();
}

std::string ArtifactProvisioner::Entry::toString() const {
    return Fields("Entry")
        .add("id", id)
        .add("version", version)
        .add("url", url)
        .add("path", path)
        .add("sizeBytes", sizeBytes)
        .add("updated", updated)
        .str();
}

ArtifactProvisioner::PullReport::PullReport(std::vector<Entry> artifacts, bool fastLocalCheck)
    : artifacts_(std::move(artifacts)), fastLocalCheck_(fastLocalCheck) {}

// Builds a headline and one indented line per artifact, with no line break at the end. An empty
// report is the headline alone.
std::string ArtifactProvisioner::PullReport::text() const {
    std::string out = fastLocalCheck_ ? "Managed artifacts already available" : "Managed artifacts refreshed";
    for (const Entry& entry : artifacts_) {
        // A fast local check outranks the entry's updated flag, which is consulted only after a
        // refresh: true reads "downloaded", false "verified".
        const char* status = fastLocalCheck_ ? "fast local check" : (entry.updated ? "downloaded" : "verified");
        out += "\n  - " + entry.url + " -> " + entry.path + " (" + DisplayFormat::bytes(entry.sizeBytes) + ", " +
               status + ")";
    }
    return out;
}

// The order of the tests decides the result: a fast local check gives its one sentence even with
// no artifacts, and "(none)" appears only for an empty refresh. Otherwise the full listing of
// text() is used.
std::string ArtifactProvisioner::PullReport::syncText() const {
    if (fastLocalCheck_) return "Managed artifacts are available (fast local check).";
    if (artifacts_.empty()) return "Managed artifacts refreshed\n  (none)";
    return text();
}

void ArtifactProvisioner::PullReport::render(OutputFormat format, TextWriter& out) const {
    // Checked before anything is written, so a refused format leaves the writer untouched.
    if (format != OutputFormat::text) throw support::InvalidArgument("Artifact pull results support only text output.");
    out.line(text());
}

// The entries are joined by hand because Fields takes lists of strings only; the finished list is
// then added as one plain string value.
std::string ArtifactProvisioner::PullReport::toString() const {
    std::string list = "[";
    for (std::size_t i = 0; i < artifacts_.size(); ++i) list += (i > 0 ? ", " : "") + artifacts_[i].toString();
    return Fields("PullReport").add("artifacts", list + "]").add("fastLocalCheck", fastLocalCheck_).str();
}

ArtifactProvisioner::ArchiveReport::ArchiveReport(std::string summary, std::string archive, std::int32_t packages)
    : summary_(std::move(summary)), archive_(std::move(archive)), packages_(packages) {
    // Tests the stored member, which is already initialised at this point. Zero is accepted; a
    // negative count throws, so no report with one can exist.
    if (packages_ < 0) throw support::InvalidArgument("Package count must not be negative");
}

// Accepts the text format only and throws before writing otherwise; the JSON form comes from
// writeJson, not from here. A count of 3 ends the line with "(3 packages).".
void ArtifactProvisioner::ArchiveReport::render(OutputFormat format, TextWriter& out) const {
    if (format != OutputFormat::text) throw support::InvalidArgument(kTextOnlyMessage);
    out.line(summary_ + ": " + archive_ + " (" + std::to_string(packages_) + " packages).");
}

void ArtifactProvisioner::ArchiveReport::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.key("summary").value(summary_);
    json.key("archive").value(archive_);
    json.key("packages").value(packages_);
    json.endObject();
}

std::string ArtifactProvisioner::ArchiveReport::toString() const {
    return Fields("ArchiveReport").add("summary", summary_).add("archive", archive_).add("packages", packages_).str();
}

// Gives callers with no interest in progress a listener that can still be invoked; it discards
// each event and captures nothing.
ArtifactProvisioner::ProgressListener ArtifactProvisioner::ignoringListener() {
    return [](const ProgressEvent&) {};
}

}  // namespace vesk::app
