// FolderPrefetch: lists the folders of a walk, and reads the attributes of
// their entries, on helper threads just ahead of the walk, which still decides
// everything in its own order. Driven by the walk's thread (take, drop and
// everything a Listing offers once taken); the helpers only list and read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/system/ignore/ignore_frames.hpp"
#include "vesk/app/system/scan_file_system.hpp"
#include "vesk/support/parallel.hpp"

namespace vesk::app {

// Every listing asks in turn for the sub-folders the walk will enter (skipped
// names and ignore rules applied as the walk applies them, so an ignored
// folder is never opened), and helpers take the one the walk reaches first of
// those not started: the listings and attribute reads, most of a walk's time,
// run in parallel. A sub-folder the walk does not enter after all (no longer a
// folder when its attributes were read) is dropped with everything listed
// below it. The entries listed and not yet taken are bounded, and the walk
// lists a folder no helper has started itself rather than wait.
class FolderPrefetch {
public:
    // One folder entry, as listed.
    struct Entry {
        std::string name;  // on disk
        // When no document path can stand for the name: its escaped spelling.
        // Otherwise its spelling in a document path when that differs from
        // the name (a name holding "\\"); empty for every other name.
        std::string spelling;
        bool representable = true;
        bool folder = false;  // as the listing tells

        // The name as a document path spells it (representable only), or as
        // warnings name it (any entry).
        std::string_view shown() const { return spelling.empty() ? std::string_view(name) : spelling; }
    };

    struct Read {
        std::atomic<int> done{0};  // 1 once read; int, which waits on the address itself
        ScanFileSystem::Attributes attributes;  // following a link to what it leads to
        bool link = false;
        std::unique_ptr<std::string> failure;  // of either read
        std::exception_ptr error;              // anything else, raised where the walk takes the read
    };
    // A folder's listing as the walk's entries, in the walk's order.
    using Arrange = std::vector<Entry> (*)(std::vector<ScanFileSystem::Folder::Listed>&&);
    // Whether the walk may enter an entry, as far as its listing tells; the
    // ignore rules it also applies are applied here too.
    using MayEnter = bool (*)(const Entry&);

    // Where a folder stands in the walk: the entry numbers on the way from
    // the root, shared with the folders above it, so that a deep tree costs
    // memory in proportion to its size.
    struct Place {
        std::shared_ptr<const Place> parent;  // null for the root
        std::uint32_t entry = 0;              // in the parent's listing
        std::uint32_t depth = 0;

        static std::shared_ptr<const Place> below(const std::shared_ptr<const Place>& parent, std::size_t entry);
        // Whether the walk reaches `a` before `b`: folders above first, then
        // by entry where the ways part.
        static bool before(const Place* a, const Place* b);
    };

    class Listing {
    public:
        // `above`: the ignore frames of the folder it is listed in.
        Listing(std::string path, std::string documentPath, std::shared_ptr<const Place> place,
                std::shared_ptr<const IgnoreFrames> above)
            : path_(std::move(path)),
              documentPath_(std::move(documentPath)),
              place_(std::move(place)),
              frames_(std::move(above)) {}

        const std::shared_ptr<const Place>& place() const { return place_; }
        const std::string& path() const { return path_; }
        // The document path of an entry named so in the folder.
        std::string documentPathOf(std::string_view name) const;
        // Valid once taken: the ignore frames of the folder's entries, its own
        // ignore file's rules first.
        const std::shared_ptr<const IgnoreFrames>& frames() const { return frames_; }

        // Valid once taken.
        const std::vector<Entry>& entries() const { return entries_; }

        // The listing asked for entry i (null when none was), handed over once.
        std::shared_ptr<Listing> takeSubFolder(std::size_t i) {
            return i < subFolders_.size() ? std::move(subFolders_[i]) : nullptr;
        }

        // The attributes of entry i, helping with the reads until it is done.
        const Read& read(std::size_t i);

    private:
        friend class FolderPrefetch;
        enum State : int { QUEUED, LISTING, LISTED, DROPPED };

