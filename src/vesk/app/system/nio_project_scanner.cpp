#include "vesk/app/system/nio_project_scanner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "vesk/app/common/app_error.hpp"
#include "vesk/app/system/ignore/gitignore_rules.hpp"
#include "vesk/app/system/scan_file_system.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/parallel.hpp"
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

// The ignore rules in force in one folder: those of the deepest folder on the
// way from the root that has any, then those above it. Folders share the
// frames above them, so a deep walk costs constant memory per ignore file.
struct IgnoreFrames {
    std::shared_ptr<const IgnoreFrames> above;
    std::shared_ptr<const GitignoreRules> rules;  // never empty
    // Of the folder the rules belong to; that folder's document path is the
    // first this many bytes of any path below it. 0 for the root.
    std::size_t documentPathLength = 0;

    // The deepest frame with an opinion decides; none: not ignored.
    static bool ignore(const IgnoreFrames* frames, std::string_view documentPath, bool folder) {
        for (; frames != nullptr; frames = frames->above.get()) {
            const std::string_view relative =
                frames->documentPathLength == 0 ? documentPath : documentPath.substr(frames->documentPathLength + 1);
            const GitignoreRules::Verdict verdict = frames->rules->check(relative, folder);
            if (verdict != GitignoreRules::Verdict::NO_OPINION) return verdict == GitignoreRules::Verdict::IGNORED;
        }
        return false;
    }
};

// Every file the walk decides to read goes to helper threads; the caller's
// thread hands warnings, unchanged paths and read results to the context in
// exactly the order a single-threaded walk would produce them.
class OrderedReader {
public:
    // What the caller's work on a read file made of it, on the thread that read it.
    using Prepare = std::function<std::shared_ptr<void>(NioProjectScanner::ReadFile&&)>;
    // Gets the reading's warnings, then the prepared result or the failure of preparing it.
    using Consumer = std::function<void(std::vector<std::string>& warnings, std::shared_ptr<void>& prepared,
                                        const std::exception_ptr& prepareFailure)>;

    OrderedReader(const NioProjectScanner& scanner, int threads, const Prepare& prepare)
        : scanner_(scanner), threads_(threads), prepare_(prepare) {}

    ~OrderedReader() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        workAvailable_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    OrderedReader(const OrderedReader&) = delete;
    OrderedReader& operator=(const OrderedReader&) = delete;

    // An event that needs no file read: it runs as soon as every earlier read
    // has been handed over (at once when none is waiting).
    template <class Event>
    void then(Event&& event) {
        if (order_.empty()) {
            event();
            return;
        }
        order_.emplace_back(std::function<void()>(std::forward<Event>(event)));
        // A read held back for a batch that never fills (one changed file
        // among many unchanged ones) would keep every later event waiting,
        // with its path, until the walk ends: hand it over now, and keep the
        // waiting events as bounded as the reads.
        submit();
        drain(false);
        while (order_.size() > kMaxWaitingSteps) drainOne();
    }

    void read(fs::path file, std::string documentPath, std::int64_t size, std::int64_t modified,
              const Consumer& consumer) {
        if (threads_ <= 1) {
            Job job(std::move(file), std::move(documentPath), size, modified);
            run(job);
            rethrowOrConsume(job, consumer);
            return;
        }
        startWorkers();
        auto job = std::make_shared<Job>(std::move(file), std::move(documentPath), size, modified);
        unsubmitted_.push_back(job);
        if (unsubmitted_.size() >= kSubmitBatch) submit();
        order_.emplace_back(Pending{job, consumer});
        ++inFlight_;
        drain(false);
        // Bounded read-ahead keeps memory flat however many files wait.
        while (inFlight_ > static_cast<std::size_t>(threads_) * 4) drainOne();
    }

    void finish() { drain(true); }

private:
    // Waking a sleeping thread costs the caller a system call, which used to
    // take half of the walk's time on the caller's thread. So jobs are handed
    // over a few at a time, and a sleeping worker is woken only when the
    // workers already awake have more than a few jobs each waiting.
    static constexpr std::size_t kSubmitBatch = 8;
    static constexpr std::size_t kQueuedPerAwakeWorker = 4;
    static constexpr std::size_t kMaxWaitingSteps = 1024;

