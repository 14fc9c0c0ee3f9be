// ManagedArtifacts: the artifact store. It keeps the tools and model files
// that Vesk runs under the data directory: packages named by their SHA-256 in
// "packages/", and the installed copies in "live/", which is only ever
// replaced whole by atomic moves. It holds no mutable state after
// construction and takes no lock: concurrent pulls in one or several
// processes stay safe through unique temporary names and atomic moves, so
// every operation may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/artifact_provisioner.hpp"
#include "vesk/infra/runtime/artifact_http_client.hpp"

namespace vesk::infra {

// One row of the manifest: one artifact on one platform (or on "all").
struct ArtifactRow {
    std::string id;
    std::string version;
    std::optional<std::string> platform;  // absent: never selected
    std::string url;
    std::string sha256;
    std::string format;  // "zip", "tar.gz", "tar.xz" or "file"
    std::int32_t stripComponents = 0;
    std::string entry;
    bool executable = false;

    bool operator==(const ArtifactRow&) const = default;
};

struct ArtifactManifest {
    std::int32_t version = 0;
    std::vector<ArtifactRow> artifacts;
};

class ManagedArtifacts final : public app::ArtifactProvisioner {
public:
    static constexpr std::string_view kManifestResource = "artifacts/artifacts.json";

    // Makes `dataDirectory` absolute and normalised, parses the manifest,
    // selects the rows of `platformId` and removes leftover retired trees.
    // Neither creates the data directory nor touches the network. A manifest
    // that cannot be read throws std::runtime_error.
    ManagedArtifacts(const std::filesystem::path& dataDirectory, std::string platformId, std::string_view manifestText,
                     std::unique_ptr<ArtifactHttpClient> http);

    // The store of this process: the Vesk data directory, the host platform,
    // the carried manifest and a libcurl client.
    static std::unique_ptr<ManagedArtifacts> createDefault();

    // The carried manifest text; throws when the program carries none.
    static std::string loadManifest();
    // Throws std::runtime_error "Failed to deserialize the artifact manifest".
    static ArtifactManifest parseManifest(std::string_view text);

    PullReport pull(bool refresh, const ProgressListener& progress) override;
    ArchiveReport exportArchive(const std::filesystem::path& archive, const ProgressListener& progress) override;
    ArchiveReport importArchive(const std::filesystem::path& archive, const ProgressListener& progress) override;
    std::vector<ArtifactState> inspect() override;

    // The absolute path of each id's main entry in the live tree; when one is
    // missing, first a silent refresh pull. Unknown or blank ids are
    // programming errors (InvalidArgument); an artifact still unavailable
    // after the pull is an AppException OPERATION_FAILED.
    std::map<std::string, std::filesystem::path> ensurePresent(const std::vector<std::string>& ids);
    // The part of a recipe identifier that names the versions of `ids`, in
    // the order given (a repeated id counts each time).
    std::string artifactRecipeId(const std::vector<std::string>& ids) const;

    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
    const std::string& platformId() const { return platformId_; }
    const std::vector<ArtifactRow>& allArtifacts() const { return allArtifacts_; }
    const std::vector<ArtifactRow>& platformArtifacts() const { return platformArtifacts_; }

    // `<tree>/<id>/<first six digest characters>`; throws InvalidArgument
    // "Artifact id escapes the live tree: " + id when it would leave `tree`.
    static std::filesystem::path artifactRoot(const std::filesystem::path& tree, const ArtifactRow& row);
    // The root resolved with the row's entry; throws InvalidArgument
    // "Artifact entry escapes the live tree: " + entry when it would leave it.
    static std::filesystem::path liveEntry(const std::filesystem::path& tree, const ArtifactRow& row);
    // Whether the row's main entry in `tree` is a regular file, runnable when
    // the row asks for it.
    static bool isUsableEntry(const std::filesystem::path& entry, bool executable);

    std::filesystem::path liveTree() const { return dataDirectory_ / "live"; }
    std::filesystem::path packagePath(const std::string& sha256) const;
    // True when the package is missing or its content does not match.
    bool packageIsInvalid(const std::string& sha256) const;
    // Verifies and downloads the packages of `rows`; returns the digests
    // fetched over the network.
    std::set<std::string> ensurePackages(const std::vector<ArtifactRow>& rows, const ProgressListener& progress);
    // Builds a new live tree from the packages and publishes it.
    void rebuildLive();
    // Swaps a finished staging tree in for the live tree with two atomic
    // moves, moving the old tree back when the second move fails.
    void publishLive(const std::filesystem::path& staging) const;

private:
    const ArtifactRow& requireArtifact(const std::string& id) const;
    std::vector<const ArtifactRow*> requiredArtifacts(const std::vector<std::string>& ids) const;
    bool isAvailable(const ArtifactRow& row) const;
    void downloadPackage(const ArtifactRow& row, const ProgressListener& progress);
    PullReport report(const std::set<std::string>& downloaded, bool fastLocalCheck) const;
    void materialize(const ArtifactRow& row, const std::filesystem::path& tree) const;

    std::filesystem::path dataDirectory_;
    std::string platformId_;
    std::unique_ptr<ArtifactHttpClient> http_;
    std::int32_t manifestVersion_ = 0;
    std::vector<ArtifactRow> allArtifacts_;
    std::vector<ArtifactRow> platformArtifacts_;
};

}  // namespace vesk::infra
