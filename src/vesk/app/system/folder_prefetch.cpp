/*
 * Lists the folders of a walk ahead of it and reads their entries' attributes. A compare-exchange
 * on a listing's state lets one thread win it: the walk in take or drop, or a helper in
 * workerMain. The winner of LISTING runs list, which queues the sub-folders by walk order,
 * publishes LISTED and then reads attributes, with other threads joining by claiming entry numbers
 * from next_. held_ rises in list and falls in take and drop, and helpers start no folder while it
 * is at its limit. mutex_ guards the queue, helpWanted_ and the sleep counters.
 */
#include "vesk/app/system/folder_prefetch.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "vesk/app/system/nio_project_scanner.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::shared_ptr<const FolderPrefetch::Place> FolderPrefetch::Place::below(const std::shared_ptr<const Place>& parent,
                                                                          std::size_t entry) {
    return std::make_shared<const Place>(
        Place{parent, static_cast<std::uint32_t>(entry), parent ? parent->depth + 1 : 0});
}

// Lifts the deeper place to the other's depth, climbs both until their parents are the same
// object, and compares entries there. For 2/5 against 3, the first is lifted to entry 2 of the
// root, and 2 < 3 puts it first. Parents are compared by address, so siblings must share one
// parent object, as list arranges with place_.
bool FolderPrefetch::Place::before(const Place* a, const Place* b) {
    const Place* x = a;
    const Place* y = b;
    while (x->depth > y->depth) x = x->parent.get();
    while (y->depth > x->depth) y = y->parent.get();
    // One place lies on the way to the other, so the upper one goes first; equal places give
    // false, as a heap's ordering requires.
    if (x == y) return a->depth < b->depth;
    while (x->parent != y->parent) {
        x = x->parent.get();
        y = y->parent.get();
    }
    return x->entry < y->entry;
}

std::string FolderPrefetch::Listing::documentPathOf(std::string_view name) const {
    std::string path;
    path.reserve(documentPath_.size() + 1 + name.size());
    if (!documentPath_.empty()) path.append(documentPath_).append("/");
    return path.append(name);
}

// Reads whatever entry is next, not necessarily i, until i is done. Once the numbers run out,
// another thread has claimed i, so the wait ends when that thread's readOne does. The acquire load
// pairs with its release store, which makes the attributes visible here.
const FolderPrefetch::Read& FolderPrefetch::Listing::read(std::size_t i) {
    Read& read = reads_[i];
    while (read.done.load(std::memory_order_acquire) == 0) {
        const std::size_t claimed = next_.fetch_add(1, std::memory_order_relaxed);
        if (claimed < entries_.size()) {
            readOne(claimed);
            continue;
        }
        // A helper is inside the read, which a slow file system can make long:
        // sleep rather than burn a processor beside it.
        read.done.wait(0, std::memory_order_acquire);
    }
    return read;
}

void FolderPrefetch::Listing::work() {
    while (true) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= entries_.size()) return;
        readOne(i);
    }
}

// The exchange stops further claims, and the old value tells how many were given out, cut to the
// size because late claims overshoot it. An entry still unclaimed here would stay unread and block
// read, so list runs work first.
void FolderPrefetch::Listing::finishReads() {
    const std::size_t claimed = std::min(next_.exchange(entries_.size()), entries_.size());
    for (std::uint32_t seen = finished_.load(std::memory_order_acquire); seen < claimed;
         seen = finished_.load(std::memory_order_acquire)) {
        finished_.wait(seen, std::memory_order_acquire);
    }
}

// Runs once per entry, on the thread that claimed it. Failures are kept in the Read instead of
// thrown, and done is set either way, or a thread waiting in read would not wake.
void FolderPrefetch::Listing::readOne(std::size_t i) {
    Read& read = reads_[i];
    const std::string& name = entries_[i].name;
    try {
        read.attributes = folder_->attributesOf(name, false);
        // link is set before the second query, so a link whose target cannot be read still shows
        // as a link beside its failure.
        if (read.attributes.kind == ScanFileSystem::Attributes::Kind::SYMBOLIC_LINK) {
            read.link = true;
            read.attributes = folder_->attributesOf(name, true);
        }
    } catch (const support::IoError& failure) {
        read.failure = std::make_unique<std::string>(failure.what());
    } catch (...) {
        read.error = std::current_exception();
    }
    // A wake-up with no thread waiting costs one load, not a system call.
    read.done.store(1, std::memory_order_release);
    read.done.notify_all();
    // Counted after the last use of folder_, because list closes the folder as soon as finishReads
    // has seen the claimed reads finish.
    finished_.fetch_add(1, std::memory_order_release);
    finished_.notify_all();
}

// A dropped listing never becomes LISTED, so only a caller that lost the exchange to a thread
// running list may wait here.
void FolderPrefetch::Listing::waitUntilListed() const {
    for (int state = state_.load(std::memory_order_acquire); state != LISTED;
         state = state_.load(std::memory_order_acquire)) {
        state_.wait(state, std::memory_order_acquire);
    }
}

