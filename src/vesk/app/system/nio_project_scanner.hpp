// NioProjectScanner: walks one project folder for the scan phase, picks the files
// that belong to it (skipped folders, links, ".gitignore", include and exclude
// globs), and reads and classifies every new or changed file. Stateless and
// shareable; a walk runs on the caller's thread, which alone decides and calls
// the sinks, while folders are listed and their entries' attributes read just
// ahead of it, and files read (and prepared), on helper threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/app/system/ignore/glob_matcher.hpp"
#include "vesk/domain/config/project_config.hpp"
#include "vesk/domain/document/file_type.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::app {

class NioProjectScanner {
public:
    static constexpr std::size_t kHeadSize = 8192;
    static constexpr std::int64_t kTextSizeLimit = 8388608;
    static constexpr double kControlRatioLimit = 0.02;
    static constexpr std::string_view kIgnoreFileName = ".gitignore";

    // The stored metadata of one indexed file.
    struct SourceMetadata {
        std::int64_t modifiedTimeNs = 0;
        std::int64_t sizeBytes = 0;
        bool operator==(const SourceMetadata&) const = default;
    };

    // One include or exclude pattern. A pattern starting with "**/" also
    // matches files directly in the root, which "**/" alone would not.
    class Glob {
    public:
        // Throws domain::GlobSyntaxError for a pattern the configuration refuses.
        static Glob compile(std::string_view pattern);
        bool matches(std::string_view documentPath) const;
        const GlobMatcher& matcher() const { return matcher_; }
        const std::optional<GlobMatcher>& rootMatcher() const { return rootMatcher_; }

    private:
        Glob(GlobMatcher matcher, std::optional<GlobMatcher> rootMatcher);
        GlobMatcher matcher_;
        std::optional<GlobMatcher> rootMatcher_;
        bool matchesEverything_;
    };

    // The outcome of reading one new or changed file.
    struct ReadFile {
        std::string documentPath;
        domain::FileType fileType = domain::FileType::OTHER;
        std::int64_t sizeBytes = 0;        // from the walk's attributes; of the bytes read for a text file
        std::int64_t modifiedTimeNs = 0;   // from the walk's attributes
        std::optional<std::string> sourceHash;   // SHA-256 of the bytes of a rich, media or oversized file
        std::optional<std::string> decodedText;  // the whole text of an accepted text file
        bool failed = false;                     // a text file above the size limit
        // An input/output failure kept the file from being read (a permission
        // taken away for a moment, a device error): not up to date, so the next
        // scan reads it again.
        bool readFailed = false;
        // SHA-256 of decodedText, taken where the text was read so that the
        // digest work shares the reader threads; present exactly with the text.
        std::optional<std::string> decodedTextHash;

        bool operator==(const ReadFile&) const = default;
    };

    struct ScanResult {
        std::vector<ReadFile> readFiles;                  // sorted by documentPath
        std::vector<std::string> unchangedDocumentPaths;  // sorted
        bool operator==(const ScanResult&) const = default;
    };

    using IndexedFiles = std::unordered_map<std::string, SourceMetadata>;
    // Stored metadata as the walk looks it up, for callers that keep it in a
    // more compact form than IndexedFiles.
    class StoredMetadata {
    public:
        virtual ~StoredMetadata() = default;
        virtual std::optional<SourceMetadata> find(std::string_view documentPath) const = 0;
    };
    using UnchangedSink = std::function<void(std::string&&)>;
    using WarningSink = std::function<void(const std::string&)>;
    using ProgressSink = std::function<void(std::int64_t)>;
    using ReadFileSink = std::function<void(ReadFile&&)>;

    // Raised by decodeUtf8 for malformed input; the message says where.
    class MalformedInput : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Reads with as many helper threads as this process has processors, up to eight.
    NioProjectScanner();
    // 1 reads every file on the caller's thread; the results are the same.
    explicit NioProjectScanner(int readerThreads);

    // Walks project.root. A root that is not a readable folder is INVALID_REQUEST;
    // an input/output failure outside the per-entry attribute reads (a folder
    // that cannot be listed, an ignore file that cannot be read) is
    // OPERATION_FAILED. Problems with single entries become warnings.
    ScanResult scan(const domain::ProjectConfig& project, const IndexedFiles& indexedFiles,
                    const WarningSink& warnings, const ProgressSink& progress) const;

