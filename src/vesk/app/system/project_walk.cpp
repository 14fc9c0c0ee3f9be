// The walk of one project folder: which entries belong to the project, and the
// order in which its events reach the sinks. NioProjectScanner::Walk runs on
// the caller's thread; the prefetch and the reader bring their own helpers.
#include "vesk/app/system/nio_project_scanner.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/system/folder_prefetch.hpp"
#include "vesk/app/system/ignore/ignore_frames.hpp"
#include "vesk/app/system/ordered_reader.hpp"
#include "vesk/app/system/scan_file_system.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using Kind = ScanFileSystem::Attributes::Kind;

constexpr std::string_view kAlwaysSkippedFolders[] = {".git", ".hg", ".svn", ".obsidian", "node_modules", ".vesk"};

bool isAlwaysSkipped(std::string_view name) {
    return std::find(std::begin(kAlwaysSkippedFolders), std::end(kAlwaysSkippedFolders), name) !=
           std::end(kAlwaysSkippedFolders);
}

// A name as the document path spells it: every "\\" is a separator there.
// Absent when no document path can stand for the name exactly: bytes that are
// not UTF-8 (two such names would meet in one U+FFFD spelling), or a name
// that would put an empty, "." or ".." segment into the path.
std::optional<std::string> documentName(const std::string& name) {
    if (!support::isValidUtf8(name)) return std::nullopt;
    if (name.find('\\') == std::string::npos) return name;
    std::string spelled = support::PathSupport::normalizePathSeparators(name);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = spelled.find('/', start);
        const std::string_view segment =
            std::string_view(spelled).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (end == std::string::npos) return spelled;
        start = end + 1;
    }
}

}  // namespace

// One walk of one project: the context the algorithm shares between folders.
class NioProjectScanner::Walk {
public:
    // Listings and attribute reads scale to about this many threads on a
    // warm cache; more only wait on each other in the kernel.
    static constexpr int kPrefetchThreads = 8;

    Walk(const NioProjectScanner& scanner, const domain::ProjectConfig& project, const StoredMetadata& indexedFiles,
         const WarningSink& warnings, const ProgressSink& progress, const PrepareAny& prepare,
         const PreparedSinkAny& prepared, const UnchangedSink* unchanged)
        : project_(project),
          useIgnoreFiles_(project.ignoreFiles()),
          indexedFiles_(indexedFiles),
          unchangedSink_(unchanged),
          warnings_(warnings),
          progress_(progress),
          prepared_(prepared),
          prefetch_(scanner.readerThreads_ > 1 ? std::min(scanner.readerThreads_, kPrefetchThreads) : 0,
                    project.ignoreFiles(), &arrange, &mayEnter),
          reader_(scanner, scanner.readerThreads_, prepare) {
        for (const std::string& pattern : project.include()) includes_.push_back(Glob::compile(pattern));
        for (const std::string& pattern : project.exclude()) excludes_.push_back(Glob::compile(pattern));
        includeMatched_.assign(includes_.size(), false);
        unmatchedIncludes_ = includes_.size();
    }

    // The unchanged document paths, sorted.
    std::vector<std::string> run() {
        // Iterative, and every folder open only while it is listed: a tree of
        // any depth costs memory in proportion to its depth and a bounded
        // number of descriptors.
        levels_.push_back(listFolder(false, std::make_shared<Listing>(project_.root().string(), "",
                                                                      Prefetch::Place::below(nullptr, 0), nullptr)));
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.entries().size()) {
                levels_.pop_back();
                continue;
            }
            visit(level, level.next++);
        }
        reader_.finish();
        std::sort(unchanged_.begin(), unchanged_.end(), documentPathLess);
        warnAboutUnmatchedIncludes();
        if (unrepresentable_ > 0) {
            warnings_(std::to_string(unrepresentable_) +
                      " file(s) skipped: their names cannot be stored exactly as document paths.");
        }
        return std::move(unchanged_);
    }