    struct Job {
        Job(fs::path f, std::string path, std::int64_t s, std::int64_t m)
            : file(std::move(f)), documentPath(std::move(path)), size(s), modified(m) {}
        fs::path file;
        std::string documentPath;
        std::int64_t size;
        std::int64_t modified;
        std::vector<std::string> warnings;
        std::shared_ptr<void> prepared;
        std::exception_ptr failure;         // of reading: nothing is handed over
        std::exception_ptr prepareFailure;  // raised after the warnings
        bool done = false;
    };
    struct Pending {
        std::shared_ptr<Job> job;
        Consumer consumer;
    };
    using Step = std::variant<std::function<void()>, Pending>;

    void run(Job& job) const {
        try {
            NioProjectScanner::ReadFile file =
                scanner_.readFile(job.file, job.documentPath, job.size, job.modified,
                                  [&job](const std::string& warning) { job.warnings.push_back(warning); });
            try {
                job.prepared = prepare_(std::move(file));
            } catch (...) {
                job.prepareFailure = std::current_exception();
            }
        } catch (...) {
            job.failure = std::current_exception();
        }
    }

    static void rethrowOrConsume(Job& job, const Consumer& consumer) {
        if (job.failure) std::rethrow_exception(job.failure);
        consumer(job.warnings, job.prepared, job.prepareFailure);
    }

    void startWorkers() {
        if (!workers_.empty()) return;
        for (int i = 0; i < threads_; ++i) {
            workers_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                while (true) {
                    if (stopping_) return;
                    if (queue_.empty()) {
                        // Asleep until a submission hands this thread a wake-up.
                        ++sleeping_;
                        workAvailable_.wait(lock, [this] { return stopping_ || wakeUps_ > 0; });
                        if (wakeUps_ > 0) --wakeUps_;
                        continue;
                    }
                    std::shared_ptr<Job> job = std::move(queue_.front());
                    queue_.pop_front();
                    lock.unlock();
                    run(*job);
                    lock.lock();
                    job->done = true;
                    if (callerWaiting_) jobDone_.notify_all();
                }
            });
        }
    }

    // Hands the jobs held back so far to the workers.
    void submit() {
        if (unsubmitted_.empty()) return;
        std::size_t wake = 0;
        {
            std::lock_guard lock(mutex_);
            for (std::shared_ptr<Job>& job : unsubmitted_) queue_.push_back(std::move(job));
            const std::size_t awake = static_cast<std::size_t>(threads_) - sleeping_;
            const std::size_t wanted = (queue_.size() + kQueuedPerAwakeWorker - 1) / kQueuedPerAwakeWorker;
            if (wanted > awake) wake = std::min(wanted - awake, sleeping_);
            sleeping_ -= wake;
            wakeUps_ += wake;
        }
        unsubmitted_.clear();
        for (std::size_t i = 0; i < wake; ++i) workAvailable_.notify_one();
    }

    // Hands over the steps at the front whose reads are done; with `wait`,
    // waits for each in turn until none is left.
    void drain(bool wait) {
        while (!order_.empty()) {
            if (auto* pending = std::get_if<Pending>(&order_.front())) {
                if (!wait && !isDone(*pending->job)) return;
            }
            drainOne();
        }
    }

    void drainOne() {
        Step step = std::move(order_.front());
        order_.pop_front();
        if (auto* event = std::get_if<std::function<void()>>(&step)) {
            (*event)();
            return;
        }
        Pending& pending = std::get<Pending>(step);
        submit();  // the job waited for may still be held back here
        {
            std::unique_lock lock(mutex_);
            if (!pending.job->done) {
                callerWaiting_ = true;
                jobDone_.wait(lock, [&] { return pending.job->done; });
                callerWaiting_ = false;
            }
        }
        --inFlight_;
        rethrowOrConsume(*pending.job, pending.consumer);
    }

    bool isDone(const Job& job) {
        std::lock_guard lock(mutex_);
        return job.done;
    }

    const NioProjectScanner& scanner_;
    const int threads_;
    const Prepare& prepare_;
    std::deque<Step> order_;  // touched by the caller's thread only
    std::size_t inFlight_ = 0;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable jobDone_;
    std::vector<std::shared_ptr<Job>> unsubmitted_;  // touched by the caller's thread only
    std::deque<std::shared_ptr<Job>> queue_;
    std::size_t sleeping_ = 0;  // workers asleep and not yet handed a wake-up
    std::size_t wakeUps_ = 0;   // wake-ups handed out and not yet taken
    bool callerWaiting_ = false;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// A short wait for another thread's few microseconds of work, without giving
