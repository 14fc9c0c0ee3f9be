/*
 * Fetches, verifies and installs the artifacts listed in a manifest. Data moves in one direction:
 * a download or an import puts a package under its digest in the package directory, rebuildLive
 * unpacks the packages of this platform into a staging tree, and publishLive renames that tree
 * into place. Every file or tree is first built under a unique dotted name beside its target, so a
 * failure midway leaves the published one as it was. Packages must be in place before rebuildLive
 * runs, because unpacking does not check digests again. The public pull, export and import
 * operations turn their failures into AppException through guarded.
 */
#include "vesk/infra/runtime/managed_artifacts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "vesk/app/common/app_error.hpp"
#include "vesk/domain/recipe/recipe_id.hpp"
#include "vesk/infra/runtime/package_archive.hpp"
#include "vesk/infra/runtime/package_unpacker.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/host_platform.hpp"
#include "vesk/support/json.hpp"
#include "vesk/support/paths.hpp"
#include "vesk/support/resources.hpp"
#include "vesk/support/text.hpp"

namespace fs = std::filesystem;

namespace vesk::infra {
namespace {

using app::AppError;
using app::AppException;
using app::ProgressEvent;
using support::IoError;

constexpr auto kRequestTimeout = std::chrono::hours(2);
// Shortest gap between two byte events of one download, apart from the closing one.
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

constexpr const char* kPullFailed = "Managed artifact pull failed.";
constexpr const char* kPullRemedy =
    "Check network access, disk space then retry. If this machine is offline, consider `vesk system pull --import "
    "<arc.zip>`.";
constexpr const char* kExportFailed = "Managed artifact export failed.";
constexpr const char* kExportRemedy = "Check disk space, network access, and the destination path, then retry.";
constexpr const char* kImportFailed = "Managed artifact import failed.";
constexpr const char* kImportRemedy =
    "Check ZIP completeness and integrity, disk space, filesystem permissions, and atomic-move support, then retry.";
constexpr const char* kImportRowsRemedy =
    "Possible causes include missing, duplicate, or invalid archive entries, insufficient disk space, filesystem "
    "permissions, or unsupported atomic moves. Check the archive and local storage, or run `vesk system pull` to "
    "download and rebuild the artifacts.";
constexpr const char* kUnverifiedRemedy =
    "This build cannot check what it would download. Use a Vesk release whose artifact digests were verified.";
// Import passes this text to guarded in place of the default, which speaks of downloads and is
// used by pull and export.
constexpr const char* kUnverifiedImportRemedy =
    "This build has no digest to check an imported package against, so it imports none. Use a Vesk release whose "
    "artifact digests were verified.";

// A manifest row whose digest was never filled in: nothing may be fetched or
// accepted for it, since nothing could be checked.
class UnverifiedDigest : public IoError {
public:
    explicit UnverifiedDigest(const ArtifactRow& row)
        : IoError("The artifact manifest of this build carries no verified SHA-256 digest for " + row.id + " " +
                  row.version + ".") {}
};

// Throws at the first bad row, so callers run it before any transfer to fail without having
// fetched anything. Digests are compared as plain strings and double as file names, so their exact
// spelling matters.
void requireVerifiedDigests(const std::vector<ArtifactRow>& rows) {
    for (const ArtifactRow& row : rows) {
        if (!support::Hashing::isLowercaseSha256(row.sha256)) throw UnverifiedDigest(row);
    }
}

// Runs `body`; an AppException passes, everything else becomes the
// operation's failure with the cause attached.
template <class F>
auto guarded(const char* failed, const char* remedy, F&& body, const char* unverifiedRemedy = kUnverifiedRemedy)
    -> decltype(body()) {
    try {
        return body();
    } catch (const AppException&) {
        // Keeps a message and remedy that were already chosen, such as the row-by-row failure list
        // that importArchive throws from inside its body.
        throw;
    } catch (const UnverifiedDigest&) {
        // UnverifiedDigest is an IoError, so this handler has to stand before the catch-all;
        // otherwise the user would be told to check the network or the disk, which cannot help.
        throw AppException(AppError::Code::OPERATION_FAILED, failed, unverifiedRemedy, std::current_exception());
    } catch (...) {
        throw AppException(AppError::Code::OPERATION_FAILED, failed, remedy, std::current_exception());
    }
}

// Never throws for a filesystem error, so it can run inside a catch block without replacing the
// exception in flight. A path that was already renamed away is no problem either.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string requireString(const support::Json& row, const char* key, bool required) {
    auto it = row.find(key);
    // An explicit JSON null counts the same as an absent key.
    if (it == row.end() || it->is_null()) {
        if (required) throw std::runtime_error(std::string("missing \"") + key + "\"");
        return {};
    }
    if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

ArtifactRow parseRow(const support::Json& json) {
    if (!json.is_object()) throw std::runtime_error("an artifact row must be an object");
    ArtifactRow row;
    row.id = requireString(json, "id", true);
    row.version = requireString(json, "version", true);
    // An absent or null platform stays nullopt, and the constructor then never selects the row for
    // a platform. Such a row is still part of allArtifacts_, so exports include it.
    if (auto it = json.find("platform"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) throw std::runtime_error("\"platform\" must be a string");
        row.platform = it->get<std::string>();
    }
    row.url = requireString(json, "url", true);
    row.sha256 = requireString(json, "sha256", true);
    row.format = requireString(json, "format", true);
    if (auto it = json.find("stripComponents"); it != json.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw std::runtime_error("\"stripComponents\" must be an integer");
        row.stripComponents = it->get<std::int32_t>();
    }
    row.entry = requireString(json, "entry", true);
    if (auto it = json.find("executable"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean()) throw std::runtime_error("\"executable\" must be a boolean");
        row.executable = it->get<bool>();
    }
    return row;
}

// Emits the byte events of one download, at most one per interval.
class DownloadProgress {
public:
    DownloadProgress(std::string message, const app::ArtifactProvisioner::ProgressListener& listener)
        : message_(std::move(message)), listener_(listener) {}

