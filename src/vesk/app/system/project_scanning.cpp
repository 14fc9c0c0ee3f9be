#include "vesk/app/system/project_scanning.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/app/system/document_path_store.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/text.hpp"
#include "vesk/support/text_arena.hpp"

namespace vesk::app {
namespace {

using domain::ExtractionStatus;
using Snapshot = ScanIndex::DocumentSnapshotView;

// The stored documents of one project. Kept compact, since a scan holds every
// stored document of the workspace: paths as folder numbers and names, each
// entry a few numbers, a bit for whether the walk accounted for it; nothing is
// ever moved to grow, which would hold two copies at once. Entries are found
// by (folder number, name) through a table of entry numbers built once every
// stored document is in: sorting the entries instead cost more than reading
// them. The index hands them over in the order it wrote them, which is
// mostly the order the walk meets the files, so the entry after the last one
// found is tried first and most lookups stay in memory already at hand.
class SnapshotGroup final : public NioProjectScanner::StoredMetadata {
public:
    void add(const Snapshot& snapshot) {
        if (entries_.size() >= kNone) throw support::IllegalState("too many stored documents in one project");
        entries_.push_back({paths_.add(snapshot.path), snapshot.id, snapshot.modifiedTimeNs, snapshot.sizeBytes});
        accounted_.push_back(false);
        slots_.clear();  // built again by the next index()
    }

    // Builds the lookup table, before any entry is accounted for.
    void index() {
        if (!slots_.empty() || entries_.empty()) return;
        // At most half full, so a probe meets an empty slot soon.
        std::size_t capacity = 16;
        while (capacity < entries_.size() * 2) capacity *= 2;
        slots_.assign(capacity, kNone);
        mask_ = capacity - 1;
        distinct_ = true;
        for (std::uint32_t i = 0; i < entries_.size(); ++i) {
            const std::uint32_t folder = entries_[i].path.folder;
            const std::string_view name = paths_.name(entries_[i].path);
            std::size_t slot = home(folder, name);
            for (; slots_[slot] != kNone; slot = (slot + 1) & mask_) {
                if (is(slots_[slot], folder, name)) distinct_ = false;
            }
            slots_[slot] = i;
        }
    }

    std::optional<NioProjectScanner::SourceMetadata> find(std::string_view path) const override {
        const std::uint32_t found = lookup(path);
        lastFound_ = found;
        if (found == kNone) return std::nullopt;
        return NioProjectScanner::SourceMetadata{entries_[found].modifiedTimeNs, entries_[found].sizeBytes};
    }

    // True when a stored entry for the path was still open.
    bool account(std::string_view path) {
        // An unchanged file is accounted for right after the walk found it: an
        // entry still open is the one the search would find again.
        const std::uint32_t found = lastFound_ != kNone && !accounted_[lastFound_] &&
                                            paths_.spells(entries_[lastFound_].path, path)
                                        ? lastFound_
                                        : lookup(path);
        lastFound_ = kNone;
        if (found == kNone || accounted_[found]) return false;
        accounted_[found] = true;
        return true;
    }

    // The ids of the entries no file accounted for, by whole path.
    void appendUnaccountedIds(std::vector<std::int64_t>& ids) const {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!accounted_[i]) open.push_back(i);
        }
        std::stable_sort(open.begin(), open.end(), [this](std::size_t a, std::size_t b) {
            return paths_.compare(entries_[a].path, entries_[b].path) < 0;
        });
        for (const std::size_t i : open) ids.push_back(entries_[i].id);
    }

private:
    static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

    struct Entry {
        DocumentPathStore::Ref path;
        std::int64_t id;
        std::int64_t modifiedTimeNs;
        std::int64_t sizeBytes;
    };

    std::size_t home(std::uint32_t folder, std::string_view name) const {
        const std::size_t hash = std::hash<std::string_view>{}(name) ^ (std::size_t{folder} * 0x9E3779B97F4A7C15ULL);
        return hash & mask_;
    }
    bool is(std::uint32_t i, std::uint32_t folder, std::string_view name) const {
        return entries_[i].path.folder == folder && paths_.name(entries_[i].path) == name;
    }

