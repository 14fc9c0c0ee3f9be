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

// The ignore rules of one folder on the way from the root. The folder's
// document path is the first `documentPathLength` bytes of the walk's current
// path, so the frames of a deep walk cost constant memory each.
struct IgnoreFrame {
    std::size_t documentPathLength = 0;  // 0 for the root
    std::shared_ptr<const GitignoreRules> rules;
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

// Reads the attributes of a run of one folder's entries on helper threads,
// ahead of the walk, which takes them in order. A run ends at the first entry
// that may be a sub-folder: nothing after it is read before the walk has been
// below it, so the read-ahead only brings forward reads of files the walk
// meets next, with no other file system work in between. The caller claims
// the next unread entry itself rather than wait for a helper that has not
// started it.
class AttributeReadAhead {
public:
    struct Read {
        std::atomic<bool> done{false};
        ScanFileSystem::Attributes attributes;  // following a link to what it leads to
        bool link = false;
        std::optional<std::string> failure;  // of either read
        std::exception_ptr error;            // anything else, raised where the walk takes the read
    };

    class Run {
    public:
        // `names` stay valid, and `folder` open, until finish() has returned.
        Run(const ScanFileSystem::Folder& folder, std::vector<std::string_view> names)
            : folder_(folder), names_(std::move(names)), reads_(new Read[names_.size()]) {}

        std::size_t size() const { return names_.size(); }
        bool unclaimed() const { return next_.load(std::memory_order_relaxed) < names_.size(); }

        // Claims and reads entries until none is left.
        void work() {
            while (true) {
                const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
                if (i >= names_.size()) return;
                readOne(i);
            }
        }

        // The read of entry i, helping until it is done.
        const Read& take(std::size_t i) {
            Read& read = reads_[i];
            while (!read.done.load(std::memory_order_acquire)) {
                const std::size_t claimed = next_.fetch_add(1, std::memory_order_relaxed);
                if (claimed < names_.size()) {
                    readOne(claimed);
                    continue;
                }
                while (!read.done.load(std::memory_order_acquire)) relax();
            }
            return read;
        }

        // Claims what is left and waits for the reads in flight, so that no
        // helper touches the folder or the names afterwards.
        void finish() {
            const std::size_t claimed = std::min(next_.exchange(names_.size()), names_.size());
            while (finished_.load(std::memory_order_acquire) < claimed) relax();
        }

    private:
        void readOne(std::size_t i) {
            Read& read = reads_[i];
            const std::string name(names_[i]);
            try {
                read.attributes = folder_.attributesOf(name, false);
                if (read.attributes.kind == Kind::SYMBOLIC_LINK) {
                    read.link = true;
                    read.attributes = folder_.attributesOf(name, true);
                }
            } catch (const support::IoError& failure) {
                read.failure = failure.what();
            } catch (...) {
                read.error = std::current_exception();
            }
            read.done.store(true, std::memory_order_release);
            finished_.fetch_add(1, std::memory_order_release);
        }

        const ScanFileSystem::Folder& folder_;
        std::vector<std::string_view> names_;
        std::unique_ptr<Read[]> reads_;
        std::atomic<std::size_t> next_{0};
        std::atomic<std::size_t> finished_{0};
    };

    // No helper threads for 0: enabled() is false and the walk reads alone.
    explicit AttributeReadAhead(int threads) : threads_(threads) {}
    bool enabled() const { return threads_ > 0; }

    ~AttributeReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (current_) current_->finish();
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    AttributeReadAhead(const AttributeReadAhead&) = delete;
    AttributeReadAhead& operator=(const AttributeReadAhead&) = delete;

