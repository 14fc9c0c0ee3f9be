/*
 * Runs one pull between two clock readings and recasts its result as a report holding the store's
 * own summary text, one count and the elapsed milliseconds.
 */
#include "vesk/app/system/artifact_provisioning.hpp"

#include <chrono>

#include "vesk/support/errors.hpp"

namespace vesk::app {

namespace {

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ArtifactProvisioning::ArtifactProvisioning(ArtifactProvisioner* artifactProvisioner, Clock clock)
    : artifactProvisioner_(artifactProvisioner ? *artifactProvisioner
                                               : throw support::MissingValue("artifactProvisioner")),
      clock_(clock ? std::move(clock) : Clock(steadyNanos)) {}

OperationReport ArtifactProvisioning::pullAsOperationReport(const ArtifactProvisioner::ProgressListener& progress) const {
    const std::int64_t start = clock_();
    const ArtifactProvisioner::PullReport pulled = artifactProvisioner_.pull(false, progress);
    OperationReport report("pull", pulled.syncText(),
                           OperationReport::Counts{{"artifacts", static_cast<std::int32_t>(pulled.artifacts().size())}});
    // Integer division drops the fraction: 1,999,999 ns is reported as 1 ms. An exception from
    // pull() leaves before this point, so a failed pull yields no report.
    return report.withDuration((clock_() - start) / 1000000);
}

}  // namespace vesk::app