    // The first entry of the path still open, else the last one of the path:
    // equal paths cannot be stored twice in one project, but a port may list
    // them, and a probe meets them in the order they were added, as a map
    // keyed by path would keep the first.
    std::uint32_t lookup(std::string_view path) const {
        if (entries_.empty()) return kNone;
        if (slots_.empty()) throw support::IllegalState("stored documents looked up before they were indexed");
        const auto [folderText, name] = DocumentPathStore::split(path);
        const std::optional<std::uint32_t> folder = paths_.findFolder(folderText);
        if (!folder) return kNone;
        // Without equal paths the entry after the last one found, when it is
        // the path, is the one the table would give.
        const std::uint32_t next = lastIndex_ + 1;
        if (distinct_ && lastIndex_ != kNone && next < entries_.size() && is(next, *folder, name)) {
            return lastIndex_ = next;
        }
        std::uint32_t last = kNone;
        for (std::size_t slot = home(*folder, name); slots_[slot] != kNone; slot = (slot + 1) & mask_) {
            const std::uint32_t i = slots_[slot];
            if (!is(i, *folder, name)) continue;
            if (!accounted_[i]) return lastIndex_ = i;
            last = i;
        }
        if (last != kNone) lastIndex_ = last;
        return last;
    }

    DocumentPathStore paths_;
    std::deque<Entry> entries_;
    std::vector<bool> accounted_;
    std::vector<std::uint32_t> slots_;  // entry numbers, kNone where empty
    std::size_t mask_ = 0;
    bool distinct_ = true;                     // no path is stored twice
    mutable std::uint32_t lastIndex_ = kNone;  // of the latest lookup that found a path
    mutable std::uint32_t lastFound_ = kNone;  // of the latest find
};

// Project groups: stored projects by name, then configured projects the index
// did not know, in the order they were first met.
class SnapshotTable {
public:
    // Puts the stored projects in name order and indexes each one's
    // documents, once every stored document has been added.
    void sortStored() {
        order_.resize(groups_.size());
        for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::sort(order_.begin(), order_.end(),
                  [this](std::size_t a, std::size_t b) { return groups_[a].first < groups_[b].first; });
        for (auto& [project, group] : groups_) group.index();
    }

    SnapshotGroup& group(const std::string& project) {
        const auto found = index_.find(project);
        if (found != index_.end()) return groups_[found->second].second;
        index_.emplace(project, groups_.size());
        groups_.emplace_back(project, SnapshotGroup{});
        return groups_.back().second;
    }

    std::vector<std::int64_t> unaccountedIds() const {
        std::vector<std::int64_t> ids;
        for (const std::size_t i : order_) groups_[i].second.appendUnaccountedIds(ids);
        for (std::size_t i = order_.size(); i < groups_.size(); ++i) groups_[i].second.appendUnaccountedIds(ids);
        return ids;
    }

private:
    std::deque<std::pair<std::string, SnapshotGroup>> groups_;  // stable references while growing
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::size_t> order_;  // the stored groups (the first ones added), by name
};