// up the processor.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Lists folders, and reads the attributes of their entries, on helper threads
// ahead of the walk. Every listing asks in turn for the sub-folders the walk
// will enter (skipped names and ignore rules applied as the walk applies them,
// so an ignored folder is never opened), and helpers take the one the walk
// reaches first of those not started: the listings and attribute reads, most
// of a walk's time, run in parallel while the walk still decides everything
// in its own order. A sub-folder the walk does not enter after all (no longer
// a folder when its attributes were read) is dropped with everything listed
// below it. The entries listed and not yet taken are bounded, and the walk
// lists a folder no helper has started itself rather than wait.
template <class Entry>
class FolderPrefetch {
public:
    struct Read {
        std::atomic<bool> done{false};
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

        static std::shared_ptr<const Place> below(const std::shared_ptr<const Place>& parent, std::size_t entry) {
            return std::make_shared<const Place>(
                Place{parent, static_cast<std::uint32_t>(entry), parent ? parent->depth + 1 : 0});
        }

        // Whether the walk reaches `a` before `b`: folders above first, then
        // by entry where the ways part.
        static bool before(const Place* a, const Place* b) {
            const Place* x = a;
            const Place* y = b;
            while (x->depth > y->depth) x = x->parent.get();
            while (y->depth > x->depth) y = y->parent.get();
            if (x == y) return a->depth < b->depth;
            while (x->parent != y->parent) {
                x = x->parent.get();
                y = y->parent.get();
            }
            return x->entry < y->entry;
        }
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
        std::string documentPathOf(std::string_view name) const {
            std::string path;
            path.reserve(documentPath_.size() + 1 + name.size());
            if (!documentPath_.empty()) path.append(documentPath_).append("/");
            return path.append(name);
        }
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
        const Read& read(std::size_t i) {
            Read& read = reads_[i];
            while (!read.done.load(std::memory_order_acquire)) {
                const std::size_t claimed = next_.fetch_add(1, std::memory_order_relaxed);
                if (claimed < entries_.size()) {
                    readOne(claimed);
                    continue;
                }
                while (!read.done.load(std::memory_order_acquire)) relax();
            }
            return read;
        }

    private:
        friend class FolderPrefetch;
        enum State : int { QUEUED, LISTING, LISTED, DROPPED };

        bool unclaimed() const { return next_.load(std::memory_order_relaxed) < entries_.size(); }

        void work() {
            while (true) {
                const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
                if (i >= entries_.size()) return;
                readOne(i);
            }
        }

        // Claims what is left and waits for the reads in flight, so that no
        // other thread touches the folder afterwards.
        void finishReads() {
            const std::size_t claimed = std::min(next_.exchange(entries_.size()), entries_.size());
            while (finished_.load(std::memory_order_acquire) < claimed) relax();
        }

        void readOne(std::size_t i) {
            Read& read = reads_[i];
            const std::string& name = entries_[i].name;
            try {
                read.attributes = folder_->attributesOf(name, false);
                if (read.attributes.kind == ScanFileSystem::Attributes::Kind::SYMBOLIC_LINK) {
                    read.link = true;
                    read.attributes = folder_->attributesOf(name, true);
                }
            } catch (const support::IoError& failure) {
                read.failure = std::make_unique<std::string>(failure.what());
            } catch (...) {
                read.error = std::current_exception();
            }
            read.done.store(true, std::memory_order_release);
            finished_.fetch_add(1, std::memory_order_release);
        }

        void waitUntilListed() const {
            for (unsigned spins = 0; state_.load(std::memory_order_acquire) != LISTED; ++spins) {
                if (spins < 4096) relax();
                else std::this_thread::yield();
            }
        }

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
        std::atomic<std::size_t> finished_{0};
    };

    // No helper threads for 0: every folder is listed where it is taken.
    FolderPrefetch(int threads, bool useIgnoreFiles, Arrange arrange, MayEnter mayEnter)
        : threads_(threads), useIgnoreFiles_(useIgnoreFiles), arrange_(arrange), mayEnter_(mayEnter) {}

    ~FolderPrefetch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            handOvers_.fetch_add(1, std::memory_order_release);
        }
        workAvailable_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    FolderPrefetch(const FolderPrefetch&) = delete;
    FolderPrefetch& operator=(const FolderPrefetch&) = delete;

    // The folder's listing, listed here unless a helper has started it; its
    // entries' attributes may still be being read. Raises the listing's failure.
    void take(const std::shared_ptr<Listing>& listing) {
        int queued = Listing::QUEUED;
        if (listing->state_.compare_exchange_strong(queued, Listing::LISTING, std::memory_order_acq_rel)) {
            list(listing);
        } else {
            listing->waitUntilListed();
        }
        release(listing->entries_.size());
        if (listing->failure_) std::rethrow_exception(listing->failure_);
    }

    // A folder asked for that the walk does not enter after all, with every
    // folder asked for below it.
    void drop(std::shared_ptr<Listing> listing) {
        std::vector<std::shared_ptr<Listing>> pending{std::move(listing)};
        std::size_t released = 0;
        while (!pending.empty()) {
            const std::shared_ptr<Listing> next = std::move(pending.back());
            pending.pop_back();
            int queued = Listing::QUEUED;
            if (next->state_.compare_exchange_strong(queued, Listing::DROPPED, std::memory_order_acq_rel)) continue;
            next->waitUntilListed();
            released += next->entries_.size();
            for (std::shared_ptr<Listing>& below : next->subFolders_) {
                if (below) pending.push_back(std::move(below));
            }
        }
        release(released);
    }