    // A negative total means that the length is not known.
    void setTotal(std::int64_t total) { total_ = total; }

    void copied(std::int64_t bytes) {
        completed_ += bytes;
        const auto now = std::chrono::steady_clock::now();
        // The first block is reported at once, later ones only when the interval has passed. With
        // blocks at 0, 100 and 160 ms, events go out at 0 and 160; the bytes of the middle block
        // are counted in the second event.
        if (!emitted_ || now - last_ >= kProgressInterval) emit(now);
    }

    // Sends the closing count when the interval held back the last block. An empty download has
    // emitted nothing yet, so it gets one event with 0 bytes; if the last event already showed the
    // full count, nothing is repeated.
    void finished() {
        if (!emitted_ || lastCount_ != completed_) emit(std::chrono::steady_clock::now());
    }

private:
    void emit(std::chrono::steady_clock::time_point now) {
        emitted_ = true;
        last_ = now;
        lastCount_ = completed_;
        listener_(ProgressEvent(message_, completed_, total_, ProgressEvent::WorkUnit::BYTES));
    }

    std::string message_;
    // Held by reference, so the listener must outlive this object. downloadPackage keeps to that
    // by creating it on its own stack.
    const app::ArtifactProvisioner::ProgressListener& listener_;
    std::int64_t total_ = -1;
    std::int64_t completed_ = 0;
    std::int64_t lastCount_ = -1;
    bool emitted_ = false;
    std::chrono::steady_clock::time_point last_{};
};

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    // write may accept fewer bytes than offered. If 4096 are offered and 1000 are taken, the view
    // shrinks to the remaining 3096 and the loop goes on.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            throw IoError("Could not write " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void renameOrThrow(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) throw IoError("Could not move " + from.string() + " to " + to.string() + ": " + error.message());
}

}  // namespace

