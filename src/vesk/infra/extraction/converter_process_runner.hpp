// ConverterProcessRunner: runs one converter (pdftotext-like tools, pandoc,
// ffmpeg, the speech-to-text runner) as a child process and returns what it
// wrote on standard output. Both output streams go to files, so the child can
// never stall on a full pipe; the files live in a directory of their own
// (mode 0700) that is made for the call and removed with everything in it
// when the call returns, also after a time-out. The child runs in a process
// group of its own, so a time-out ends the converter and anything it started.
// Stateless apart from its fixed timing; concurrent calls are independent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::infra {

// The hint of every extraction failure that a tool, artifact or temporary file causes.
inline constexpr const char* kRetryExtraction = "Run `vesk system pull`, then retry extraction.";

// A private folder in the system temporary directory ("vesk-extract-" and a
// random part), mode 0700, removed recursively by the destructor. Names made
// inside it cannot be taken over by other users of the shared temporary folder.
class ExtractionScratch {
public:
    // Throws support::IoError when the folder cannot be made.
    ExtractionScratch();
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
};

class ConverterProcessRunner {
public:
    struct Timing {
        std::chrono::milliseconds processTimeout = std::chrono::minutes(5);
        std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
    };

    ConverterProcessRunner() = default;
    explicit ConverterProcessRunner(Timing timing) : timing_(timing) {}

    // Runs `command` (the executable's absolute path, then its arguments, each
    // one argument, no shell) in `workingDirectory` (the program's own when
    // absent) with an empty standard input, and returns its standard output.
    // Every failure is an AppException OPERATION_FAILED with the runner's
    // fixed messages.
    std::string executeExternalProcess(const std::vector<std::string>& command,
                                       const std::optional<std::filesystem::path>& workingDirectory) const;

    // The first 500 UTF-16 code units of `text`, followed by "..." when cut.
    static std::string truncate(std::string_view text);
    // `first` stripped unless blank, else `second` stripped.
    static std::string firstNonBlank(std::string_view first, std::string_view second);

    const Timing& timing() const { return timing_; }

private:
    Timing timing_;
};

}  // namespace vesk::infra