        bool unclaimed() const { return next_.load(std::memory_order_relaxed) < entries_.size(); }
        void work();
        // Claims what is left and waits for the reads in flight, so that no
        // other thread touches the folder afterwards.
        void finishReads();
        void readOne(std::size_t i);
        void waitUntilListed() const;

        const std::string path_;          // on disk
        const std::string documentPath_;  // "" for the root
        const std::shared_ptr<const Place> place_;
        std::shared_ptr<const IgnoreFrames> frames_;
        std::atomic<int> state_{QUEUED};
        std::vector<Entry> entries_;
        std::vector<std::shared_ptr<Listing>> subFolders_;  // by entry; empty when none was asked for
        std::exception_ptr failure_;  // of opening or listing the folder, or of reading its ignore file
        std::unique_ptr<Read[]> reads_;
        std::unique_ptr<ScanFileSystem::Folder> folder_;  // open while its entries are read
        std::atomic<std::size_t> next_{0};
        std::atomic<std::uint32_t> finished_{0};  // reads done; entries are numbered in 32 bits
    };

    // No helper threads for 0: every folder is listed where it is taken.
    FolderPrefetch(int threads, bool useIgnoreFiles, Arrange arrange, MayEnter mayEnter)
        : threads_(threads), useIgnoreFiles_(useIgnoreFiles), arrange_(arrange), mayEnter_(mayEnter) {}
    ~FolderPrefetch();

    FolderPrefetch(const FolderPrefetch&) = delete;
    FolderPrefetch& operator=(const FolderPrefetch&) = delete;

    // The folder's listing, listed here unless a helper has started it; its
    // entries' attributes may still be being read. Raises the listing's failure.
    void take(const std::shared_ptr<Listing>& listing);

    // A folder asked for that the walk does not enter after all, with every
    // folder asked for below it.
    void drop(std::shared_ptr<Listing> listing);

private:
    // Listed entries the walk has not taken yet, before helpers wait for it:
    // bounds the memory a walk far behind its helpers holds.
    static constexpr std::size_t kMaxHeldEntries = 8192;
    // A folder this large has its entries read by every helper free to join.
    static constexpr std::size_t kShareFrom = 64;

    struct LaterPlace {
        bool operator()(const std::shared_ptr<Listing>& a, const std::shared_ptr<Listing>& b) const {
            return Place::before(b->place_.get(), a->place_.get());
        }
    };

    // The folder's ignore file parsed; null when it has none or no rules.
    static std::shared_ptr<const GitignoreRules> readIgnoreFile(const Listing& folder);
    void list(const std::shared_ptr<Listing>& listing);
    bool enabled() const { return threads_ > 0; }
    // Started by the first listing that hands out work, which only the
    // walk's thread can have run.
    void startWorkers();
    // Taking a listing costs the walk no lock unless helpers wait for room.
    void release(std::size_t entries);
    // Hands up to `wanted` sleeping helpers a wake-up; returns how many to notify.
    std::size_t wakeLocked(std::size_t wanted);
    // The queued folder the walk reaches first; null when none.
    std::shared_ptr<Listing> nextQueuedLocked();
    void workerMain();

    const int threads_;
    const bool useIgnoreFiles_;
    const Arrange arrange_;
    const MayEnter mayEnter_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::vector<std::shared_ptr<Listing>> queue_;  // a heap: the walk's first at the front
    std::vector<std::shared_ptr<Listing>> helpWanted_;  // listings whose reads helpers may join
    std::atomic<std::size_t> held_{0};  // entries listed and not yet taken
    std::size_t sleeping_ = 0;  // helpers asleep and not yet handed a wake-up
    std::size_t wakeUps_ = 0;   // wake-ups handed out and not yet taken
    bool stopping_ = false;
    std::atomic<bool> started_{false};
    std::optional<support::WorkerPool> pool_;  // last: stopped before the rest goes
};

}  // namespace vesk::app