private:
    using Prefetch = FolderPrefetch;
    using Entry = Prefetch::Entry;
    using Listing = Prefetch::Listing;

    // A folder being walked: its entries in document path order and the next one.
    struct Level {
        std::shared_ptr<Listing> listing;
        std::size_t next = 0;
        bool throughSeparatorName = false;   // its path came from a name holding "\\"

        const std::vector<Entry>& entries() const { return listing->entries(); }
    };
    // Drops a listing asked for, unless the walk entered its folder.
    class AskedListing {
    public:
        AskedListing(Prefetch& prefetch, std::shared_ptr<Listing> listing)
            : prefetch_(prefetch), listing_(std::move(listing)) {}
        ~AskedListing() {
            if (listing_) prefetch_.drop(listing_);
        }
        AskedListing(const AskedListing&) = delete;
        AskedListing& operator=(const AskedListing&) = delete;
        std::shared_ptr<Listing> take() { return std::move(listing_); }

    private:
        Prefetch& prefetch_;
        std::shared_ptr<Listing> listing_;
    };
    // What one attribute read of an entry found.
    struct Observed {
        ScanFileSystem::Attributes attributes;  // of what a link leads to
        bool link = false;
    };

    // A folder's listing as entries in document path order. Runs on the
    // prefetch's threads.
    static std::vector<Entry> arrange(std::vector<ScanFileSystem::Folder::Listed>&& listing) {
        std::vector<Entry> entries;
        entries.reserve(listing.size());
        for (ScanFileSystem::Folder::Listed& listed : listing) {
            Entry& entry = entries.emplace_back();
            entry.folder = listed.folder;
            // Spelled once per name, not once per comparison of the sort below;
            // most names are their own spelling and keep no second copy.
            if (!support::isValidUtf8(listed.name) || listed.name.find('\\') != std::string::npos) {
                if (std::optional<std::string> spelled = documentName(listed.name)) {
                    entry.spelling = std::move(*spelled);
                } else {
                    entry.representable = false;
                    entry.spelling = support::escapeBytes(listed.name);
                }
            }
            entry.name = std::move(listed.name);
        }
        // Names that cannot be document paths sort by their escaped spelling;
        // within one folder the order of the names is the order of the paths.
        const auto key = [](const Entry& entry) { return entry.shown(); };
        // An order of positions is sorted, not the entries: each entry then
        // moves once instead of at every swap.
        std::vector<std::uint32_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return documentPathLess(key(entries[a]), key(entries[b]));
        });
        std::vector<Entry> sorted;
        sorted.reserve(order.size());
        for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
        return sorted;
    }

    // Whether visit() may enter an entry, as far as the listing tells; the
    // ignore rules it also applies are left to it.
    static bool mayEnter(const Entry& entry) {
        return entry.folder && entry.representable && !isAlwaysSkipped(entry.name);
    }

    // The current folder's level.
    Level listFolder(bool throughSeparatorName, std::shared_ptr<Listing> listing) {
        Level level;
        level.throughSeparatorName = throughSeparatorName;
        level.listing = std::move(listing);
        prefetch_.take(level.listing);
        return level;
    }

    void enterFolder(std::size_t index, std::shared_ptr<Listing> asked) {
        const Level& parent = levels_.back();
        const Entry& entry = parent.entries()[index];
        const bool throughSeparatorName = parent.throughSeparatorName || entry.name.find('\\') != std::string::npos;
        if (!asked) {
            asked = std::make_shared<Listing>(parent.listing->path() + "/" + entry.name,
                                              parent.listing->documentPathOf(entry.shown()),
                                              Prefetch::Place::below(parent.listing->place(), index),
                                              parent.listing->frames());
        }
        levels_.push_back(listFolder(throughSeparatorName, std::move(asked)));
    }

    Observed observe(Level& level, std::size_t index) {
        const Prefetch::Read& read = level.listing->read(index);
        if (read.error) std::rethrow_exception(read.error);
        if (read.failure) throw support::IoError(*read.failure);
        return {read.attributes, read.link};
    }

    std::string childPath(std::string_view name) const { return levels_.back().listing->documentPathOf(name); }

    bool ignored(const std::string& documentPath, bool folder) const {
        return IgnoreFrames::ignore(levels_.back().listing->frames().get(), documentPath, folder);
    }

    static bool matchesAny(const std::vector<Glob>& globs, const std::string& documentPath) {
        return std::any_of(globs.begin(), globs.end(), [&](const Glob& glob) { return glob.matches(documentPath); });
    }

    std::optional<std::size_t> firstMatchingInclude(const std::string& documentPath) const {
        for (std::size_t i = 0; i < includes_.size(); ++i) {
            if (includes_[i].matches(documentPath)) return i;
        }
        return std::nullopt;
    }

    // Every file the walk keeps is either read or unchanged, so the includes it
    // matches are known at once and no list of files is needed at the end.
    void noteMatchedIncludes(std::size_t first, const std::string& documentPath) {
        for (std::size_t i = first; i < includes_.size() && unmatchedIncludes_ > 0; ++i) {
            if (includeMatched_[i] || (i != first && !includes_[i].matches(documentPath))) continue;
            includeMatched_[i] = true;
            --unmatchedIncludes_;
        }
    }

    void warn(std::string text) {
        reader_.then([this, text = std::move(text)] { warnings_(text); });
    }

    void reportProgress() { progress_(++counted_); }

    // A name "a\\b.txt" spells the path of "a/b.txt": the first of the two to
    // come keeps the path (a real folder sorts, and so is walked, before any
    // name that starts with its name and a backslash).
    bool takesAnotherFilesPath(const std::string& documentPath, bool throughSeparatorName) {
        if (!throughSeparatorName) return false;
        std::error_code error;
        if (fs::exists(fs::symlink_status(project_.root() / documentPath, error))) return true;
        return !separatorPaths_.insert(documentPath).second;
    }

    void visit(Level& level, std::size_t index) {
        const Entry& entry = level.entries()[index];
        AskedListing asked(prefetch_, level.listing->takeSubFolder(index));
        const std::string& name = entry.name;
        std::string shownPath = childPath(entry.shown());
        ScanFileSystem::Attributes attributes;
        try {
            const Observed observed = observe(level, index);
            attributes = observed.attributes;
            // One read following the link answers both questions: whether it
            // leads to a folder (skipped silently) and what its target is.
            if (observed.link && attributes.kind == Kind::DIRECTORY) return;
        } catch (const support::IoError& failure) {
            warn("Skipped " + shownPath + ": could not read file metadata: " + failure.what());
            return;
        }
        const bool throughSeparatorName = level.throughSeparatorName || name.find('\\') != std::string::npos;
        if (attributes.kind == Kind::DIRECTORY) {
            if (isAlwaysSkipped(name)) return;
            if (useIgnoreFiles_ && ignored(shownPath, true)) return;
            if (!entry.representable) {
                warn("Skipped folder " + shownPath + ": its name cannot be stored exactly as a document path.");
                return;
            }
            enterFolder(index, asked.take());
            return;
        }
        if (attributes.kind != Kind::REGULAR) return;
        std::string documentPath = std::move(shownPath);
        if (useIgnoreFiles_ && ignored(documentPath, false)) return;
        const std::optional<std::size_t> include = firstMatchingInclude(documentPath);
        if (!include || matchesAny(excludes_, documentPath)) return;
        if (!entry.representable) {
            // Never merged with another file under a lossy spelling of its name.
            warn("Skipped " + documentPath + ": its name cannot be stored exactly as a document path.");
            ++unrepresentable_;
            return;
        }
        if (takesAnotherFilesPath(documentPath, throughSeparatorName)) {
            warn("Skipped " + support::escapeBytes(childPath(name)) + ": its document path " + documentPath +
                 " belongs to another file.");
            ++unrepresentable_;
            return;
        }
        noteMatchedIncludes(*include, documentPath);
        const std::int64_t modified = modifiedTimeNanos(attributes.modifiedSeconds, attributes.modifiedNanos);
        const std::optional<SourceMetadata> stored = indexedFiles_.find(documentPath);
        if (stored && stored->modifiedTimeNs == modified && stored->sizeBytes == attributes.sizeBytes) {
            reader_.then([this, path = std::move(documentPath)]() mutable {
                if (unchangedSink_ != nullptr) {
                    (*unchangedSink_)(std::move(path));
                } else {
                    unchanged_.push_back(std::move(path));
                }
                reportProgress();
            });
            return;
        }
        reader_.read(fs::path(level.listing->path()) / name, std::move(documentPath), attributes.sizeBytes, modified,
                     [this](std::vector<std::string>& warnings, std::shared_ptr<void>& prepared,
                            const std::exception_ptr& prepareFailure) {
                         for (const std::string& warning : warnings) warnings_(warning);
                         if (prepareFailure) std::rethrow_exception(prepareFailure);
                         prepared_(prepared);
                         reportProgress();
                     });
    }

    void warnAboutUnmatchedIncludes() {
        for (std::size_t i = 0; i < includes_.size(); ++i) {
            if (includeMatched_[i]) continue;
            warnings_("Include glob \"" + project_.include()[i] + "\" matched no files. Use one --include per pattern.");
        }
    }

    const domain::ProjectConfig& project_;
    const bool useIgnoreFiles_;
    const StoredMetadata& indexedFiles_;
    const UnchangedSink* unchangedSink_;
    const WarningSink& warnings_;
    const ProgressSink& progress_;
    const PreparedSinkAny& prepared_;
    std::vector<Glob> includes_;
    std::vector<Glob> excludes_;
    std::vector<bool> includeMatched_;
    std::size_t unmatchedIncludes_ = 0;
    std::vector<std::string> unchanged_;
    std::int64_t counted_ = 0;  // files read or found unchanged so far
    std::size_t unrepresentable_ = 0;  // files skipped for want of an exact document path
    Prefetch prefetch_;
    std::vector<Level> levels_;
    std::unordered_set<std::string> separatorPaths_;  // document paths taken by names holding "\\"
    OrderedReader reader_;
};

