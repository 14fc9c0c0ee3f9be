// ArtifactProvisioning: the pull phase of a sync. Asks the artifact store to
// make every managed artifact present (no refresh) and turns its pull report
// into an OperationReport. Runs before the workspace write lock is taken.
// Stateless; safe to call from any thread the store allows.
#pragma once

#include <cstdint>
#include <functional>

#include "vesk/app/ports/artifact_provisioner.hpp"
#include "vesk/app/system/operation_report.hpp"

namespace vesk::app {

class ArtifactProvisioning {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    // The provisioner is required (MissingValue "artifactProvisioner"); an
    // empty clock means the steady clock.
    explicit ArtifactProvisioning(ArtifactProvisioner* artifactProvisioner, Clock clock = {});
    ArtifactProvisioning(const ArtifactProvisioning&) = delete;
    ArtifactProvisioning& operator=(const ArtifactProvisioning&) = delete;

    // Action "pull", the pull report's sync text with the duration, and the
    // count "artifacts" (every artifact the report lists).
    OperationReport pullAsOperationReport(const ArtifactProvisioner::ProgressListener& progress) const;

    ArtifactProvisioner& artifactProvisioner() const { return artifactProvisioner_; }

private:
    ArtifactProvisioner& artifactProvisioner_;
    Clock clock_;
};

}  // namespace vesk::app
