// ConverterProcessRunner: runs one converter (pdftotext-like tools, pandoc,
// ffmpeg, the speech-to-text runner) as a child process and returns what it
// wrote on standard output. Both output streams go to files, so the child can
// never stall on a full pipe; the files live in a directory of their own
// (mode 0700) that is made for the call and removed with everything in it
// when the call returns, also after a time-out. The child runs in a process
// group of its own, so a time-out ends the converter and anything it started,
// with a bound on its memory, and dies with the program (ConverterLifetime).
// Stateless apart from its fixed timing; concurrent calls are independent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::infra {

// The hint of every extraction failure that a tool, artifact or temporary file causes.
inline constexpr const char* kRetryExtraction = "Run `vesk system pull`, then retry extraction.";

// Makes and removes the private scratch folders of conversions on a helper
// thread: on a filesystem with online discard a folder costs about as much to
// make and to remove as a small conversion, and the next document need not
// wait for either. Each folder is handed out once; one fresh folder is kept
// ready. The destructor returns only when every folder it made is gone.
// Thread-safe.
class ScratchFolders {
public:
    ScratchFolders() = default;
    ~ScratchFolders();
    ScratchFolders(const ScratchFolders&) = delete;
    ScratchFolders& operator=(const ScratchFolders&) = delete;

    // A new private folder (mode 0700) that nobody else was given.
    std::filesystem::path take();
    void remove(std::filesystem::path folder);
    // Blocks until every folder handed back so far is removed.
    void drain();

private:
    void run();
    void startWorker();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> pending_;
    std::optional<std::filesystem::path> spare_;
    bool wantSpare_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

// A private folder in the system temporary directory ("vesk-extract-" and a
// random part), mode 0700, removed recursively by the destructor. Names made
// inside it cannot be taken over by other users of the shared temporary folder.
class ExtractionScratch {
public:
    // Throws support::IoError when the folder cannot be made. With `folders`
    // the folder comes from and goes back to them, else it is made here and
    // removed before the destructor returns.
    explicit ExtractionScratch(ScratchFolders* folders = nullptr);
    ~ExtractionScratch();
    ExtractionScratch(const ExtractionScratch&) = delete;
    ExtractionScratch& operator=(const ExtractionScratch&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    // A new empty file "vesk-extract-<random><suffix>" in the folder.
    std::filesystem::path createTemporaryFile(std::string_view suffix) const;
    // A fresh path in the folder where no file exists, for a tool that must
    // create its output itself.
    std::filesystem::path createTemporaryOutputPath(std::string_view suffix) const;

private:
    std::filesystem::path directory_;
    ScratchFolders* remover_;
};

class ConverterProcessRunner {
public:
    // The bound of a converter's data (heap and other private writable
    // memory; reserved address space does not count). Real documents stay
    // far below it; a document that would expand past it fails on its own.
    static constexpr std::uint64_t kMemoryLimit = std::uint64_t{4} << 30;

    struct Timing {
        std::chrono::milliseconds processTimeout = std::chrono::minutes(5);
        std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
        std::uint64_t memoryLimit = kMemoryLimit;  // bytes; tests lower it
    };

    ConverterProcessRunner() = default;
    explicit ConverterProcessRunner(Timing timing, std::shared_ptr<ScratchFolders> remover = nullptr)
        : timing_(timing), remover_(std::move(remover)) {}

    // Runs `command` (the executable's absolute path, then its arguments, each
    // one argument, no shell) in `workingDirectory` (the program's own when
    // absent) with an empty standard input, and returns its standard output.
    // Every failure is an AppException OPERATION_FAILED with the runner's
    // fixed messages.
    std::string executeExternalProcess(const std::vector<std::string>& command,
                                       const std::optional<std::filesystem::path>& workingDirectory) const;
    // The same with the capture files in `scratch`, a folder the caller
    // already made for this conversion (one folder per conversion is enough).
    std::string executeExternalProcess(const std::vector<std::string>& command,
                                       const std::optional<std::filesystem::path>& workingDirectory,
                                       const ExtractionScratch* scratch) const;

    // The first 500 UTF-16 code units of `text`, followed by "..." when cut.
    static std::string truncate(std::string_view text);
    // `first` stripped unless blank, else `second` stripped.
    static std::string firstNonBlank(std::string_view first, std::string_view second);

    const Timing& timing() const { return timing_; }

private:
    Timing timing_;
    std::shared_ptr<ScratchFolders> remover_;
};

}  // namespace vesk::infra