ManagedArtifacts::ManagedArtifacts(const fs::path& dataDirectory, std::string platformId, std::string_view manifestText,
                                   std::unique_ptr<ArtifactHttpClient> http)
    : dataDirectory_(support::PathSupport::absoluteNormalized(dataDirectory)),
      platformId_(std::move(platformId)),
      http_(std::move(http)) {
    // Checked here once, so downloadPackage can use the client without a test.
    if (!http_) throw support::MissingValue("httpClient");
    ArtifactManifest manifest = parseManifest(manifestText);
    manifestVersion_ = manifest.version;
    allArtifacts_ = std::move(manifest.artifacts);
    for (const ArtifactRow& row : allArtifacts_) {
        // The match is exact, and manifest order is kept. That order decides which row pull names
        // as missing and the order of reports.
        if (row.platform && (*row.platform == "all" || *row.platform == platformId_)) platformArtifacts_.push_back(row);
    }
    // Retired trees are left behind only when a deletion failed or a process died mid-publication.
    std::error_code error;
    // If the data directory does not exist yet, the iterator sets the error code and equals the
    // end, so the loop body does not run and construction still succeeds.
    for (fs::directory_iterator it(dataDirectory_, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(".retired-live-")) PackageUnpacker::deleteTreeQuietly(it->path());
    }
}

std::unique_ptr<ManagedArtifacts> ManagedArtifacts::createDefault() {
    return std::make_unique<ManagedArtifacts>(support::PathSupport::veskDataDirectory(),
                                              support::HostPlatform::current().platformId(), loadManifest(),
                                              std::make_unique<CurlArtifactHttpClient>());
}

std::string ManagedArtifacts::loadManifest() {
    const auto text = support::findResource(kManifestResource);
    if (!text) throw std::runtime_error("Missing artifact manifest: /artifacts/artifacts.json");
    return std::string(*text);
}

ArtifactManifest ManagedArtifacts::parseManifest(std::string_view text) {
    try {
        const support::Json json = support::parseJsonStrict(text);
        if (!json.is_object()) throw std::runtime_error("the manifest must be an object");
        ArtifactManifest manifest;
        // A missing or null version leaves the default of 0.
        if (auto it = json.find("version"); it != json.end() && !it->is_null()) {
            if (!it->is_number_integer()) throw std::runtime_error("\"version\" must be an integer");
            manifest.version = it->get<std::int32_t>();
        }
        auto artifacts = json.find("artifacts");
        if (artifacts == json.end() || !artifacts->is_array()) throw std::runtime_error("missing \"artifacts\"");
        // One malformed row rejects the whole manifest, so no caller ever sees a partial list.
        for (const support::Json& row : *artifacts) manifest.artifacts.push_back(parseRow(row));
        return manifest;
    } catch (const std::exception& e) {
        // Errors of the JSON parser and of the row checks leave here as one exception type, with
        // the specific reason at the end of the message.
        throw std::runtime_error(std::string("Failed to deserialize the artifact manifest: ") + e.what());
    }
}

fs::path ManagedArtifacts::artifactRoot(const fs::path& tree, const ArtifactRow& row) {
    const fs::path base = support::PathSupport::absoluteNormalized(tree);
    // For id "tool" and a digest starting with ab12cd34, the root is tree/tool/ab12cd. Since the
    // digest is part of the path, a manifest with a new digest makes the old installation count as
    // missing, which leads pull to install the new one.
    const fs::path root = (base / row.id / row.sha256.substr(0, 6)).lexically_normal();
    // The path is normalised before this test, so an id such as "../../x" has already been
    // resolved to a place outside the tree and is refused. An absolute id would replace the base
    // when joined, and is caught in the same way.
    if (row.id.empty() || !PackageUnpacker::isInside(base, root) || root == base) {
        throw support::InvalidArgument("Artifact id escapes the live tree: " + row.id);
    }
    return root;
}

