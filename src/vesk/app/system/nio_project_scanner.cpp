/*
 * Brings the different forms of scan down to one walk whose prepared results travel as
 * shared_ptr<void>. The scan that returns a ScanResult calls the one with a file sink, which hands
 * scanPrepared a pair of functions: one wraps each ReadFile, the other unwraps it for the sink. On
 * the way, the map of indexed files is put behind the StoredMetadata lookup. Files arrive in walk
 * order, so the collecting form sorts them afterwards with documentPathLess.
 */
#include "vesk/app/system/nio_project_scanner.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/parallel.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

int defaultReaderThreads() { return static_cast<int>(support::usefulThreadCount(8)); }

}  // namespace

// matchesEverything_ reads the member matcher_, not the parameter, which has been moved from by
// then. This relies on matcher_ being declared before it in the class.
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
    // An empty path gets here even for a match-everything pattern, and the matchers decide.
    return matcher_.matches(documentPath) || (rootMatcher_ && rootMatcher_->matches(documentPath));
}

// UTF-8 bytes already sort in UTF-16 order unless the first difference puts a
// code point from U+E000 up against one beyond U+FFFF, so the full comparison
// only runs for those.
bool NioProjectScanner::documentPathLess(std::string_view a, std::string_view b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    // When one path is a prefix of the other, the shorter sorts first. Equal paths give false, as
    // sorting requires of a less-than.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib != b.end();
    // The difference may lie inside a multi-byte character, so step back over continuation bytes
    // to its lead byte. The bytes before the difference are equal, so the index holds for both
    // paths.
    std::size_t start = static_cast<std::size_t>(ia - a.begin());
    while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
    const auto leadA = static_cast<unsigned char>(a[start]);
    const auto leadB = static_cast<unsigned char>(b[start]);
    // 0xEE is the lead byte of U+E000. U+E000 (EE 80 80) comes before U+1F600 (F0 9F 98 80) by
    // bytes, but after it in UTF-16, where the latter starts with D83D.
    if (leadA >= 0xEE && leadB >= 0xEE) return support::compareUtf16(a, b) < 0;
    // Compared as unsigned, since a signed char would put bytes from 0x80 up before ASCII.
    return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
}

NioProjectScanner::NioProjectScanner() : NioProjectScanner(defaultReaderThreads()) {}

// Zero and negative counts become 1, which reads on the caller's thread.
NioProjectScanner::NioProjectScanner(int readerThreads) : readerThreads_(std::max(readerThreads, 1)) {}

NioProjectScanner::ScanResult NioProjectScanner::scan(const domain::ProjectConfig& project,
                                                      const IndexedFiles& indexedFiles, const WarningSink& warnings,
                                                      const ProgressSink& progress) const {
    ScanResult result;
    result.unchangedDocumentPaths = scan(project, indexedFiles, warnings, progress,
                                         [&](ReadFile&& file) { result.readFiles.push_back(std::move(file)); });
    // The walk delivers "a/b.txt" before "a.txt"; sorting swaps them, as "." (0x2E) is below "/"
    // (0x2F).
    std::stable_sort(result.readFiles.begin(), result.readFiles.end(), [](const ReadFile& a, const ReadFile& b) {
        return documentPathLess(a.documentPath, b.documentPath);
    });
    return result;
}

std::vector<std::string> NioProjectScanner::scan(const domain::ProjectConfig& project,
                                                 const IndexedFiles& indexedFiles, const WarningSink& warnings,
                                                 const ProgressSink& progress, const ReadFileSink& readFiles) const {
    // The sinks are checked before the walk starts, so a missing one fails before any event is
    // delivered.
    if (!warnings) throw support::MissingValue("warnings");
    if (!progress) throw support::MissingValue("progress");
    if (!readFiles) throw support::MissingValue("readFiles");
    // The cast back to ReadFile is unchecked, so both functions must agree on the type behind the
    // shared_ptr<void>.
    return scanPrepared(
        project, indexedFiles, warnings, progress,
        [](ReadFile&& file) { return std::make_shared<ReadFile>(std::move(file)); },
        [&readFiles](std::shared_ptr<void>& file) { readFiles(std::move(*std::static_pointer_cast<ReadFile>(file))); });
}

namespace {

// The map form of the stored metadata, as the walk looks it up.
class IndexedFilesLookup final : public NioProjectScanner::StoredMetadata {
public:
    // Keeps a reference, so the map must outlive the lookup.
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
    // The temporary lookup lives until the call returns. The null sink makes the walk return the
    // unchanged paths as a list.
    return scanPrepared(project, IndexedFilesLookup(indexedFiles), warnings, progress, prepare, prepared, nullptr);
}

}  // namespace vesk::app
