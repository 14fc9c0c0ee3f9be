#include "vesk/app/system/document_write_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

using Write = DocumentWrite;

// An encoded record is the body's bytes followed by the other fields and, last,
// the length of those fields: the body comes back by truncating what was read,
// never by copying it out of the middle.

template <class Int>
void putInt(std::string& out, Int value) {
    char bytes[sizeof(Int)];
    std::memcpy(bytes, &value, sizeof(Int));
    out.append(bytes, sizeof(Int));
}

void putString(std::string& out, const std::string& text) {
    putInt(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

void putOptional(std::string& out, const std::optional<std::string>& text) {
    putInt(out, static_cast<std::uint8_t>(text.has_value()));
    if (text) putString(out, *text);
}

std::string encode(const Write& write) {
    std::string fields;
    putInt(fields, static_cast<std::uint8_t>(write.body.has_value()));
    putString(fields, write.project);
    putOptional(fields, write.sourceHash);
    putOptional(fields, write.contentHash);
    putString(fields, write.title);
    putInt(fields, write.modifiedTimeNs);
    putInt(fields, write.sizeBytes);
    putInt(fields, static_cast<std::int32_t>(write.fileType));
    putInt(fields, static_cast<std::int32_t>(write.status));
    putInt(fields, static_cast<std::uint32_t>(fields.size()));
    // A fresh string of exactly the size needed: appending to the body's own
    // string could double its capacity and leave a large body's worth unused.
    const std::size_t bodySize = write.body ? write.body->size() : 0;
    std::string out;
    out.reserve(bodySize + fields.size());
    if (write.body) out += *write.body;
    out += fields;
    return out;
}

class FieldReader {
public:
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

    template <class Int>
    Int getInt() {
        Int value;
        std::memcpy(&value, take(sizeof(Int)).data(), sizeof(Int));
        return value;
    }
    std::string getString() { return std::string(take(getInt<std::uint32_t>())); }
    std::optional<std::string> getOptional() {
        if (getInt<std::uint8_t>() == 0) return std::nullopt;
        return getString();
    }
    bool atEnd() const { return bytes_.empty(); }

private:
    std::string_view take(std::size_t count) {
        if (count > bytes_.size()) throw support::IoError("damaged scan record");
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return taken;
    }
    std::string_view bytes_;
};

Write decode(std::string bytes, std::string_view path) {
    std::uint32_t fieldsLength = 0;
    if (bytes.size() < sizeof fieldsLength) throw support::IoError("damaged scan record");
    std::memcpy(&fieldsLength, bytes.data() + bytes.size() - sizeof fieldsLength, sizeof fieldsLength);
    if (fieldsLength > bytes.size() - sizeof fieldsLength) throw support::IoError("damaged scan record");
    const std::size_t bodyLength = bytes.size() - sizeof fieldsLength - fieldsLength;
    FieldReader fields(std::string_view(bytes).substr(bodyLength, fieldsLength));
    Write write;
    const bool hasBody = fields.getInt<std::uint8_t>() != 0;
    write.project = fields.getString();
    write.path = path;
    write.sourceHash = fields.getOptional();
    write.contentHash = fields.getOptional();
    write.title = fields.getString();
    write.modifiedTimeNs = fields.getInt<std::int64_t>();
    write.sizeBytes = fields.getInt<std::int64_t>();
    write.fileType = static_cast<domain::FileType>(fields.getInt<std::int32_t>());
    write.status = static_cast<domain::ExtractionStatus>(fields.getInt<std::int32_t>());
    if (!fields.atEnd() || (!hasBody && bodyLength != 0)) throw support::IoError("damaged scan record");
    if (hasBody) {
        bytes.resize(bodyLength);
        write.body = std::move(bytes);
    }
    return write;
}

}  // namespace

DocumentWriteList::DocumentWriteList(std::filesystem::path scratchFolder, std::size_t memoryBudget)
    : scratchFolder_(std::move(scratchFolder)), memoryBudget_(memoryBudget) {}

DocumentWriteList::Record::Record(const DocumentWrite& write)
    : path_(write.path), status_(write.status) {
    // A path too long to store is refused by append, before anything else is looked at.
    if (path_.size() <= std::numeric_limits<std::uint32_t>::max()) bytes_ = encode(write);
}

void DocumentWriteList::checkPathLength(std::size_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) throw support::InvalidArgument("document path too long");
}

void DocumentWriteList::append(DocumentWrite write) {
    checkPathLength(write.path.size());
    append(Record(write));
}

void DocumentWriteList::append(Record&& encoded) {
    checkPathLength(encoded.path_.size());
    std::string record = std::move(encoded.bytes_);
    if (record.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw support::InvalidArgument("document too large");
    }
    const std::string& path = encoded.path_;
    Entry entry;
    entry.path = paths_.add(path);
    entry.recordLength = static_cast<std::uint32_t>(record.size());
    const std::size_t footprint = sizeof(std::string) + record.capacity();
    if (heldBytes_ + footprint > memoryBudget_ && spill(entry, record)) {
        ++spilled_;
    } else {
        heldBytes_ += footprint;
        entry.recordAt = held_.size();
        held_.push_back(std::move(record));
    }
    entries_.push_back(entry);
}

bool DocumentWriteList::spill(Entry& entry, const std::string& record) {
    if (scratchUnusable_) return false;
    try {
        if (!scratch_) scratch_ = std::make_unique<support::ScratchFile>(scratchFolder_);
        entry.recordAt = scratch_->append(record);
    } catch (const support::IoError&) {
        // Without room on disk the scan still works, only with more memory.
        scratchUnusable_ = true;
        return false;
    }
    entry.held = false;
    return true;
}

void DocumentWriteList::sortByPath(std::size_t begin, std::size_t end) {
    if (begin > end || end > entries_.size()) throw support::InvalidArgument("range outside the list");
    // Sorted in place: a stable sort would borrow a buffer as large as the
    // range, a second copy of every entry of a project at once. Equal paths
    // keep their order all the same, since a name's place in the shared
    // blocks grows with each one appended.
    std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(begin),
              entries_.begin() + static_cast<std::ptrdiff_t>(end), [this](const Entry& a, const Entry& b) {
                  if (paths_.utf16Less(a.path, b.path)) return true;
                  if (paths_.utf16Less(b.path, a.path)) return false;
                  return a.path.name < b.path.name;
              });
}

std::string DocumentWriteList::path(std::size_t index) const { return paths_.spelled(entries_.at(index).path); }

DocumentWrite DocumentWriteList::at(std::size_t index) const {
    const Entry& entry = entries_.at(index);
    try {
        return decode(entry.held ? held_[entry.recordAt] : scratch_->read(entry.recordAt, entry.recordLength),
                      paths_.spelled(entry.path));
    } catch (const support::IoError&) {
        throw AppException(AppError::Code::OPERATION_FAILED,
                           "Could not read back the scanned document " + paths_.spelled(entry.path) + ".",
                           "Run `vesk sync` again.", std::current_exception());
    }
}

}  // namespace vesk::app