FolderPrefetch::~FolderPrefetch() {
    {
        // Set under the lock, so that a helper between testing its wait condition and falling
        // asleep cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    pool_.reset();
}

// A listing goes to take or drop once, since both give its entries back to held_. A failed listing
// has had its entries cleared, so it gives back 0 before its failure is raised.
void FolderPrefetch::take(const std::shared_ptr<Listing>& listing) {
    int queued = Listing::QUEUED;
    if (listing->state_.compare_exchange_strong(queued, Listing::LISTING, std::memory_order_acq_rel)) {
        list(listing);
    } else {
        listing->waitUntilListed();
    }
    release(listing->entries_.size());
    if (listing->failure_) std::rethrow_exception(listing->failure_);
}

void FolderPrefetch::drop(std::shared_ptr<Listing> listing) {
    std::vector<std::shared_ptr<Listing>> pending{std::move(listing)};
    std::size_t released = 0;
    while (!pending.empty()) {
        const std::shared_ptr<Listing> next = std::move(pending.back());
        pending.pop_back();
        int queued = Listing::QUEUED;
        // A listing nobody started has no counted entries and no sub-folders. It stays in the heap
        // until nextQueuedLocked discards it.
        if (next->state_.compare_exchange_strong(queued, Listing::DROPPED, std::memory_order_acq_rel)) continue;
        // A started listing must be complete first, because only then are its entries counted and
        // its sub-folders known.
        next->waitUntilListed();
        released += next->entries_.size();
        for (std::shared_ptr<Listing>& below : next->subFolders_) {
            if (below) pending.push_back(std::move(below));
        }
    }
    release(released);
}

// Looks for the file among the listed entries, so a folder without one costs no system call. A
// link to a regular file counts. A failure to open or read the file is not caught here and becomes
// the listing's failure.
std::shared_ptr<const GitignoreRules> FolderPrefetch::readIgnoreFile(const Listing& folder) {
    const auto listed = std::find_if(folder.entries_.begin(), folder.entries_.end(),
                                     [](const Entry& entry) { return entry.name == NioProjectScanner::kIgnoreFileName; });
    if (listed == folder.entries_.end()) return nullptr;
    try {
        if (folder.folder_->attributesOf(listed->name, true).kind != ScanFileSystem::Attributes::Kind::REGULAR) {
            return nullptr;
        }
    } catch (const support::IoError&) {
        return nullptr;  // no ignore file here (or none that can be told apart from one)
    }
    std::string text;
    ScanFileSystem::InputFile input(fs::path(folder.path_) / NioProjectScanner::kIgnoreFileName);
    input.readRest(text);
    auto rules = std::make_shared<const GitignoreRules>(GitignoreRules::parse(text));
    return rules->empty() ? nullptr : rules;
}

void FolderPrefetch::list(const std::shared_ptr<Listing>& listing) {
    Listing& folder = *listing;
    try {
        folder.folder_ = std::make_unique<ScanFileSystem::Folder>(fs::path(folder.path_));
        folder.entries_ = arrange_(folder.folder_->list());
        if (useIgnoreFiles_) {
            if (std::shared_ptr<const GitignoreRules> rules = readIgnoreFile(folder)) {
                folder.frames_ = std::make_shared<const IgnoreFrames>(
                    IgnoreFrames{folder.frames_, std::move(rules), folder.documentPath_.size()});
            }
        }
        folder.reads_.reset(new Read[folder.entries_.size()]);
    } catch (...) {
        // With no entries and no open folder, the steps below ask for nothing, add 0 to held_ and
        // return before the attribute reads.
        folder.failure_ = std::current_exception();
        folder.folder_.reset();
        folder.entries_.clear();
    }
    // Whatever fails from here on only leaves folders for the walk to list itself.
    std::vector<std::shared_ptr<Listing>> asked;
    if (enabled()) try {
        for (std::size_t i = 0; i < folder.entries_.size(); ++i) {
            const Entry& entry = folder.entries_[i];
            if (!mayEnter_(entry)) continue;
            std::string documentPath = folder.documentPathOf(entry.shown());
            if (useIgnoreFiles_ && IgnoreFrames::ignore(folder.frames_.get(), documentPath, true)) continue;
            if (folder.subFolders_.empty()) folder.subFolders_.resize(folder.entries_.size());
            folder.subFolders_[i] = std::make_shared<Listing>(folder.path_ + "/" + entry.name,
                                                              std::move(documentPath),
                                                              Place::below(folder.place_, i), folder.frames_);
            asked.push_back(folder.subFolders_[i]);
        }
    } catch (...) {
        // Both are emptied together, so the walk finds no sub-folder listing and has to make its
        // own.
        asked.clear();
        folder.subFolders_.clear();
    }
    bool shared = enabled() && folder.entries_.size() >= kShareFrom;
    std::size_t wake = 0;
    // Counted before LISTED is published, so the release in take or drop cannot run first and push
    // the unsigned count below zero.
    held_.fetch_add(folder.entries_.size(), std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        try {
            for (std::shared_ptr<Listing>& below : asked) {
                queue_.push_back(below);
                std::push_heap(queue_.begin(), queue_.end(), LaterPlace{});
            }
            if (shared) helpWanted_.push_back(listing);
        } catch (...) {
            // A sub-folder that missed the queue is still in subFolders_ as QUEUED, so take lists
            // it itself.
            shared = false;
        }
        if (shared || !asked.empty()) {
            // A helper woken for nothing costs the waker a system call and
            // itself a trip through the scheduler: one per folder to list,
            // unless every helper can join the reads of this one.
            wake = wakeLocked(shared ? static_cast<std::size_t>(threads_) : asked.size());
        }
    }
    // Published before the attribute reads, so the walk can go on with the entries meanwhile. The
    // release store makes the plain fields filled above visible to it.
    folder.state_.store(Listing::LISTED, std::memory_order_release);
    folder.state_.notify_all();
    for (std::size_t i = 0; i < wake; ++i) workAvailable_.notify_one();
    if (!asked.empty() && !started_.load(std::memory_order_acquire)) startWorkers();
    if (!folder.folder_) return;
    folder.work();
    folder.finishReads();
    if (shared) {
        std::lock_guard lock(mutex_);
        std::erase(helpWanted_, listing);
    }
    folder.folder_.reset();
}

void FolderPrefetch::startWorkers() {
    started_.store(true, std::memory_order_release);
    const auto helpers = static_cast<std::size_t>(threads_);
    pool_.emplace(helpers);
    // One index per helper, each serving the queue until the prefetch stops.
    pool_->begin(helpers, [this](std::size_t) { workerMain(); });
}

// Wakes helpers only when the count crosses the limit downwards: from 8200, giving back 100 leaves
// 8100 and wakes them, while giving back 5 leaves 8195 and does not.
void FolderPrefetch::release(std::size_t entries) {
    const std::size_t before = held_.fetch_sub(entries, std::memory_order_relaxed);
    if (before < kMaxHeldEntries || before - entries >= kMaxHeldEntries) return;
    std::size_t wake = 0;
    {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            wake = wakeLocked(static_cast<std::size_t>(threads_));
        }
    }
    for (std::size_t i = 0; i < wake; ++i) workAvailable_.notify_one();
}