std::vector<std::string> NioProjectScanner::scanPrepared(const domain::ProjectConfig& project,
                                                         const StoredMetadata& indexedFiles,
                                                         const WarningSink& warnings, const ProgressSink& progress,
                                                         const PrepareAny& prepare, const PreparedSinkAny& prepared,
                                                         const UnchangedSink* unchanged) const {
    if (!warnings) throw support::MissingValue("warnings");
    if (!progress) throw support::MissingValue("progress");
    const fs::path& root = project.root();
    bool readableFolder = false;
    try {
        readableFolder = ScanFileSystem::readAttributes(root, true).kind == Kind::DIRECTORY &&
                         ScanFileSystem::isReadable(root);
    } catch (const support::IoError&) {
        readableFolder = false;
    }
    if (!readableFolder) {
        throw AppException(AppError::Code::INVALID_REQUEST, "Project root is not a readable directory: " + root.string(),
                           "Choose an existing readable directory.");
    }
    try {
        Walk walk(*this, project, indexedFiles, warnings, progress, prepare, prepared, unchanged);
        return walk.run();
    } catch (const support::IoError&) {
        throw AppException(AppError::Code::OPERATION_FAILED, "Could not scan project root: " + root.string(),
                           "Check filesystem permissions, then run `vesk sync` again.", std::current_exception());
    }
}

}  // namespace vesk::app
