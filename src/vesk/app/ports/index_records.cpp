/*
 * Turns the index records into diagnostic text, JSON and virtual paths, and derives the DocID from
 * a content hash. Each toString chains its fields through one builder, which formats a value by
 * its type and hands the result to a single append routine, so separators and the mark for absent
 * values stay uniform. The JSON writers bypass that builder and leave out an absent string instead
 * of printing a word for it. In both forms the field order is the order of the calls.
 */
#include "vesk/app/ports/index_records.hpp"

#include <string_view>
#include <utility>

#include "vesk/domain/document/virtual_path.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {

namespace {

// Measured with the utf16 helpers, not in bytes, for both the length test and the cut.
constexpr std::size_t kDocIdLength = 6;

// Builds the diagnostic text form "Name[a=1, b=x]"; absent values read "null".
class TextForm {
public:
    // The bracket opened here is closed only by str(), so a record without fields would read
    // "Name[]".
    explicit TextForm(std::string_view name) : out_(name) { out_ += '['; }

    // The other overloads end up here. Values are neither quoted nor escaped: a string holding
    // "null" looks like an absent one, so the text is for reading, not for parsing back.
    TextForm& add(std::string_view field, std::string_view value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += field;
        out_ += '=';
        out_ += value;
        return *this;
    }
    // Needed beside the string_view and optional overloads: a std::string converts to both equally
    // well, and the call would be ambiguous.
    TextForm& add(std::string_view field, const std::string& value) { return add(field, std::string_view(value)); }
    TextForm& add(std::string_view field, const std::optional<std::string>& value) {
        return add(field, value ? std::string_view(*value) : std::string_view("null"));
    }
    TextForm& add(std::string_view field, std::int64_t value) { return add(field, std::to_string(value)); }
    // Without this overload an int could convert to std::int64_t or to double with equal rank, and
    // the call would not compile.
    TextForm& add(std::string_view field, int value) { return add(field, std::to_string(value)); }
    TextForm& add(std::string_view field, const std::optional<int>& value) {
        return value ? add(field, *value) : add(field, std::string_view("null"));
    }
    TextForm& add(std::string_view field, double value) { return add(field, support::javaDouble(value)); }
    TextForm& add(std::string_view field, domain::FileType value) { return add(field, domain::name(value)); }
    TextForm& add(std::string_view field, domain::ExtractionStatus value) { return add(field, domain::name(value)); }

    // Appends the bracket to a copy, so the builder itself is left unclosed and unchanged.
    std::string str() { return out_ + ']'; }

private:
    std::string out_;
    bool first_ = true;
};

// A null pointer gives "null" and an empty vector "[]", which keeps the two apart just as equality
// does.
std::string vectorText(const std::shared_ptr<const std::vector<float>>& vector) {
    if (!vector) return "null";
    std::string out = "[";
    for (std::size_t i = 0; i < vector->size(); ++i) {
        if (i > 0) out += ", ";
        // The float is widened before formatting, so 0.1f is passed on as roughly 0.1000000015,
        // not as 0.1.
        out += support::javaDouble(static_cast<double>((*vector)[i]));
    }
    return out + "]";
}

// Shared by SearchHit and DocumentRead, so a hit and a read with the same project and path yield
// the same string.
std::string virtualPathText(const std::string& project, const std::string& path) {
    return domain::VirtualPath(project, path).toString();
}

}  // namespace

std::optional<std::string> docId(const std::optional<std::string>& contentHash) {
    // The null test must come first, since the length test dereferences the hash. "abcdef12" gives
    // "@abcdef", while "abcde" with its five characters gives no DocID.
    if (!contentHash || support::utf16Length(*contentHash) < kDocIdLength) return std::nullopt;
    return "@" + support::utf16Prefix(*contentHash, kDocIdLength);
}

std::string DocumentWrite::toString() const {
    return TextForm("DocumentWrite")
        .add("project", project)
        .add("path", path)
        .add("sourceHash", sourceHash)
        .add("contentHash", contentHash)
        .add("title", title)
        .add("modifiedTimeNs", modifiedTimeNs)
        .add("sizeBytes", sizeBytes)
        .add("fileType", fileType)
        .add("status", status)
        .add("body", body)
        .str();
}

std::string DocumentSnapshot::toString() const {
    return TextForm("DocumentSnapshot")
        .add("id", id)
        .add("project", project)
        .add("path", path)
        .add("modifiedTimeNs", modifiedTimeNs)
        .add("sizeBytes", sizeBytes)
        .str();
}

std::string DocumentScanReport::toString() const {
    return TextForm("DocumentScanReport")
        .add("upserted", upserted)
        .add("metadataUpdated", metadataUpdated)
        .add("unchanged", unchanged)
        .add("removed", removed)
        .str();
}

std::string ExtractionWork::toString() const {
    return TextForm("ExtractionWork")
        .add("documentId", documentId)
        .add("project", project)
        .add("path", path)
        .add("fileType", fileType)
        .add("sourceHash", sourceHash)
        .str();
}

std::string ChunkingWork::toString() const {
    return TextForm("ChunkingWork").add("contentHash", contentHash).add("body", body).str();
}