fs::path ManagedArtifacts::liveEntry(const fs::path& tree, const ArtifactRow& row) {
    const fs::path root = artifactRoot(tree, row);
    const fs::path entry = (root / row.entry).lexically_normal();
    // Joining an absolute path discards the root. The extra test refuses an absolute entry even if
    // it happens to point inside the root.
    if (!PackageUnpacker::isInside(root, entry) || fs::path(row.entry).is_absolute()) {
        throw support::InvalidArgument("Artifact entry escapes the live tree: " + row.entry);
    }
    return entry;
}

bool ManagedArtifacts::isUsableEntry(const fs::path& entry, bool executable) {
    std::error_code error;
    // This follows symbolic links, so an entry that is a link to a regular file counts as usable.
    // Package files are tested more strictly, without following links.
    if (!fs::is_regular_file(entry, error)) return false;
    return !executable || ::access(entry.c_str(), X_OK) == 0;
}

fs::path ManagedArtifacts::packagePath(const std::string& sha256) const {
    return dataDirectory_ / "packages" / sha256;
}

bool ManagedArtifacts::packageIsInvalid(const std::string& sha256) const {
    const fs::path package = packagePath(sha256);
    std::error_code error;
    // symlink_status does not follow links, so a link in the package directory counts as invalid
    // even if its target has the right content. A path that cannot be examined is treated as
    // invalid too.
    if (!fs::is_regular_file(fs::symlink_status(package, error))) return true;
    try {
        return support::Hashing::sha256Hex(package) != sha256;
    } catch (const std::exception& e) {
        // A file that cannot be read is not the same as one with wrong content. Returning true
        // here would make ensurePackages download again and replace a package that may be intact,
        // so the failure is thrown instead.
        throw IoError("Could not read managed artifact package " + sha256 + " to verify it (" + e.what() +
                      "). It was left in place; check permissions, open file limits, and that the package directory "
                      "is available.");
    }
}

std::set<std::string> ManagedArtifacts::ensurePackages(const std::vector<ArtifactRow>& rows,
                                                       const ProgressListener& progress) {
    requireVerifiedDigests(rows);
    std::set<std::string> downloaded;
    for (const ArtifactRow& row : rows) {
        std::error_code error;
        // Only announces the check when there is a file to hash; for an absent package the
        // download message comes first.
        if (fs::is_regular_file(fs::symlink_status(packagePath(row.sha256), error))) {
            progress(ProgressEvent("Verifying " + row.id + " " + row.version + "..."));
        }
        // A valid package costs a full read but no network traffic. If two rows share a digest,
        // the second finds the package that the first has just fetched.
        if (packageIsInvalid(row.sha256)) {
            downloadPackage(row, progress);
            downloaded.insert(row.sha256);
        }
    }
    return downloaded;
}

void ManagedArtifacts::downloadPackage(const ArtifactRow& row, const ProgressListener& progress) {
    const fs::path packages = dataDirectory_ / "packages";
    std::error_code error;
    fs::create_directories(packages, error);
    if (error) throw IoError("Could not create " + packages.string() + ": " + error.message());
    // The file lies in the package directory itself, so the final rename stays within one
    // filesystem. The random part keeps parallel downloads of the same digest apart.
    const fs::path temporary = packages / ("." + row.sha256 + ".downloading-" + support::randomUuid());
    // The value -1 means that no descriptor is open; the catch block relies on it.
    int fd = -1;
    try {
        DownloadProgress events("Downloading " + row.id + " " + row.version, progress);
        support::Sha256 digest;
        http_->get(
            row.url, kRequestTimeout,
            [&](const ArtifactHttpClient::ResponseHead& head) {
                // Runs before the file is opened, so an error page is never written to disk as if
                // it were a package.
                if (head.status < 200 || head.status > 299) {
                    throw IoError("HTTP " + std::to_string(head.status) + " downloading " + row.url);
                }
                events.setTotal(head.contentLength.value_or(-1));
                // O_EXCL refuses an existing name, so this download never writes into a file that
                // something else created.
                fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) {
                    throw IoError("Could not create " + temporary.string() + ": " +
                                  std::error_code(errno, std::generic_category()).message());
                }
                return true;
            },
            [&](std::string_view block) {
                writeAll(fd, block, temporary);
                // Hashing the blocks as they arrive avoids reading the file a second time.
                digest.update(block);
                events.copied(static_cast<std::int64_t>(block.size()));
            });
        events.finished();
        const int closing = fd;
        // Cleared before close, so that the catch block does not close the same descriptor again
        // if close reports an error. That number could by then belong to another thread.
        fd = -1;
        if (::close(closing) != 0) throw IoError("Could not write " + temporary.string());
        const std::string actual = digest.finishHex();
        // Nothing takes the package's final name before its digest matches, so an interrupted or
        // altered transfer cannot replace an existing package.
        if (actual != row.sha256) {
            throw IoError("SHA-256 mismatch for " + row.id + ": expected " + row.sha256 + ", got " + actual);
        }
        // The rename also replaces an invalid file already stored under this digest.
        renameOrThrow(temporary, packagePath(row.sha256));
    } catch (...) {
        if (fd >= 0) ::close(fd);
        removeQuietly(temporary);
        throw;
    }
}

