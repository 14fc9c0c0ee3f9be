// The port to the store of managed artifacts (tool binaries and model files),
// with its records and their text renderings. The port holds no state; its
// implementation says what it serialises. The records are immutable values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vesk/app/common/progress_event.hpp"
#include "vesk/app/common/renderable.hpp"

namespace vesk::app {

class ArtifactProvisioner {
public:
    using ProgressListener = std::function<void(const ProgressEvent&)>;

    // The install state of one artifact.
    struct ArtifactState {
        std::string id;
        std::string version;
        std::string path;
        bool available = false;
        std::int64_t sizeBytes = 0;

        std::string toString() const;
        void writeJson(support::JsonWriter& json) const;  // all five properties
        bool operator==(const ArtifactState&) const = default;
    };

    // One artifact as reported after a pull.
    struct Entry {
        std::string id;
        std::string version;
        std::string url;
        std::string path;
        std::int64_t sizeBytes = 0;
        bool updated = false;

        std::string toString() const;
        bool operator==(const Entry&) const = default;
    };

    class PullReport final : public Renderable {
    public:
        PullReport(std::vector<Entry> artifacts, bool fastLocalCheck);

        const std::vector<Entry>& artifacts() const { return artifacts_; }
        bool fastLocalCheck() const { return fastLocalCheck_; }
        // The header line and one line per entry, with no final line feed.
        std::string text() const;
        // The message of a sync's pull phase.
        std::string syncText() const;
        void render(OutputFormat format, TextWriter& out) const override;
        std::string toString() const;
        bool operator==(const PullReport& other) const {
            return artifacts_ == other.artifacts_ && fastLocalCheck_ == other.fastLocalCheck_;
        }

    private:
        std::vector<Entry> artifacts_;
        bool fastLocalCheck_;
    };

    class ArchiveReport final : public Renderable {
    public:
        // Throws InvalidArgument "Package count must not be negative".
        ArchiveReport(std::string summary, std::string archive, std::int32_t packages);

        const std::string& summary() const { return summary_; }
        const std::string& archive() const { return archive_; }
        std::int32_t packages() const { return packages_; }
        void render(OutputFormat format, TextWriter& out) const override;
        void writeJson(support::JsonWriter& json) const override;
        std::string toString() const;
        bool operator==(const ArchiveReport& other) const {
            return summary_ == other.summary_ && archive_ == other.archive_ && packages_ == other.packages_;
        }

    private:
        std::string summary_;
        std::string archive_;
        std::int32_t packages_;
    };

    // A listener that drops every event, for pulls made on the store's own account.
    static ProgressListener ignoringListener();

    ArtifactProvisioner() = default;
    virtual ~ArtifactProvisioner() = default;
    ArtifactProvisioner(const ArtifactProvisioner&) = delete;
    ArtifactProvisioner& operator=(const ArtifactProvisioner&) = delete;

    virtual PullReport pull(bool refresh, const ProgressListener& progress) = 0;
    virtual ArchiveReport exportArchive(const std::filesystem::path& archive, const ProgressListener& progress) = 0;
    virtual ArchiveReport importArchive(const std::filesystem::path& archive, const ProgressListener& progress) = 0;
    virtual std::vector<ArtifactState> inspect() = 0;
};

}  // namespace vesk::app