private:
    // Listed entries the walk has not taken yet, before helpers wait for it:
    // bounds the memory a walk far behind its helpers holds.
    static constexpr std::size_t kMaxHeldEntries = 8192;
    // A folder this large has its entries read by every helper free to join.
    static constexpr std::size_t kShareFrom = 64;
    // How long a helper out of work stays awake before it sleeps.
    static constexpr std::chrono::microseconds kSpin{200};

    struct LaterPlace {
        bool operator()(const std::shared_ptr<Listing>& a, const std::shared_ptr<Listing>& b) const {
            return Place::before(b->place_.get(), a->place_.get());
        }
    };

    // The folder's ignore file parsed; null when it has none or no rules.
    static std::shared_ptr<const GitignoreRules> readIgnoreFile(const Listing& folder) {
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

    void list(const std::shared_ptr<Listing>& listing) {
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
            asked.clear();
            folder.subFolders_.clear();
        }
        bool shared = enabled() && folder.entries_.size() >= kShareFrom;
        std::size_t wake = 0;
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
                shared = false;
            }
            if (shared || !asked.empty()) {
                wake = wakeLocked(static_cast<std::size_t>(threads_));
                handOvers_.fetch_add(1, std::memory_order_release);
            }
        }
        folder.state_.store(Listing::LISTED, std::memory_order_release);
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

    bool enabled() const { return threads_ > 0; }

    // Started by the first listing that hands out work, which only the
    // walk's thread can have run.
    void startWorkers() {
        started_.store(true, std::memory_order_release);
        for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { workerMain(); });
    }

    // Taking a listing costs the walk no lock unless helpers wait for room.
    void release(std::size_t entries) {
        const std::size_t before = held_.fetch_sub(entries, std::memory_order_relaxed);
        if (before < kMaxHeldEntries || before - entries >= kMaxHeldEntries) return;
        std::size_t wake = 0;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty()) {
                wake = wakeLocked(static_cast<std::size_t>(threads_));
                handOvers_.fetch_add(1, std::memory_order_release);
            }
        }
        for (std::size_t i = 0; i < wake; ++i) workAvailable_.notify_one();
    }

    // Hands up to `wanted` sleeping helpers a wake-up; returns how many to notify.
    std::size_t wakeLocked(std::size_t wanted) {
        const std::size_t wake = std::min(wanted, sleeping_);
        sleeping_ -= wake;
        wakeUps_ += wake;
        return wake;
    }

    // The queued folder the walk reaches first; null when none.
    std::shared_ptr<Listing> nextQueuedLocked() {
        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), LaterPlace{});
            std::shared_ptr<Listing> next = std::move(queue_.back());
            queue_.pop_back();
            if (next->state_.load(std::memory_order_relaxed) == Listing::QUEUED) return next;
        }
        return nullptr;
    }

    void workerMain() {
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
            // Awake a while before sleeping: work comes far more often than
            // a wake-up costs the thread that hands it over a system call.
            const std::uint64_t seen = handOvers_.load(std::memory_order_acquire);
            lock.unlock();
            const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
            for (unsigned spins = 0; handOvers_.load(std::memory_order_acquire) == seen; ++spins) {
                relax();
                if (spins % 64 == 63 && std::chrono::steady_clock::now() >= spinUntil) break;
            }
            lock.lock();
            if (stopping_ || handOvers_.load(std::memory_order_relaxed) != seen) continue;
            ++sleeping_;
            workAvailable_.wait(lock, [this] { return stopping_ || wakeUps_ > 0; });
            if (wakeUps_ > 0) --wakeUps_;
            else --sleeping_;
        }
    }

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
    std::atomic<std::uint64_t> handOvers_{0};  // counts every hand-over of work, for helpers awake
    bool stopping_ = false;
    std::atomic<bool> started_{false};
    std::vector<std::thread> workers_;
};