bool ManagedArtifacts::isAvailable(const ArtifactRow& row) const {
    // Looks only at the main entry, without hashing it or checking the other files of the
    // artifact.
    return isUsableEntry(liveEntry(liveTree(), row), row.executable);
}

app::ArtifactProvisioner::PullReport ManagedArtifacts::pull(bool refresh, const ProgressListener& progress) {
    return guarded(kPullFailed, kPullRemedy, [&] {
        // Points into platformArtifacts_, which is not changed after construction, so the pointer
        // remains valid.
        const ArtifactRow* missing = nullptr;
        for (const ArtifactRow& row : platformArtifacts_) {
            if (!isAvailable(row)) {
                missing = &row;
                break;
            }
        }
        // The quick way out: a pull without refresh reads no package and uses no network when
        // every entry is usable.
        if (!refresh && missing == nullptr) return report({}, true);
        // The refusal names the artifact the caller lacks, not merely the
        // first row of the manifest that could not be checked.
        if (missing != nullptr) requireVerifiedDigests({*missing});
        // Must finish before rebuildLive, which takes the content of the packages as given. All
        // platform rows are covered, not just the missing one, because the live tree is rebuilt as
        // a whole.
        const std::set<std::string> downloaded = ensurePackages(platformArtifacts_, progress);
        rebuildLive();
        return report(downloaded, false);
    });
}

app::ArtifactProvisioner::PullReport ManagedArtifacts::report(const std::set<std::string>& downloaded,
                                                              bool fastLocalCheck) const {
    std::vector<Entry> entries;
    for (const ArtifactRow& row : platformArtifacts_) {
        const fs::path entry = liveEntry(liveTree(), row);
        std::error_code error;
        const auto size = fs::file_size(entry, error);
        // Every entry should exist at this point, so an unreadable size fails the pull, whereas
        // inspect shows 0 and carries on.
        if (error) throw IoError("Could not read the size of " + entry.string() + ": " + error.message());
        // The download flag is looked up by digest, so two rows that share a package are both
        // marked as downloaded.
        entries.push_back(Entry{row.id, row.version, row.url, support::PathSupport::toPortableString(entry),
                                static_cast<std::int64_t>(size), downloaded.count(row.sha256) > 0});
    }
    return PullReport(std::move(entries), fastLocalCheck);
}

void ManagedArtifacts::materialize(const ArtifactRow& row, const fs::path& tree) const {
    const fs::path root = artifactRoot(tree, row);
    // Resolved before anything is written, so a row whose entry would leave its root is refused
    // before its directory is created.
    const fs::path entry = liveEntry(tree, row);
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw IoError("Could not create " + root.string() + ": " + error.message());
    if (row.format == "file") {
        // The package is itself the artifact and goes straight to the entry path; stripComponents
        // has no effect for this format.
        PackageUnpacker::materializeFile(packagePath(row.sha256), entry);
    } else if (row.format == "zip" || row.format == "tar.gz" || row.format == "tar.xz") {
        // An archive is unpacked into the root, and the entry must then turn up among the unpacked
        // files. rebuildLive checks that once all rows are done.
        PackageUnpacker::extractArchive(row.format, packagePath(row.sha256), row.stripComponents, root);
    } else {
        throw IoError("Unsupported artifact format: " + row.format);
    }
    // A missing entry is reported by the check of the finished tree, with a clearer message.
    if (row.executable && fs::exists(entry, error)) PackageUnpacker::ensureExecutable(entry);
}