    // Hands a run to the helpers; the caller takes its reads in order and
    // calls finish() before the folder closes.
    std::shared_ptr<Run> start(const ScanFileSystem::Folder& folder, std::vector<std::string_view> names) {
        auto run = std::make_shared<Run>(folder, std::move(names));
        if (threads_ <= 0 || run->size() < 2) return run;
        if (workers_.empty()) {
            for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { workerMain(); });
        }
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            current_ = run;
            generation_.fetch_add(1, std::memory_order_release);
            // Waking a sleeping helper costs the caller a system call, more
            // than reading a few entries itself: helpers still awake take
            // any run, sleeping ones are woken for long runs only.
            wake = sleeping_ > 0 && run->size() >= kWakeForRun;
        }
        if (wake) wake_.notify_all();
        return run;
    }

private:
    // A helper stays awake this long after its last run: the walk hands out
    // runs far more often, and a wake-up would cost the caller a system call.
    static constexpr std::chrono::microseconds kSpin{200};
    static constexpr std::size_t kWakeForRun = 4;

    void workerMain() {
        std::uint64_t seen = 0;
        while (true) {
            const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
            for (unsigned spins = 0; generation_.load(std::memory_order_acquire) == seen &&
                                     !stopping_.load(std::memory_order_relaxed);
                 ++spins) {
                relax();
                if (spins % 64 == 63 && std::chrono::steady_clock::now() >= spinUntil) break;
            }
            std::shared_ptr<Run> run;
            {
                std::unique_lock lock(mutex_);
                if (generation_.load(std::memory_order_relaxed) == seen && !stopping_) {
                    ++sleeping_;
                    wake_.wait(lock, [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
                    --sleeping_;
                }
                if (stopping_) return;
                seen = generation_.load(std::memory_order_relaxed);
                run = current_;
            }
            if (run && run->unclaimed()) run->work();
        }
    }

    const int threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Run> current_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stopping_{false};
    std::size_t sleeping_ = 0;
    std::vector<std::thread> workers_;
};

int defaultReaderThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(hardware, 1, 8));
}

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
    // Attribute reads scale to a few threads; more only wait on each other
    // in the kernel and take processors from the file readers.
    static constexpr int kReadAheadThreads = 4;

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
          readAhead_(scanner.readerThreads_ > 1 ? std::min(scanner.readerThreads_, kReadAheadThreads) : 0),
          reader_(scanner, scanner.readerThreads_, prepare) {
        for (const std::string& pattern : project.include()) includes_.push_back(Glob::compile(pattern));
        for (const std::string& pattern : project.exclude()) excludes_.push_back(Glob::compile(pattern));
        includeMatched_.assign(includes_.size(), false);
        unmatchedIncludes_ = includes_.size();
    }

    // The unchanged document paths, sorted.
    std::vector<std::string> run() {
        // Iterative, with one open folder at a time: a tree of any depth costs
        // memory in proportion to its depth and a bounded number of descriptors.
        folder_ = project_.root().string();
        documentPath_.clear();
        if (useIgnoreFiles_) frames_.push_back(readIgnoreFile(project_.root(), 0, nullptr));
        levels_.push_back(listFolder(false));
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.entries.size()) {
                leaveFolder();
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
    // One folder entry; its attributes are read when the walk reaches it (or,
    // with helper threads, just before: see AttributeReadAhead).
    struct Entry {
        std::string name;  // on disk
        // When no document path can stand for the name: its escaped spelling.
        // Otherwise its spelling in a document path when that differs from
        // the name (a name holding "\\"); empty for every other name.
        std::string spelling;
        bool representable = true;
        bool mayBeFolder = true;  // as the listing tells

        // The name as a document path spells it (representable only), or as
        // warnings name it (any entry).
        std::string_view shown() const { return spelling.empty() ? std::string_view(name) : spelling; }
    };
    // A listed folder kept open for the attribute reads of its entries, with
    // the read-ahead run in flight on it. The run ends before the folder closes.
    class OpenFolder {
    public:
        OpenFolder() = default;
        OpenFolder(OpenFolder&& other) noexcept
            : folder(std::move(other.folder)), run(std::move(other.run)), runStart(other.runStart) {}
        OpenFolder& operator=(OpenFolder&& other) noexcept {
            if (this != &other) {
                close();
                folder = std::move(other.folder);
                run = std::move(other.run);
                runStart = other.runStart;
            }
            return *this;
        }
        ~OpenFolder() { close(); }

        void endRun() {
            if (run) run->finish();
            run.reset();
        }
        void close() {
            endRun();
            folder.reset();
        }

        std::unique_ptr<ScanFileSystem::Folder> folder;
        std::shared_ptr<AttributeReadAhead::Run> run;
        std::size_t runStart = 0;  // the entry index of the run's first read
    };
    // A folder being walked: its entries in document path order and the next one.
    struct Level {
        std::vector<Entry> entries;
        std::size_t next = 0;
        std::size_t folderLength = 0;        // of folder_ before this folder was entered
        std::size_t documentPathLength = 0;  // of documentPath_ before this folder was entered
        bool hasFrame = false;
        bool throughSeparatorName = false;   // its path came from a name holding "\\"
        bool listsIgnoreFile = false;        // one of its entries is named ".gitignore"
        OpenFolder open;
    };
    // What one attribute read of an entry found.
    struct Observed {
        ScanFileSystem::Attributes attributes;  // of what a link leads to
        bool link = false;
    };

    // `listed` is the folder's level when it has just been listed: a listing
    // without the name holds no ignore file.
    IgnoreFrame readIgnoreFile(const fs::path& folder, std::size_t documentPathLength, const Level* listed) const {
        const fs::path file = folder / kIgnoreFileName;
        if (listed != nullptr && !listed->listsIgnoreFile) return {documentPathLength, nullptr};
        bool regular = false;
        try {
            const ScanFileSystem::Attributes attributes =
                listed != nullptr && listed->open.folder
                    ? listed->open.folder->attributesOf(std::string(kIgnoreFileName), true)
                    : ScanFileSystem::readAttributes(file, true);
            regular = attributes.kind == Kind::REGULAR;
        } catch (const support::IoError&) {
            regular = false;  // no ignore file here (or none that can be told apart from one)
        }
        if (!regular) return {documentPathLength, nullptr};
        std::string text;
        ScanFileSystem::InputFile input(file);
        input.readRest(text);
        auto rules = std::make_shared<const GitignoreRules>(GitignoreRules::parse(text));
        return {documentPathLength, rules->empty() ? nullptr : rules};
    }

    // Lists the current folder and keeps it open for the metadata reads of its
    // entries, until the walk goes below it or leaves it.
    Level listFolder(bool throughSeparatorName) {
        Level level;
        level.throughSeparatorName = throughSeparatorName;
        level.open.folder = std::make_unique<ScanFileSystem::Folder>(fs::path(folder_));
        for (ScanFileSystem::Folder::Listed& listed : level.open.folder->list()) {
            if (listed.name == kIgnoreFileName) level.listsIgnoreFile = true;
            Entry& entry = level.entries.emplace_back();
            entry.mayBeFolder = listed.mayBeFolder;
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
        std::vector<std::uint32_t> order(level.entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return documentPathLess(key(level.entries[a]), key(level.entries[b]));
        });
        std::vector<Entry> sorted;
        sorted.reserve(order.size());
        for (const std::uint32_t i : order) sorted.push_back(std::move(level.entries[i]));
        level.entries = std::move(sorted);
        return level;
    }

    void enterFolder(const Entry& entry) {
        Level& parent = levels_.back();
        const std::size_t folderLength = folder_.size();
        const std::size_t documentPathLength = documentPath_.size();
        const bool throughSeparatorName = parent.throughSeparatorName || entry.name.find('\\') != std::string::npos;
        folder_ += "/" + entry.name;
        if (!documentPath_.empty()) documentPath_ += "/";
        documentPath_ += entry.shown();
        // One folder open at a time: the parent is opened again, by its path,
        // when the walk comes back to it.
        parent.open.close();
        Level level;
        try {
            level = listFolder(throughSeparatorName);
        } catch (...) {
            folder_.resize(folderLength);
            documentPath_.resize(documentPathLength);
            throw;
        }
        level.folderLength = folderLength;
        level.documentPathLength = documentPathLength;
        if (useIgnoreFiles_) {
            frames_.push_back(readIgnoreFile(fs::path(folder_), documentPath_.size(), &level));
            level.hasFrame = true;
        }
        levels_.push_back(std::move(level));
    }

    void leaveFolder() {
        const Level& level = levels_.back();
        if (level.hasFrame) frames_.pop_back();
        folder_.resize(level.folderLength);
        documentPath_.resize(level.documentPathLength);
        levels_.pop_back();
    }

    // A read by full path costs the kernel a lookup of every folder on the way;
    // the open folder saves those. A folder that cannot be opened again (gone
    // since it was listed) falls back to the full path, which then names the
    // failure for each of its entries.
    // Helper threads read ahead a run of the entries up to the next that may
    // be a folder; without them every read happens here, when reached.
    Observed observe(Level& level, std::size_t index) {
        OpenFolder& open = level.open;
        const std::string& name = level.entries[index].name;
        if (!open.folder) {
            try {
                open.folder = std::make_unique<ScanFileSystem::Folder>(fs::path(folder_));
            } catch (const support::IoError&) {
                const fs::path path = fs::path(folder_) / name;
                Observed observed{ScanFileSystem::readAttributes(path, false), false};
                if (observed.attributes.kind == Kind::SYMBOLIC_LINK) {
                    observed = {ScanFileSystem::readAttributes(path, true), true};
                }
                return observed;
            }
        }
        if (!readAhead_.enabled()) {
            Observed observed{open.folder->attributesOf(name, false), false};
            if (observed.attributes.kind == Kind::SYMBOLIC_LINK) {
                observed = {open.folder->attributesOf(name, true), true};
            }
            return observed;
        }
        if (!open.run || index >= open.runStart + open.run->size()) {
            open.endRun();
            std::size_t end = index;
            while (end < level.entries.size() && !level.entries[end].mayBeFolder) ++end;
            end = std::min(end + 1, level.entries.size());
            std::vector<std::string_view> names;
            names.reserve(end - index);
            for (std::size_t i = index; i < end; ++i) names.emplace_back(level.entries[i].name);
            open.run = readAhead_.start(*open.folder, std::move(names));
            open.runStart = index;
        }
        const AttributeReadAhead::Read& read = open.run->take(index - open.runStart);
        if (read.error) std::rethrow_exception(read.error);
        if (read.failure) throw support::IoError(*read.failure);
        return {read.attributes, read.link};
    }

    std::string childPath(std::string_view name) const {
        std::string path;
        path.reserve(documentPath_.size() + 1 + name.size());
        if (!documentPath_.empty()) path.append(documentPath_).append("/");
        return path.append(name);
    }

    bool ignored(const std::string& documentPath, bool folder) const {
        for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
            if (!frame->rules) continue;
            const std::string_view relative =
                frame->documentPathLength == 0
                    ? std::string_view(documentPath)
                    : std::string_view(documentPath).substr(frame->documentPathLength + 1);
            const GitignoreRules::Verdict verdict = frame->rules->check(relative, folder);
            if (verdict != GitignoreRules::Verdict::NO_OPINION) return verdict == GitignoreRules::Verdict::IGNORED;
        }
        return false;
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
        const Entry& entry = level.entries[index];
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
            enterFolder(entry);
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
        reader_.read(fs::path(folder_) / name, std::move(documentPath), attributes.sizeBytes, modified,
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
    std::string folder_;        // the folder being walked, on disk
    std::string documentPath_;  // its document path; "" for the root
    AttributeReadAhead readAhead_;  // before the levels, whose runs it serves
    std::vector<Level> levels_;
    std::vector<IgnoreFrame> frames_;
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