int defaultReaderThreads() { return static_cast<int>(support::usefulThreadCount(8)); }

}  // namespace

NioProjectScanner::Glob::Glob(GlobMatcher matcher, std::optional<GlobMatcher> rootMatcher)
    : matcher_(std::move(matcher)),
      rootMatcher_(std::move(rootMatcher)),
      matchesEverything_(matcher_.pattern() == "**/*" || matcher_.pattern() == "**") {}

NioProjectScanner::Glob NioProjectScanner::Glob::compile(std::string_view pattern) {
    std::optional<GlobMatcher> rootMatcher;
    if (pattern.substr(0, 3) == "**/") rootMatcher = GlobMatcher::compile(pattern.substr(3));
    return Glob(GlobMatcher::compile(pattern), std::move(rootMatcher));
}

bool NioProjectScanner::Glob::matches(std::string_view documentPath) const {
    // The default include accepts every document path: "**/*" one with a folder,
    // its root matcher "*" one without. Walks of large trees meet it per file.
    if (matchesEverything_ && !documentPath.empty()) return true;
    return matcher_.matches(documentPath) || (rootMatcher_ && rootMatcher_->matches(documentPath));
}

// UTF-8 bytes already sort in UTF-16 order unless the first difference puts a
// code point from U+E000 up against one beyond U+FFFF, so the full comparison
// only runs for those.
bool NioProjectScanner::documentPathLess(std::string_view a, std::string_view b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib != b.end();
    std::size_t start = static_cast<std::size_t>(ia - a.begin());
    while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
    const auto leadA = static_cast<unsigned char>(a[start]);
    const auto leadB = static_cast<unsigned char>(b[start]);
    if (leadA >= 0xEE && leadB >= 0xEE) return support::compareUtf16(a, b) < 0;
    return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
}

NioProjectScanner::NioProjectScanner() : NioProjectScanner(defaultReaderThreads()) {}

NioProjectScanner::NioProjectScanner(int readerThreads) : readerThreads_(std::max(readerThreads, 1)) {}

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
    // One folder entry, as listed; its attributes are read by the prefetch.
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
    using Prefetch = FolderPrefetch<Entry>;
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

NioProjectScanner::ScanResult NioProjectScanner::scan(const domain::ProjectConfig& project,
                                                      const IndexedFiles& indexedFiles, const WarningSink& warnings,
                                                      const ProgressSink& progress) const {
    ScanResult result;
    result.unchangedDocumentPaths = scan(project, indexedFiles, warnings, progress,
                                         [&](ReadFile&& file) { result.readFiles.push_back(std::move(file)); });
    std::stable_sort(result.readFiles.begin(), result.readFiles.end(), [](const ReadFile& a, const ReadFile& b) {
        return documentPathLess(a.documentPath, b.documentPath);
    });
    return result;
}

std::vector<std::string> NioProjectScanner::scan(const domain::ProjectConfig& project,
                                                 const IndexedFiles& indexedFiles, const WarningSink& warnings,
                                                 const ProgressSink& progress, const ReadFileSink& readFiles) const {
    if (!warnings) throw support::MissingValue("warnings");
    if (!progress) throw support::MissingValue("progress");
    if (!readFiles) throw support::MissingValue("readFiles");
    return scanPrepared(
        project, indexedFiles, warnings, progress,
        [](ReadFile&& file) { return std::make_shared<ReadFile>(std::move(file)); },
        [&readFiles](std::shared_ptr<void>& file) { readFiles(std::move(*std::static_pointer_cast<ReadFile>(file))); });
}

namespace {

// The map form of the stored metadata, as the walk looks it up.
class IndexedFilesLookup final : public NioProjectScanner::StoredMetadata {
public:
    explicit IndexedFilesLookup(const NioProjectScanner::IndexedFiles& files) : files_(files) {}
    std::optional<NioProjectScanner::SourceMetadata> find(std::string_view documentPath) const override {
        const auto found = files_.find(std::string(documentPath));
        if (found == files_.end()) return std::nullopt;
        return found->second;
    }

private:
    const NioProjectScanner::IndexedFiles& files_;
};

}  // namespace

std::vector<std::string> NioProjectScanner::scanPrepared(const domain::ProjectConfig& project,
                                                         const IndexedFiles& indexedFiles, const WarningSink& warnings,
                                                         const ProgressSink& progress, const PrepareAny& prepare,
                                                         const PreparedSinkAny& prepared) const {
    return scanPrepared(project, IndexedFilesLookup(indexedFiles), warnings, progress, prepare, prepared, nullptr);
}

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