void ManagedArtifacts::rebuildLive() {
    std::error_code error;
    fs::create_directories(dataDirectory_, error);
    if (error) throw IoError("Could not create " + dataDirectory_.string() + ": " + error.message());
    // Created inside the data directory, next to the live tree, so publishing is a rename within
    // one filesystem and not a copy.
    const fs::path staging = dataDirectory_ / (".live-" + support::randomUuid());
    // create_directory returns false without an error when the directory already exists, so both
    // results are tested to make sure that staging starts out empty.
    if (!fs::create_directory(staging, error) || error) {
        throw IoError("Could not create " + staging.string() + ": " + (error ? error.message() : "it exists"));
    }
    try {
        for (const ArtifactRow& row : platformArtifacts_) materialize(row, staging);
        for (const ArtifactRow& row : platformArtifacts_) {
            // Checked while the tree is still in staging, so a package without its entry leaves
            // the live tree untouched.
            if (!isUsableEntry(liveEntry(staging, row), row.executable)) {
                throw IoError("Artifact did not produce its main entry: " + row.entry);
            }
        }
        publishLive(staging);
    } catch (...) {
        PackageUnpacker::deleteTreeQuietly(staging);
        throw;
    }
    // After a successful publish the staging path has been renamed away and there is normally
    // nothing left to delete.
    PackageUnpacker::deleteTreeQuietly(staging);
}

void ManagedArtifacts::publishLive(const fs::path& staging) const {
    const fs::path live = liveTree();
    // The prefix must match the one that the constructor looks for, or trees left by a process
    // that died would stay on disk.
    const fs::path retired = dataDirectory_ / (".retired-live-" + support::randomUuid());
    bool retiredOld = false;
    std::error_code first;
    std::error_code error;
    // The old tree has to move away first, because a directory cannot be renamed over one that is
    // not empty. Between the two renames there is briefly no live tree.
    fs::rename(live, retired, error);
    if (!error) {
        // Tells the steps below that there is an old tree to restore or delete.
        retiredOld = true;
    } else if (error != std::errc::no_such_file_or_directory) {
        // A missing live tree is normal on the first install and leaves this code empty. Any other
        // error is recorded here, which skips the second rename and leaves the live tree where it
        // was.
        first = error;
    }
    if (!first) fs::rename(staging, live, first);
    if (first) {
        std::string message = "Could not publish the live artifact tree " + live.string() + ": " + first.message();
        // The old tree goes back only if the live path is vacant. If another process has published
        // its own tree between the two renames, that one stays.
        if (retiredOld && !fs::exists(fs::symlink_status(live, error))) {
            std::error_code restore;
            fs::rename(retired, live, restore);
            if (restore) {
                message += " (restoring the previous tree failed too: " + restore.message() + ")";
            } else {
                retiredOld = false;
            }
        }
        if (retiredOld) PackageUnpacker::deleteTreeQuietly(retired);
        throw IoError(message);
    }
    // The old tree is deleted only after the new one is in place.
    if (retiredOld) PackageUnpacker::deleteTreeQuietly(retired);
}

std::vector<app::ArtifactProvisioner::ArtifactState> ManagedArtifacts::inspect() {
    std::vector<ArtifactState> states;
    for (const ArtifactRow& row : platformArtifacts_) {
        const fs::path entry = liveEntry(liveTree(), row);
        const bool available = isUsableEntry(entry, row.executable);
        std::int64_t size = 0;
        if (available) {
            std::error_code error;
            const auto bytes = fs::file_size(entry, error);
            // If the size cannot be read, the artifact is still listed as available, with size 0.
            if (!error) size = static_cast<std::int64_t>(bytes);
        }
        states.push_back(ArtifactState{row.id, row.version, support::PathSupport::toPortableString(entry), available, size});
    }
    return states;
}