// The caller holds mutex_ and notifies after unlocking. Moving helpers from sleeping_ to wakeUps_
// keeps two callers from counting the same sleeper: with 3 asleep and 4 wanted, the first gets 3
// and the next 0.
std::size_t FolderPrefetch::wakeLocked(std::size_t wanted) {
    const std::size_t wake = std::min(wanted, sleeping_);
    sleeping_ -= wake;
    wakeUps_ += wake;
    return wake;
}

std::shared_ptr<FolderPrefetch::Listing> FolderPrefetch::nextQueuedLocked() {
    while (!queue_.empty()) {
        std::pop_heap(queue_.begin(), queue_.end(), LaterPlace{});
        std::shared_ptr<Listing> next = std::move(queue_.back());
        queue_.pop_back();
        // Only a first look, to skip folders already taken or dropped; the exchange in workerMain
        // decides.
        if (next->state_.load(std::memory_order_relaxed) == Listing::QUEUED) return next;
    }
    return nullptr;
}

void FolderPrefetch::workerMain() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        while (!helpWanted_.empty() && !helpWanted_.back()->unclaimed()) helpWanted_.pop_back();
        if (!helpWanted_.empty()) {
            const std::shared_ptr<Listing> listing = helpWanted_.back();
            lock.unlock();
            listing->work();
            lock.lock();
            continue;
        }
        // Tested before a folder is started, not while it is listed, so the listings in progress
        // can carry the count past the limit.
        if (held_.load(std::memory_order_relaxed) < kMaxHeldEntries) {
            if (std::shared_ptr<Listing> listing = nextQueuedLocked()) {
                lock.unlock();
                int queued = Listing::QUEUED;
                if (listing->state_.compare_exchange_strong(queued, Listing::LISTING, std::memory_order_acq_rel)) {
                    list(listing);
                }
                lock.lock();
                continue;
            }
        }
        // Nothing to do: whatever comes next is handed over under the lock
        // held since the looks above, so no wake-up can be missed.
        ++sleeping_;
        workAvailable_.wait(lock, [this] { return stopping_ || wakeUps_ > 0; });
        // A helper that was handed a wake-up was already taken off sleeping_ by wakeLocked; one
        // leaving because of stopping_ takes itself off.
        if (wakeUps_ > 0) --wakeUps_;
        else --sleeping_;
    }
}

}  // namespace vesk::app