// Length of the line terminator at `i` (LF, CR, CR LF, U+0085, U+2028, U+2029), 0 when none.
std::size_t terminatorAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    if (byte(i) == '\n') return 1;
    if (byte(i) == '\r') return byte(i + 1) == '\n' ? 2 : 1;
    if (byte(i) == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (byte(i) == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The heading group at a line start `p`, as the multi-line expression
// "^#{1,2}\s+(.+)$" finds it: one or two hashes, a run of ASCII white space
// (which may cross line ends), then the rest of a line, at least one character.
std::optional<std::string_view> headingAt(std::string_view text, std::size_t p) {
    std::size_t hashes = 0;
    while (p + hashes < text.size() && text[p + hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 2) return std::nullopt;
    const std::size_t spaceStart = p + hashes;
    std::size_t spaceEnd = spaceStart;
    while (spaceEnd < text.size() && isAsciiSpace(text[spaceEnd])) ++spaceEnd;
    // The white-space run gives back characters until the line part can take one.
    for (std::size_t groupStart = spaceEnd; groupStart > spaceStart; --groupStart) {
        std::size_t groupEnd = groupStart;
        while (groupEnd < text.size() && terminatorAt(text, groupEnd) == 0) ++groupEnd;
        if (groupEnd > groupStart) return text.substr(groupStart, groupEnd - groupStart);
    }
    return std::nullopt;
}

std::optional<std::string_view> firstHeading(std::string_view text) {
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        if (const auto heading = headingAt(text, lineStart)) return heading;
        std::size_t i = lineStart;
        std::size_t length = 0;
        while (i < text.size() && (length = terminatorAt(text, i)) == 0) ++i;
        if (i >= text.size()) break;
        lineStart = i + length;
    }
    return std::nullopt;
}

std::string fileNameTitle(std::string_view documentPath) {
    const std::size_t slash = documentPath.rfind('/');
    std::string_view name = slash == std::string_view::npos ? documentPath : documentPath.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) name = name.substr(0, dot);
    return std::string(name);
}

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ProjectScanning::ProjectScanning(const ConfigStore* configStore, ScanIndex* workspaceIndex,
                                 const NioProjectScanner* scanner, Clock clock, std::size_t memoryBudget)
    : configStore_(configStore ? *configStore : throw support::MissingValue("configStore")),
      workspaceIndex_(workspaceIndex ? *workspaceIndex : throw support::MissingValue("workspaceIndex")),
      scanner_(scanner ? *scanner : throw support::MissingValue("scanner")),
      clock_(clock ? std::move(clock) : Clock(steadyNanos)),
      memoryBudget_(memoryBudget) {}

std::string ProjectScanning::lexicalRecipeId() {
    return domain::RecipeId::of({"lexical.projection", "v1", "normalization=NFKC", "case=lower-root",
                                 "identifiers=case-and-letter-digit-boundaries", "cjk=unigram-bigram-trigram",
                                 "fts=porter-unicode61"});
}

std::string ProjectScanning::deriveDocumentTitle(const std::optional<std::string>& body,
                                                 std::string_view documentPath) {
    if (body && !support::isBlank(*body)) {
        const std::optional<std::string_view> heading = firstHeading(*body);
        if (heading && !support::isBlank(*heading)) return support::strip(*heading);
    }
    return fileNameTitle(documentPath);
}

DocumentWrite ProjectScanning::document(const std::string& project, NioProjectScanner::ReadFile&& file) {
    DocumentWrite write;
    write.project = project;
    write.title = deriveDocumentTitle(file.decodedText, file.documentPath);
    write.path = std::move(file.documentPath);
    // A file that could not be read is stored with a time no file has, so the
    // next incremental scan does not take it for unchanged and reads it again.
    write.modifiedTimeNs = file.readFailed ? 0 : file.modifiedTimeNs;
    write.sizeBytes = file.sizeBytes;
    write.fileType = file.fileType;
    if (file.decodedText) {
        std::string digest = file.decodedTextHash ? std::move(*file.decodedTextHash)
                                                  : support::Hashing::sha256HexUtf8(*file.decodedText);
        write.sourceHash = digest;
        write.contentHash = std::move(digest);
        write.status = ExtractionStatus::READY;
        write.body = std::move(file.decodedText);
    } else {
        write.sourceHash = std::move(file.sourceHash);
        write.status = file.failed || !write.sourceHash ? ExtractionStatus::FAILED : ExtractionStatus::PENDING;
    }
    return write;
}

OperationReport ProjectScanning::scan(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                      const WriteLock::Token& token, const ProgressListener& progress,
                                      bool full) const {
    if (!progress) throw support::MissingValue("progress");
    try {
        return scanOnce(config, dbFile, token, progress, full);
    } catch (const IndexDamaged& damaged) {
        // The index has discarded the damaged file; the next attempt builds a
        // fresh one from the files, which are the source of truth. A second
        // failure is reported as it is.
        progress(ProgressEvent("Warning: Rebuilding the workspace index and scanning again: " + damaged.error().message));
        return scanOnce(config, dbFile, token, progress, full);
    }
}

OperationReport ProjectScanning::scanOnce(const domain::VeskConfig& config, const std::filesystem::path& dbFile,
                                          const WriteLock::Token& token, const ProgressListener& progress,
                                          bool full) const {
    const std::int64_t start = clock_();
    progress(ProgressEvent("Preparing index"));
    workspaceIndex_.openOrRebuildForScan(dbFile, token);

    auto snapshots = std::make_unique<SnapshotTable>();
    SnapshotTable& table = *snapshots;
    if (!full) {
        SnapshotGroup* current = nullptr;
        std::string currentProject;
        workspaceIndex_.visitDocumentSnapshots([&](const Snapshot& snapshot) {
            if (current == nullptr || snapshot.project != currentProject) {
                currentProject = snapshot.project;
                current = &table.group(currentProject);
            }
            current->add(snapshot);
        });
        table.sortStored();
    }

    // The database's folder belongs to the user and the index writes there anyway.
    const std::filesystem::path indexFolder = dbFile.has_parent_path() ? dbFile.parent_path() : ".";
    DocumentWriteList writes(indexFolder, memoryBudget_);
    std::int32_t unchanged = 0;
    std::int32_t ready = 0, pending = 0, failed = 0;
    for (const domain::ProjectConfig& project : config.projects()) {
        const std::string& name = project.name().value();
        SnapshotGroup& group = table.group(name);
        const std::string label = "Scanning project " + name;
        progress(ProgressEvent(label));
        // A full scan starts from an empty table, so every group is empty here.
        const std::size_t first = writes.size();
        // Titles and record encoding depend on the file alone, so they run on
        // the reader threads; this thread only counts and appends, in walk order.
        scanner_.scan<DocumentWriteList::Record>(
            project, group, [&](const std::string& warning) { progress(ProgressEvent("Warning: " + warning)); },
            [&](std::int64_t count) {
                progress(ProgressEvent(label, count, -1, ProgressEvent::WorkUnit::FILES));
            },
            [&name](NioProjectScanner::ReadFile&& file) {
                return DocumentWriteList::Record(document(name, std::move(file)));
            },
            [&](DocumentWriteList::Record&& record) {
                if (record.status() == ExtractionStatus::READY) ++ready;
                else if (record.status() == ExtractionStatus::PENDING) ++pending;
                else ++failed;
                writes.append(std::move(record));
            },
            [&](std::string&& path) {
                if (!group.account(path)) {
                    throw support::IllegalState("unchanged document missing from index: " + name + "/" + path);
                }
                ++unchanged;
            });
        // The walk hands files over folder by folder; the index gets each
        // project's writes in document path order.
        writes.sortByPath(first, writes.size());
        for (std::size_t i = first; i < writes.size(); ++i) group.account(writes.path(i));
    }
    const std::vector<std::int64_t> removed = table.unaccountedIds();
    // Every stored document is accounted for: what the index does next needs
    // memory of its own, and the table grows with the collection.
    snapshots.reset();

    if (full) {
        progress(ProgressEvent("Clearing index"));
        workspaceIndex_.resetForFullScan();
    }
    const auto total = static_cast<std::int64_t>(writes.size() + removed.size());
    progress(ProgressEvent("Updating index", 0, total, ProgressEvent::WorkUnit::FILES));
    workspaceIndex_.rebuildLexicalIndexForRecipe(lexicalRecipeId());
    const DocumentScanReport applied =
        workspaceIndex_.applyScan(writes, removed, unchanged, [&](std::int64_t done) {
            progress(ProgressEvent("Updating index", done, total, ProgressEvent::WorkUnit::FILES));
        });
    const std::int64_t elapsedMs = (clock_() - start) / 1000000;

    if (!full) {
        const OperationReport report(
            "scan",
            "Scanned " + std::to_string(writes.size() + static_cast<std::size_t>(unchanged)) + " document(s): " +
                std::to_string(applied.upserted + applied.metadataUpdated) + " changed, " +
                std::to_string(applied.unchanged) + " unchanged, " + std::to_string(applied.removed) + " removed.",
            OperationReport::Counts{{"upserted", applied.upserted},
                                    {"metadataUpdated", applied.metadataUpdated},
                                    {"unchanged", applied.unchanged},
                                    {"removed", applied.removed}});
        return report.withDuration(elapsedMs);
    }
    const OperationReport report("scan",
                                 "Scanned " + std::to_string(writes.size()) + " document(s): " + std::to_string(ready) +
                                     " ready, " + std::to_string(pending) + " pending, " + std::to_string(failed) +
                                     " failed.",
                                 OperationReport::Counts{{"ready", ready}, {"pending", pending}, {"failed", failed}});
    return report.withDuration(elapsedMs);
}

OperationReport ProjectScanning::scanAll(const std::filesystem::path& configFile, const std::filesystem::path& dbFile,
                                         const WriteLock::Token& token, const ProgressListener& progress) const {
    const domain::VeskConfig config = configStore_.load(configFile);
    return scan(config, dbFile, token, progress, true);
}

}  // namespace vesk::app