const ArtifactRow& ManagedArtifacts::requireArtifact(const std::string& id) const {
    if (support::isBlank(id)) throw support::InvalidArgument("Managed artifact id must not be blank");
    // Searches the rows of this platform only, so an id that exists just for another platform is
    // reported as unknown. If an id occurs twice, the first row wins.
    for (const ArtifactRow& row : platformArtifacts_) {
        if (row.id == id) return row;
    }
    throw support::InvalidArgument("Unknown managed artifact: " + id);
}

std::vector<const ArtifactRow*> ManagedArtifacts::requiredArtifacts(const std::vector<std::string>& ids) const {
    if (ids.empty()) throw support::InvalidArgument("At least one managed artifact is required");
    std::vector<const ArtifactRow*> rows;
    // The pointers refer to elements of platformArtifacts_, so they are valid as long as this
    // object lives.
    for (const std::string& id : ids) rows.push_back(&requireArtifact(id));
    return rows;
}

std::map<std::string, fs::path> ManagedArtifacts::ensurePresent(const std::vector<std::string>& ids) {
    const std::vector<const ArtifactRow*> rows = requiredArtifacts(ids);
    bool missing = false;
    for (const ArtifactRow* row : rows) missing = missing || !isAvailable(*row);
    // One pull serves all missing ids, since it rebuilds the whole tree. Passing true skips the
    // second availability test in pull and goes straight to verifying packages.
    if (missing) pull(true, ignoringListener());
    std::map<std::string, fs::path> paths;
    for (const ArtifactRow* row : rows) {
        // Tested again because the tree can have changed since the first test, by this pull or by
        // another process.
        if (!isAvailable(*row)) {
            throw AppException(AppError::Code::OPERATION_FAILED, "Managed artifact is unavailable: " + row->id,
                               "Run `vesk system pull --refresh`, then retry.");
        }
        // emplace ignores a key that is already there, so a repeated id gives a single map entry.
        paths.emplace(row->id, liveEntry(liveTree(), *row));
    }
    return paths;
}

std::string ManagedArtifacts::artifactRecipeId(const std::vector<std::string>& ids) const {
    std::vector<std::string> parts = {"artifacts", "v1"};
    for (const ArtifactRow* row : requiredArtifacts(ids)) {
        // Only the id and version enter. A row whose url, digest or format changes under the same
        // version keeps the same recipe id.
        parts.push_back(domain::RecipeId::of({"artifact", "v1", row->id, row->version}));
    }
    return domain::RecipeId::of(parts);
}

app::ArtifactProvisioner::ArchiveReport ManagedArtifacts::exportArchive(const fs::path& archive,
                                                                        const ProgressListener& progress) {
    const fs::path target = support::PathSupport::absoluteNormalized(archive);
    // Declared outside the try block so that the handler can see it. It stays empty until a name
    // is chosen, and an earlier failure therefore removes nothing.
    fs::path temporary;
    try {
        return guarded(kExportFailed, kExportRemedy, [&] {
            if (!target.has_filename()) throw IoError("Artifact archive path must name a ZIP file");
            // Uses the rows of all platforms, so an export may download packages that this machine
            // does not run, and a single unverified digest in any row stops it.
            ensurePackages(allArtifacts_, progress);
            std::error_code error;
            fs::create_directories(target.parent_path(), error);
            if (error) throw IoError("Could not create " + target.parent_path().string() + ": " + error.message());
            temporary = target.parent_path() / ("." + target.filename().string() + ".writing-" + support::randomUuid());
            // The set drops repeated digests, so rows that share a package add it to the archive
            // once.
            std::set<std::string> digests;
            for (const ArtifactRow& row : allArtifacts_) digests.insert(row.sha256);
            PackageArchive::writePackageArchive(temporary, digests, [this](const std::string& digest) {
                // Another process may have changed the package directory since ensurePackages, so
                // each package is hashed again when the writer asks for its path.
                if (packageIsInvalid(digest)) throw IoError("Package changed before export: " + digest);
                return packagePath(digest);
            });
            // The target name appears only once the archive is complete; an earlier archive of
            // that name is replaced in one step.
            renameOrThrow(temporary, target);
            // The count is of manifest rows, which can exceed the number of packages in the
            // archive when rows share a digest.
            return ArchiveReport("Exported managed artifacts", support::PathSupport::toPortableString(target),
                                 static_cast<std::int32_t>(allArtifacts_.size()));
        });
    } catch (...) {
        if (!temporary.empty()) removeQuietly(temporary);
        throw;
    }
}