std::string ChunkWrite::toString() const {
    return TextForm("ChunkWrite")
        .add("index", index)
        .add("charStartOffset", charStartOffset)
        .add("charEndOffset", charEndOffset)
        .add("body", body)
        .add("tokenCount", tokenCount)
        .str();
}

std::string EmbeddingWork::toString() const {
    return TextForm("EmbeddingWork")
        .add("documentId", documentId)
        .add("project", project)
        .add("path", path)
        .add("title", title)
        .add("contentHash", contentHash)
        .add("chunkIndex", chunkIndex)
        .add("chunkBody", chunkBody)
        .str();
}

// The vector is written out element by element, so the text grows with the number of dimensions.
std::string EmbeddingWrite::toString() const {
    return TextForm("EmbeddingWrite")
        .add("documentId", documentId)
        .add("chunkIndex", chunkIndex)
        .add("inputTokenCount", inputTokenCount)
        .add("vector", vectorText(vector))
        .str();
}

// Written by hand because a defaulted comparison would compare the shared pointers, making two
// equal vectors in separate allocations differ.
bool EmbeddingWrite::operator==(const EmbeddingWrite& other) const {
    if (documentId != other.documentId || chunkIndex != other.chunkIndex ||
        inputTokenCount != other.inputTokenCount) {
        return false;
    }
    // With at least one side null, comparing the pointers is true only when both are null; a null
    // vector therefore never equals an empty one. This also guards the dereferences below.
    if (!vector || !other.vector) return vector == other.vector;
    // Element comparison follows float rules: 0.0 equals -0.0, and a vector holding NaN is unequal
    // even to itself.
    return *vector == *other.vector;
}

std::string ChunkRead::toString() const {
    return TextForm("ChunkRead")
        .add("contentHash", contentHash)
        .add("index", index)
        .add("body", body)
        .add("charStartOffset", charStartOffset)
        .add("charEndOffset", charEndOffset)
        .str();
}

std::string SearchHit::virtualPath() const { return virtualPathText(project, path); }

// Absent optional fields read "null" rather than vanishing, so every hit prints the same field
// names.
std::string SearchHit::toString() const {
    return TextForm("SearchHit")
        .add("project", project)
        .add("path", path)
        .add("title", title)
        .add("contentHash", contentHash)
        .add("evidenceBody", evidenceBody)
        .add("documentBody", documentBody)
        .add("chunkIndex", chunkIndex)
        .add("evidenceStartOffset", evidenceStartOffset)
        .add("evidenceEndOffset", evidenceEndOffset)
        .add("score", score)
        .str();
}

std::string DocumentRead::virtualPath() const { return virtualPathText(project, path); }

std::string DocumentRead::toString() const {
    return TextForm("DocumentRead")
        .add("project", project)
        .add("path", path)
        .add("contentHash", contentHash)
        .add("title", title)
        .add("sizeBytes", sizeBytes)
        .add("modifiedTimeNs", modifiedTimeNs)
        .add("fileType", fileType)
        .add("status", status)
        .add("bodySizeBytes", bodySizeBytes)
        .add("body", body)
        .str();
}

void DocumentRead::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.fieldIfPresent("project", std::string_view(project));
    json.fieldIfPresent("path", std::string_view(path));
    json.fieldIfPresent("contentHash", contentHash);
    json.fieldIfPresent("title", std::string_view(title));
    json.field("sizeBytes", sizeBytes);
    json.field("modifiedTimeNs", modifiedTimeNs);
    // The same domain names appear in toString, so renaming an enum value there changes the JSON
    // output as well.
    json.field("fileType", domain::name(fileType));
    json.field("status", domain::name(status));
    // Written even when the body is left out: no "body" key with a bodySizeBytes above 0 means
    // that text is stored but was not included.
    json.field("bodySizeBytes", bodySizeBytes);
    json.fieldIfPresent("body", body);
    json.endObject();
}

// blankOnly is not printed, although equality compares it, so two unequal records can have the
// same text.
std::string ProjectStats::toString() const {
    return TextForm("ProjectStats")
        .add("documents", documents)
        .add("ready", ready)
        .add("pending", pending)
        .add("failed", failed)
        .add("lexical", lexical)
        .add("chunks", chunks)
        .add("embeddings", embeddings)
        .add("vectors", vectors)
        .add("updatedAt", updatedAt)
        .str();
}

std::string StatusCounts::toString() const {
    return TextForm("StatusCounts").add("ready", ready).add("pending", pending).add("failed", failed).str();
}

// A project without a statistics row yields eight zeros and no "updatedAt" key. As in the text
// form, blankOnly is not part of the output.
void ProjectStats::writeJson(support::JsonWriter& json) const {
    json.beginObject();
    json.field("documents", documents);
    json.field("ready", ready);
    json.field("pending", pending);
    json.field("failed", failed);
    json.field("lexical", lexical);
    json.field("chunks", chunks);
    json.field("embeddings", embeddings);
    json.field("vectors", vectors);
    json.fieldIfPresent("updatedAt", updatedAt);
    json.endObject();
}

}  // namespace vesk::app