    // The same walk, keeping no read file: each goes to `readFiles` on the
    // caller's thread, after the warnings of its reading and before its progress
    // count, in walk order. That is each folder's entries by name with a
    // sub-folder walked where its name falls, so not sorted order: "a/b.txt"
    // arrives before "a.txt". Returns the unchanged document paths, sorted.
    std::vector<std::string> scan(const domain::ProjectConfig& project, const IndexedFiles& indexedFiles,
                                  const WarningSink& warnings, const ProgressSink& progress,
                                  const ReadFileSink& readFiles) const;

    // The same walk again, with `prepare` run on each read file where it was
    // read (a helper thread, when there are any) and its result going to
    // `prepared` in place of the file, in the same order and at the same point
    // among the events. For work that depends on the file alone; a failure of
    // `prepare` is raised on the caller's thread where the sink would have run.
    template <class Prepared>
    std::vector<std::string> scan(const domain::ProjectConfig& project, const IndexedFiles& indexedFiles,
                                  const WarningSink& warnings, const ProgressSink& progress,
                                  const std::function<Prepared(ReadFile&&)>& prepare,
                                  const std::function<void(Prepared&&)>& prepared) const {
        if (!prepare) throw support::MissingValue("prepare");
        if (!prepared) throw support::MissingValue("prepared");
        return scanPrepared(
            project, indexedFiles, warnings, progress,
            [&prepare](ReadFile&& file) { return std::make_shared<Prepared>(prepare(std::move(file))); },
            [&prepared](std::shared_ptr<void>& result) {
                prepared(std::move(*std::static_pointer_cast<Prepared>(result)));
            });
    }

    // The same walk over metadata the caller keeps; each unchanged document
    // path goes to `unchanged` on the caller's thread, at its place among the
    // events (before its progress count), instead of into a returned list.
    template <class Prepared>
    void scan(const domain::ProjectConfig& project, const StoredMetadata& stored, const WarningSink& warnings,
              const ProgressSink& progress, const std::function<Prepared(ReadFile&&)>& prepare,
              const std::function<void(Prepared&&)>& prepared, const UnchangedSink& unchanged) const {
        if (!prepare) throw support::MissingValue("prepare");
        if (!prepared) throw support::MissingValue("prepared");
        if (!unchanged) throw support::MissingValue("unchanged");
        scanPrepared(
            project, stored, warnings, progress,
            [&prepare](ReadFile&& file) { return std::make_shared<Prepared>(prepare(std::move(file))); },
            [&prepared](std::shared_ptr<void>& result) {
                prepared(std::move(*std::static_pointer_cast<Prepared>(result)));
            },
            &unchanged);
    }

    // Reads and classifies one file with the size and time the walk saw.
    // Never fails for input/output reasons: those become warnings.
    ReadFile readFile(const std::filesystem::path& file, const std::string& documentPath, std::int64_t sizeBytes,
                      std::int64_t modifiedTimeNs, const WarningSink& warnings) const;

    // Ordinal order of UTF-16 code units: the order of document paths in every
    // list the scanner returns.
    static bool documentPathLess(std::string_view a, std::string_view b);

    // Signatures first, then the office and EPUB extensions, then empty is
    // text, then strict UTF-8 with few control characters is text.
    static domain::FileType detectFileType(std::string_view head, bool complete, std::string_view documentPath);
    static std::optional<domain::FileType> documentTypeFromExtension(std::string_view documentPath);
    // The well-formed text of `bytes`. Without endOfInput a multi-byte sequence
    // cut off at the end is left out instead of refused.
    static std::string_view decodeUtf8(std::string_view bytes, bool endOfInput);
    static bool hasAcceptableControlRatio(std::string_view text);
    // seconds x 10^9 + nanos; overflow gives 0 before the epoch and the
    // largest value after it; anything below 1 gives 0.
    static std::int64_t modifiedTimeNanos(std::int64_t seconds, std::int64_t nanos);

private:
    class Walk;
    using PrepareAny = std::function<std::shared_ptr<void>(ReadFile&&)>;
    using PreparedSinkAny = std::function<void(std::shared_ptr<void>&)>;

    std::vector<std::string> scanPrepared(const domain::ProjectConfig& project, const IndexedFiles& indexedFiles,
                                          const WarningSink& warnings, const ProgressSink& progress,
                                          const PrepareAny& prepare, const PreparedSinkAny& prepared) const;
    // Without `unchanged`, the unchanged paths are collected and returned, sorted.
    std::vector<std::string> scanPrepared(const domain::ProjectConfig& project, const StoredMetadata& stored,
                                          const WarningSink& warnings, const ProgressSink& progress,
                                          const PrepareAny& prepare, const PreparedSinkAny& prepared,
                                          const UnchangedSink* unchanged) const;

    int readerThreads_;
};

}  // namespace vesk::app