app::ArtifactProvisioner::ArchiveReport ManagedArtifacts::importArchive(const fs::path& archive,
                                                                        const ProgressListener& progress) {
    const fs::path source = support::PathSupport::absoluteNormalized(archive);
    return guarded(kImportFailed, kImportRemedy, [&] {
        requireVerifiedDigests(platformArtifacts_);
        const fs::path packages = dataDirectory_ / "packages";
        std::error_code error;
        fs::create_directories(packages, error);
        if (error) throw IoError("Could not create " + packages.string() + ": " + error.message());
        std::set<std::string> digests;
        // Only packages for this platform are looked up, so an archive exported for all platforms
        // can be imported on any one of them.
        for (const ArtifactRow& row : platformArtifacts_) digests.insert(row.sha256);
        std::map<std::string, int> entries = PackageArchive::zipEntries(source, digests);
        const std::size_t total = platformArtifacts_.size();
        std::size_t imported = 0;
        std::vector<std::string> failures;
        for (std::size_t i = 0; i < total; ++i) {
            const ArtifactRow& row = platformArtifacts_[i];
            const std::string name = row.id + " " + row.version;
            // A count of 0 means that the archive lacks the package, and 2 or more that the entry
            // is ambiguous; both are recorded as failures. Indexing the map yields 0 for an absent
            // digest.
            if (entries[row.sha256] != 1) {
                failures.push_back(name);
                continue;
            }
            progress(ProgressEvent("Importing " + name + " (" + std::to_string(i + 1) + "/" + std::to_string(total) + ")"));
            const fs::path temporary = packages / ("." + row.sha256 + ".importing-" + support::randomUuid());
            // Each row has its own try block, so one bad entry is noted and the rest are still
            // imported. Those packages stay in the store, where a later pull can find and verify
            // them.
            try {
                PackageArchive::copyImportedPackage(source, row.sha256, temporary);
                renameOrThrow(temporary, packagePath(row.sha256));
                ++imported;
            } catch (const std::exception& e) {
                failures.push_back(name + ": " + e.what());
            }
            // Clears a partial copy after a failure. After a success the file has already been
            // renamed and there is nothing to remove.
            removeQuietly(temporary);
        }
        // The live tree is rebuilt only if every row was imported. With 4 of 5 imported, the
        // message says so and names the fifth.
        if (!failures.empty()) {
            std::string message = "Imported " + std::to_string(imported) + " of " + std::to_string(total) +
                                  " managed artifacts; live was not changed.\r\nCould not import:\r\n  - ";
            for (std::size_t i = 0; i < failures.size(); ++i) message += (i > 0 ? "\n  - " : "") + failures[i];
            // Thrown as an AppException so that guarded passes it on with this list and its own
            // remedy.
            throw AppException(AppError::Code::OPERATION_FAILED, message, kImportRowsRemedy);
        }
        rebuildLive();
        return ArchiveReport("Imported managed artifacts", support::PathSupport::toPortableString(source),
                             static_cast<std::int32_t>(total));
    }, kUnverifiedImportRemedy);
}

}  // namespace vesk::infra
