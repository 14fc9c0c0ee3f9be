/*
 * Tests the store that downloads, verifies, unpacks and publishes the artifacts of a manifest,
 * against a local package server and a temporary data directory. A pull first checks the live
 * tree; if that is complete and no refresh is asked for, it ends there. Otherwise the packages are
 * verified by their SHA-256 digest, fetched again where needed, laid out in a staging tree and
 * swapped in as the new live tree. Most tests share one fixture whose manifest is computed from
 * the served bytes, and they judge a pull by its report, its progress events, the server's request
 * counts and the files left behind.
 */
#include "vesk/infra/runtime/managed_artifacts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "infra/runtime/artifact_fixtures.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using app::AppException;
using app::ProgressEvent;
using testing::dir;
using testing::file;
using testing::makeArchive;
using testing::Route;
using testing::symlink;
using testing::treeListing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kPullFailed = "Managed artifact pull failed. ";

// A directory that is missing or cannot be read gives an empty list instead of an exception, so an
// IsEmpty check on the result also passes when the directory does not exist.
std::vector<std::string> namesMatching(const fs::path& directory, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

// The packages are served from memory by a server that lives as long as the test. Stores made over
// the same data directory see each other's files, which is how the tests play an upgrade or a
// second run of the program.
class ManagedArtifactsTest : public ::testing::Test {
protected:
    ManagedArtifactsTest() {
        // The archive has a top directory, tool-1/, that the manifest row strips with its last
        // argument, 1. So tool-1/bin/tool ends up as bin/tool, the entry named in the row.
        toolPackage = makeArchive("tar.gz", {dir("tool-1/"), file("tool-1/bin/tool", "#!/bin/sh\necho tool\n", 0755),
                                             symlink("tool-1/bin/t", "tool")});
        windowsPackage = makeArchive("zip", {file("tool.exe", "MZ")});
        server.serve("/tool.tar.gz", toolPackage);
        server.serve("/tool.zip", windowsPackage);
        server.serve("/model.gguf", modelPackage);
    }

    // The rows are built anew at each call from the current package bytes, so a test that replaces
    // toolPackage must call this afterwards to get a matching digest. On linux-x86_64 the Windows
    // row drops out, which leaves the tool at index 0 and the model at index 1 of the platform's
    // artifacts, while the model is at index 2 here.
    std::vector<ArtifactRow> rows() const {
        return {testing::row("tool", "1.0", "linux-x86_64", server.url("/tool.tar.gz"), toolPackage, "tar.gz",
                                  "bin/tool", true, 1),
                testing::row("tool", "1.0", "windows-x86_64", server.url("/tool.zip"), windowsPackage, "zip",
                                  "tool.exe", true),
                testing::row("model", "m1", "all", server.url("/model.gguf"), modelPackage, "file", "model.gguf",
                                  false)};
    }

    // The options reach only the HTTP client. Each call gives an independent store with its own
    // client, even over the same directory.
    std::unique_ptr<ManagedArtifacts> store(const std::vector<ArtifactRow>& manifest, const fs::path& data,
                                            const std::string& platform = "linux-x86_64",
                                            CurlArtifactHttpClient::Options options = {}) {
        return std::make_unique<ManagedArtifacts>(data, platform, testing::manifestText(manifest),
                                                  std::make_unique<CurlArtifactHttpClient>(options));
    }
    std::unique_ptr<ManagedArtifacts> store() { return store(rows(), data()); }

    fs::path data() const { return scratch / "data"; }
    // Events pile up over several pulls, so a test clears the list before a pull whose events it
    // wants to see alone.
    app::ArtifactProvisioner::ProgressListener listener() {
        return [this](const ProgressEvent& event) { events.push_back(event); };
    }
    // Events without a completed count are the plain step messages; those with one report bytes
    // and are left to byteEvents.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const ProgressEvent& e : events) {
            if (!e.completed) out.push_back(e.message);
        }
        return out;
    }
    // The pointers refer to elements of the events list. They become invalid as soon as another
    // pull appends an event or the list is cleared.
    std::vector<const ProgressEvent*> byteEvents(const std::string& message) const {
        std::vector<const ProgressEvent*> out;
        for (const ProgressEvent& e : events) {
            if (e.completed && e.message == message) out.push_back(&e);
        }
        return out;
    }
    // Runs a pull that must fail and returns its message. The error code is checked here for all
    // callers; a pull that succeeds is reported as a test failure.
    std::string pullFailure(ManagedArtifacts& artifacts, bool refresh = false) {
        try {
            artifacts.pull(refresh, listener());
        } catch (const AppException& e) {
            EXPECT_EQ(e.error().code, app::AppError::Code::OPERATION_FAILED);
            return e.error().message;
        }
        ADD_FAILURE() << "the pull succeeded";
        return {};
    }

    testing::TempTree scratch;
    testing::PackageServer server;
    std::string toolPackage;
    std::string windowsPackage;
    std::string modelPackage = "GGUF model weights";
    std::vector<ProgressEvent> events;
};

TEST_F(ManagedArtifactsTest, FirstPullDownloadsAndPublishesThenAFastCheckAndARefreshOnlyVerify) {
    auto artifacts = store();
    const auto report = artifacts->pull(false, listener());

    EXPECT_FALSE(report.fastLocalCheck());
    const std::string toolDigest = artifacts->platformArtifacts()[0].sha256;
    // A live path is made of the id, the first six digits of the digest and the entry. A package
    // with another digest thus normally gets another directory.
    const fs::path toolEntry = data() / "live/tool" / toolDigest.substr(0, 6) / "bin/tool";
    ASSERT_EQ(report.artifacts().size(), 2u);
    // The size is that of the unpacked entry, not of the archive: the script has two lines of 10
    // bytes each, so 20 bytes.
    EXPECT_EQ(report.artifacts()[0],
              (app::ArtifactProvisioner::Entry{"tool", "1.0", server.url("/tool.tar.gz"), toolEntry.generic_string(),
                                               static_cast<std::int64_t>(std::string("#!/bin/sh\necho tool\n").size()),
                                               true}));
    EXPECT_EQ(report.artifacts()[1].id, "model");
    EXPECT_TRUE(report.artifacts()[1].updated);
    // The mode 0755 from the archive has to survive unpacking, or the tool could not be started.
    EXPECT_EQ(::access(toolEntry.c_str(), X_OK), 0);
    EXPECT_THAT(messages(), IsEmpty());  // nothing was on disk to verify
    const auto modelEvents = byteEvents("Downloading model m1");
    ASSERT_FALSE(modelEvents.empty());
    // The last byte event must report the full length: both numbers are 18 here, the size of the
    // model text.
    EXPECT_EQ(*modelEvents.back()->completed, static_cast<std::int64_t>(modelPackage.size()));
    EXPECT_EQ(*modelEvents.back()->total, static_cast<std::int64_t>(modelPackage.size()));
    EXPECT_EQ(modelEvents.back()->unit, ProgressEvent::WorkUnit::BYTES);
    EXPECT_EQ(server.requests("/tool.zip"), 0);  // another platform's package
    // Names with a leading dot would be leftovers of unfinished downloads, and .live- names those
    // of unfinished staging trees.
    EXPECT_THAT(namesMatching(data() / "packages", "."), IsEmpty());
    EXPECT_THAT(namesMatching(data(), ".live-"), IsEmpty());

    events.clear();
    const auto fast = artifacts->pull(false, listener());
    EXPECT_TRUE(fast.fastLocalCheck());
    EXPECT_FALSE(fast.artifacts()[0].updated);
    EXPECT_THAT(events, IsEmpty());
    // Two requests in total, one for each row of this platform. The number must stay the same
    // through the fast check and through the refresh below.
    EXPECT_EQ(server.totalRequests(), 2);

    // A refresh skips the fast check and verifies the packages on disk. They still match, so
    // nothing is fetched and no row counts as updated.
    const auto refreshed = artifacts->pull(true, listener());
    EXPECT_FALSE(refreshed.fastLocalCheck());
    EXPECT_FALSE(refreshed.artifacts()[0].updated);
    EXPECT_FALSE(refreshed.artifacts()[1].updated);
    EXPECT_THAT(messages(), ElementsAre("Verifying tool 1.0...", "Verifying model m1..."));
    EXPECT_EQ(server.totalRequests(), 2);
}

TEST_F(ManagedArtifactsTest, AMissingEntryRebuildsFromPackagesAndAChangedPackageIsFetchedAgain) {
    auto artifacts = store();
    artifacts->pull(false, listener());
    const fs::path modelEntry = fs::path(artifacts->inspect()[1].path);
    fs::remove(modelEntry);
    events.clear();

    const auto rebuilt = artifacts->pull(false, listener());
    EXPECT_FALSE(rebuilt.fastLocalCheck());
    // The flag speaks of the download, not of the live file: the entry was put back from the
    // package on disk, so the row is not updated.
    EXPECT_FALSE(rebuilt.artifacts()[1].updated);
    EXPECT_EQ(testing::readFile(modelEntry), modelPackage);
    EXPECT_THAT(messages(), ElementsAre("Verifying tool 1.0...", "Verifying model m1..."));
    EXPECT_EQ(server.totalRequests(), 2);

    // Break the hard link first, so the package alone changes.
    fs::remove(modelEntry);
    testing::writeFile(artifacts->packagePath(artifacts->platformArtifacts()[1].sha256), "tampered");
    // With the entry missing the fast check cannot pass, so even a plain pull verifies the
    // packages and finds the changed one. Only the model is fetched again; the tool's package
    // still matches.
    const auto fetched = artifacts->pull(false, listener());
    EXPECT_FALSE(fetched.artifacts()[0].updated);
    EXPECT_TRUE(fetched.artifacts()[1].updated);
    EXPECT_EQ(testing::readFile(modelEntry), modelPackage);
    // One request from the first pull and one from the last. The rebuild in between did not need
    // the server.
    EXPECT_EQ(server.requests("/model.gguf"), 2);
}

TEST_F(ManagedArtifactsTest, ADigestMismatchPublishesNothingAndKeepsTheLiveTree) {
    auto artifacts = store();
    artifacts->pull(false, listener());
    const auto liveBefore = treeListing(data() / "live");
    const std::string digest = artifacts->platformArtifacts()[1].sha256;
    fs::remove(artifacts->packagePath(digest));  // the live entry is a hard link of it
    testing::writeFile(artifacts->packagePath(digest), "tampered");
    // The manifest still expects the digest of the original bytes, so the download itself works
    // and only the comparison of the digests can fail.
    server.serve("/model.gguf", "other weights");

    // The live tree is complete, so a plain pull would end at the fast check. The refresh is what
    // makes the store look at the tampered package.
    const std::string message = pullFailure(*artifacts, true);
    EXPECT_EQ(message, kPullFailed + std::string("SHA-256 mismatch for model: expected ") + digest + ", got " +
                           support::Hashing::sha256Hex(std::string("other weights")));
    EXPECT_EQ(treeListing(data() / "live"), liveBefore);
    EXPECT_EQ(testing::readFile(artifacts->packagePath(digest)), "tampered");  // left until a good download
    EXPECT_THAT(namesMatching(data() / "packages", "."), IsEmpty());
    EXPECT_THAT(namesMatching(data(), ".live-"), IsEmpty());
}

TEST_F(ManagedArtifactsTest, FailedDownloadsLeaveNoPackageAndNoLiveTree) {
    struct Case {
        std::string label;
        std::optional<Route> route;  // absent: not served
        std::string message;
    };
    const std::string url = server.url("/model.gguf");
    const std::vector<Case> cases = {
        {"not found", std::nullopt, "HTTP 404 downloading " + url},
        {"server error", Route{503, "busy", {}, false, false}, "HTTP 503 downloading " + url},
        {"interrupted body", Route{200, std::string(64 * 1024, 'w'), {}, false, true}, "Could not download " + url},
        {"endless redirects", Route{302, "", server.url("/model.gguf"), false, false}, "Too many redirects downloading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own data directory, so no package from an earlier case can stand in
        // for the failed download.
        testing::TempTree box;
        if (c.route) server.serve("/model.gguf", *c.route);
        else server.serve("/model.gguf", Route{404, "", {}, false, false});
        auto artifacts = store(rows(), box / "data");
        const std::string message = pullFailure(*artifacts);
        EXPECT_THAT(message, StartsWith(kPullFailed));
        EXPECT_THAT(message, HasSubstr(c.message));
        // The tool package came first and stays; the failed one leaves nothing.
        EXPECT_EQ(testing::listNames(box / "data/packages"),
                  std::vector<std::string>{artifacts->platformArtifacts()[0].sha256});
        // The live tree is published only once every package is there, so one failed download
        // leaves none at all on a first pull.
        EXPECT_FALSE(fs::exists(box / "data/live"));
    }
}

TEST_F(ManagedArtifactsTest, FollowsARedirectChainAndReportsUnknownLengths) {
    // This target is a bare path that has to be resolved against the address of the request, while
    // the next hop gives a full URL. Both forms must work in one chain.
    server.serve("/model.gguf", Route{302, "", std::string("/hop"), false, false});
    server.serve("/hop", Route{301, "", server.url("/final"), false, false});
    // The first flag makes the server send the body without saying its length, which the events
    // then show as a total of -1.
    server.serve("/final", Route{200, modelPackage, {}, true, false});
    auto artifacts = store();
    const auto report = artifacts->pull(false, listener());
    EXPECT_TRUE(report.artifacts()[1].updated);
    EXPECT_EQ(server.requests("/hop"), 1);
    EXPECT_EQ(server.requests("/final"), 1);
    const auto modelEvents = byteEvents("Downloading model m1");
    ASSERT_FALSE(modelEvents.empty());
    for (const ProgressEvent* e : modelEvents) EXPECT_EQ(*e->total, -1);
    EXPECT_EQ(*modelEvents.back()->completed, static_cast<std::int64_t>(modelPackage.size()));
}

TEST_F(ManagedArtifactsTest, FollowsHttpsButRefusesARedirectDownToPlainHttp) {
    const testing::LoopbackCertificate certificate(scratch.root());
    // A second server that speaks HTTPS with the generated certificate; the plain one stays in use
    // as the target of the forbidden redirect.
    testing::PackageServer secure(&certificate);
    secure.serve("/model.gguf", modelPackage);
    secure.serve("/down.gguf", Route{302, "", server.url("/model.gguf"), false, false});
    CurlArtifactHttpClient::Options trusting;
    // No system authority knows the generated certificate, so the client has to be given it as a
    // trusted one. Without this the TLS handshake would fail before any redirect was seen.
    trusting.caFile = certificate.certFile;
    std::vector<ArtifactRow> manifest = {rows()[2]};

    manifest[0].url = secure.url("/model.gguf");
    EXPECT_TRUE(store(manifest, scratch / "good", "linux-x86_64", trusting)->pull(false, listener()).artifacts()[0].updated);

    manifest[0].url = secure.url("/down.gguf");
    auto refusing = store(manifest, scratch / "refused", "linux-x86_64", trusting);
    EXPECT_EQ(pullFailure(*refusing), kPullFailed + std::string("Refused redirect from HTTPS to plain HTTP: ") +
                                          secure.url("/down.gguf") + " -> " + server.url("/model.gguf"));
    // The redirect is refused before it is followed: the plain server holds the right bytes, but
    // was never asked for them.
    EXPECT_EQ(server.requests("/model.gguf"), 0);
    // Only a step from HTTPS down to HTTP is refused; going up or staying on HTTPS is allowed.
    // Schemes are compared without regard to case, so writing them in capitals does not get round
    // the rule.
    EXPECT_TRUE(CurlArtifactHttpClient::redirectAllowed("http://a/x", "https://b/y"));
    EXPECT_TRUE(CurlArtifactHttpClient::redirectAllowed("HTTPS://a/x", "https://b/y"));
    EXPECT_FALSE(CurlArtifactHttpClient::redirectAllowed("HTTPS://a/x", "HTTP://b/y"));
}

TEST_F(ManagedArtifactsTest, AnEmptyPackageGivesOneZeroByteEventAndOtherSchemesAreRefused) {
    server.serve("/empty", "");
    std::vector<ArtifactRow> manifest = {
        testing::row("empty", "0", "all", server.url("/empty"), "", "file", "empty.txt", false)};
    store(manifest, data())->pull(false, listener());
    // No bytes arrive for an empty body, yet the listener must still hear of the download: one
    // event with 0 of 0 bytes.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], ProgressEvent("Downloading empty 0", 0, 0, ProgressEvent::WorkUnit::BYTES));

    // The file exists and its digest matches the row, so the scheme of the address is the only
    // thing that can make this pull fail.
    testing::writeFile(scratch / "local", "local bytes");
    manifest = {testing::row("local", "1", "all", "file://" + (scratch / "local").string(), "local bytes", "file",
                                  "local", false)};
    EXPECT_THAT(pullFailure(*store(manifest, scratch / "other")),
                HasSubstr("Could not download file://" + (scratch / "local").string()));
}

TEST_F(ManagedArtifactsTest, RefusesRowsWhoseDigestWasNeverVerifiedBeforeAnyDownload) {
    std::vector<ArtifactRow> manifest = rows();
    // Only the last row is marked. The tool before it has a good digest, yet it must not be
    // downloaded either, since the refusal comes before the first request.
    manifest[2].sha256 = "UNVERIFIED";
    auto artifacts = store(manifest, data());
    try {
        artifacts->pull(false, listener());
        ADD_FAILURE();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message,
                  std::string(kPullFailed) +
                      "The artifact manifest of this build carries no verified SHA-256 digest for model m1.");
        EXPECT_THAT(e.error().remediation.value_or(""), HasSubstr("verified"));
    }
    EXPECT_EQ(server.totalRequests(), 0);
    // Not even the directory for the packages is created by a refused pull.
    EXPECT_FALSE(fs::exists(data() / "packages"));
}

TEST_F(ManagedArtifactsTest, WithoutVerifiedDigestsOnlyAMissingArtifactIsRefusedAndItIsTheOneNamed) {
    // Every digest unverified, as in a build whose manifest was never filled
    // in; the live tree laid out by hand except for the rows of each case.
    std::vector<ArtifactRow> manifest = rows();
    for (ArtifactRow& row : manifest) row.sha256 = "UNVERIFIED";
    struct Case {
        std::string label;
        std::vector<std::string> missing;
        std::optional<std::string> pullRefusal;  // names this row; absent: the pull passes
        std::vector<std::string> presentIds;     // ensurePresent of these passes
    };
    const std::vector<Case> cases = {
        {"everything laid out", {}, std::nullopt, {"tool", "model"}},
        {"the model missing", {"model"}, "model m1", {"tool"}},
        {"the tool missing", {"tool"}, "tool 1.0", {"model"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempTree box;
        auto artifacts = store(manifest, box / "data");
        for (const ArtifactRow& row : manifest) {
            // Rows of other platforms are passed over as the store does it, and so are rows that
            // name no platform.
            if (!row.platform || (*row.platform != "all" && *row.platform != "linux-x86_64")) continue;
            if (std::find(c.missing.begin(), c.missing.end(), row.id) != c.missing.end()) continue;
            const fs::path entry = ManagedArtifacts::liveEntry(box / "data/live", row);
            testing::writeFile(entry, "laid out");
            // The permissions include the execute bit. Without it the tool would count as not
            // available, and the case with everything laid out would fail.
            fs::permissions(entry, fs::perms::owner_all);
        }
        const std::string expected = "The artifact manifest of this build carries no verified SHA-256 digest for ";
        if (c.pullRefusal) {
            EXPECT_EQ(pullFailure(*artifacts), kPullFailed + expected + *c.pullRefusal + ".");
            try {
                // Asking for just the missing artifact leads to the same refusal as a full pull,
                // naming the same row.
                artifacts->ensurePresent({c.missing.front()});
                ADD_FAILURE() << "ensurePresent passed";
            } catch (const AppException& e) {
                EXPECT_EQ(e.error().message, kPullFailed + expected + *c.pullRefusal + ".");
            }
        } else {
            // The text "laid out" matches no digest, and still the pull passes: the fast check
            // asks whether the entries are there, not what they contain.
            EXPECT_TRUE(artifacts->pull(false, listener()).fastLocalCheck());
        }
        // An artifact that is present can be used even while another one is missing and could not
        // be pulled, because only the requested ids are looked at.
        for (const std::string& id : c.presentIds) EXPECT_NO_THROW(artifacts->ensurePresent({id})) << id;
    }
    EXPECT_EQ(server.totalRequests(), 0);
}

TEST_F(ManagedArtifactsTest, AHostilePackageNeverReachesTheLiveTree) {
    auto artifacts = store();
    artifacts->pull(false, listener());
    const auto liveBefore = treeListing(data() / "live");
    testing::writeFile(scratch / "outside/victim", "untouched");

    // The first entry is harmless and the second climbs out of the target directory. The row's
    // digest is computed from this very archive, so verification passes and only the unpacking
    // step can stop it.
    const std::string hostile = makeArchive("tar.gz", {file("tool-2/bin/tool", "new", 0755), file("../outside/victim", "x")});
    server.serve("/tool2.tar.gz", hostile);
    std::vector<ArtifactRow> manifest = rows();
    manifest[0] = testing::row("tool", "2.0", "linux-x86_64", server.url("/tool2.tar.gz"), hostile, "tar.gz",
                                    "bin/tool", true, 1);
    auto upgraded = store(manifest, data());
    EXPECT_EQ(pullFailure(*upgraded), kPullFailed + std::string("Archive entry escapes its target directory: ../outside/victim"));
    // The valid first entry must not show up either: unpacking happens outside the live tree, and
    // the old version stays complete.
    EXPECT_EQ(treeListing(data() / "live"), liveBefore);
    EXPECT_EQ(testing::readFile(scratch / "outside/victim"), "untouched");
    EXPECT_THAT(namesMatching(data(), ".live-"), IsEmpty());

    // A package without its main entry is refused the same way.
    const std::string empty = makeArchive("tar.gz", {file("tool-3/README", "no binary")});
    server.serve("/tool3.tar.gz", empty);
    manifest[0] = testing::row("tool", "3.0", "linux-x86_64", server.url("/tool3.tar.gz"), empty, "tar.gz",
                                    "bin/tool", true, 1);
    EXPECT_EQ(pullFailure(*store(manifest, data())), kPullFailed + std::string("Artifact did not produce its main entry: bin/tool"));
    EXPECT_EQ(treeListing(data() / "live"), liveBefore);
}

TEST_F(ManagedArtifactsTest, PublicationRestoresTheOldTreeWhenTheSwapFails) {
    auto artifacts = store();
    testing::writeFile(data() / "live/old/file", "old");
    try {
        // The new tree does not exist, so the swap fails after the old tree has been moved aside.
        // The old one must then be moved back, or no live tree would be left.
        artifacts->publishLive(data() / ".live-missing");
        ADD_FAILURE();
    } catch (const support::IoError&) {
    }
    EXPECT_THAT(treeListing(data() / "live"), ElementsAre("old/", "old/file = old"));
    // No retired tree may remain: the old one is either back in its place or, after a successful
    // swap, deleted.
    EXPECT_THAT(namesMatching(data(), ".retired-live-"), IsEmpty());

    fs::remove_all(data() / "live");
    testing::writeFile(data() / ".live-new/tool/x", "new");
    artifacts->publishLive(data() / ".live-new");  // nothing to retire
    EXPECT_THAT(treeListing(data() / "live"), ElementsAre("tool/", "tool/x = new"));
}

TEST_F(ManagedArtifactsTest, TreesWithReadOnlyDirectoriesDoNotPileUp) {
    // Mode 0555 takes away the write permission, and files in such a directory cannot be deleted
    // by an ordinary user until it is given back. The archive also names the directory before the
    // file inside it, so the mode must not keep that file from being written.
    toolPackage = makeArchive("tar.gz", {file("tool-1/bin/tool", "#!/bin/sh\n", 0755), dir("tool-1/share/", 0555),
                                         file("tool-1/share/data", "d")});
    server.serve("/tool.tar.gz", toolPackage);
    auto artifacts = store();
    artifacts->pull(false, listener());
    artifacts->pull(true, listener());  // retires the first tree
    EXPECT_THAT(testing::listNames(data()), ElementsAre("live", "packages"));

    // A rebuild that fails after unpacking the read-only directory leaves no staging tree either.
    std::vector<ArtifactRow> manifest = rows();
    // The id and the digest stay the same, so the package on disk is used again and the failure
    // comes only after unpacking, when the staging tree already holds the read-only directory.
    manifest[0].entry = "bin/missing";
    EXPECT_THAT(pullFailure(*store(manifest, data()), true), HasSubstr("Artifact did not produce its main entry"));
    EXPECT_THAT(testing::listNames(data()), ElementsAre("live", "packages"));
}

TEST_F(ManagedArtifactsTest, ConstructionRemovesRetiredTreesEvenReadOnlyOnes) {
    testing::writeFile(data() / ".retired-live-1/tool/abc/ro/file", "x");
    fs::permissions(data() / ".retired-live-1/tool/abc/ro", fs::perms::owner_read | fs::perms::owner_exec);
    testing::writeFile(data() / ".live-2/keep", "a staging tree of a running rebuild");
    testing::writeFile(data() / "vec0.so", "another subsystem's file");
    // The store is made and dropped at once, since the clean-up is the work of the constructor. It
    // removes only the retired trees; a staging tree may belong to a rebuild in another process,
    // and other files are not its own.
    store();
    EXPECT_THAT(testing::listNames(data()), ElementsAre(".live-2", "vec0.so"));
}

TEST_F(ManagedArtifactsTest, EnsurePresentPullsSilentlyAndResolvesEachIdOnce) {
    auto artifacts = store();
    // The model is asked for twice, but the result is a map by id, so it has two entries. The call
    // takes no listener, so the downloads pass without progress events.
    const auto paths = artifacts->ensurePresent({"model", "tool", "model"});
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_EQ(testing::readFile(paths.at("model")), modelPackage);
    EXPECT_EQ(paths.at("tool").filename(), "tool");
    EXPECT_EQ(server.totalRequests(), 2);
    artifacts->ensurePresent({"tool"});
    // Everything is in place after the first call, so this one needs no request.
    EXPECT_EQ(server.totalRequests(), 2);

    struct Case {
        std::vector<std::string> ids;
        std::string platform;
        std::string error;
    };
    // Bad ids are the caller's mistake and raise InvalidArgument, not the error of a failed pull.
    // The last two cases show that a platform must match exactly: neither a part of the name nor
    // other letter case finds the tool.
    for (const Case& c : std::vector<Case>{{{}, "linux-x86_64", "At least one managed artifact is required"},
                                           {{" "}, "linux-x86_64", "Managed artifact id must not be blank"},
                                           {{"nope"}, "linux-x86_64", "Unknown managed artifact: nope"},
                                           {{"tool"}, "linux-", "Unknown managed artifact: tool"},
                                           {{"tool"}, "LINUX-x86_64", "Unknown managed artifact: tool"}}) {
        SCOPED_TRACE(c.error);
        auto other = store(rows(), data(), c.platform);
        try {
            other->ensurePresent(c.ids);
            ADD_FAILURE();
        } catch (const support::InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    // A failing pull reaches the caller unchanged.
    server.serve("/model.gguf", Route{404, "", {}, false, false});
    // A fresh data directory forces the download, which now answers 404.
    auto broken = store(rows(), scratch / "other");
    EXPECT_THROW(broken->ensurePresent({"model"}), AppException);
}

TEST_F(ManagedArtifactsTest, RecipeIdsFollowIdsOrderAndVersions) {
    auto artifacts = store();
    // The recipe id is a digest over the requested artifacts. It must differ whenever the list
    // differs in order or in repeats, as the checks below show.
    const std::string toolThenModel = artifacts->artifactRecipeId({"tool", "model"});
    EXPECT_TRUE(support::Hashing::isLowercaseSha256(toolThenModel));
    EXPECT_NE(toolThenModel, artifacts->artifactRecipeId({"model", "tool"}));
    EXPECT_NE(artifacts->artifactRecipeId({"tool"}), artifacts->artifactRecipeId({"tool", "tool"}));
    std::vector<ArtifactRow> manifest = rows();
    // Only the version changes here; the digest and the address of the row stay as they were. The
    // version must therefore be part of the recipe on its own.
    manifest[2].version = "m2";
    EXPECT_NE(store(manifest, data())->artifactRecipeId({"tool", "model"}), toolThenModel);
    EXPECT_THROW(artifacts->artifactRecipeId({"nope"}), support::InvalidArgument);
}

TEST_F(ManagedArtifactsTest, InspectListsPlatformRowsWithoutTouchingAnything) {
    auto artifacts = store();
    const auto states = artifacts->inspect();
    ASSERT_EQ(states.size(), 2u);
    // The path is worked out from the row alone, so it is known before anything is on disk. Until
    // then the artifact is not available and its size is 0.
    EXPECT_EQ(states[1], (app::ArtifactProvisioner::ArtifactState{
                             "model", "m1",
                             (data() / "live/model" / artifacts->platformArtifacts()[1].sha256.substr(0, 6) / "model.gguf")
                                 .generic_string(),
                             false, 0}));
    EXPECT_FALSE(states[0].available);
    // Neither making the store nor inspecting it may create the data directory.
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_EQ(server.totalRequests(), 0);

    artifacts->pull(false, listener());
    // The execute bit is taken away for owner, group and others, since one of them left over could
    // still count as executable.
    fs::permissions(artifacts->inspect()[0].path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    EXPECT_FALSE(artifacts->inspect()[0].available);  // a tool that cannot run is not available
    EXPECT_EQ(artifacts->inspect()[1].sizeBytes, static_cast<std::int64_t>(modelPackage.size()));
}

TEST_F(ManagedArtifactsTest, ManifestRulesAndPathRules) {
    // The texts are, in order, a repeated key, a missing list of artifacts, no JSON at all and a
    // row with only an id. A repeated key must be an error; otherwise one of the two values would
    // silently win.
    for (const std::string text : {R"({"version":1,"version":2,"artifacts":[]})", R"({"version":1})", "not json",
                                   R"({"artifacts":[{"id":"a"}]})"}) {
        SCOPED_TRACE(text);
        try {
            ManagedArtifacts::parseManifest(text);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(std::string(e.what()), StartsWith("Failed to deserialize the artifact manifest"));
        }
    }
    std::vector<ArtifactRow> manifest = rows();
    // A row without a platform belongs to none; it is not taken as "all". Of the three rows only
    // the Linux tool is left, hence 1.
    manifest[2].platform.reset();
    EXPECT_EQ(store(manifest, data())->platformArtifacts().size(), 1u);

    ArtifactRow climbing = rows()[2];
    climbing.id = "../../escape";
    // The inner handler checks the text and throws again, so that the outer macro can check the
    // type and that there was an exception at all.
    EXPECT_THROW(
        {
            try {
                ManagedArtifacts::artifactRoot(data() / "live", climbing);
            } catch (const support::InvalidArgument& e) {
                EXPECT_STREQ(e.what(), "Artifact id escapes the live tree: ../../escape");
                throw;
            }
        },
        support::InvalidArgument);
    // The row is reset first, so that its id is good again and only the entry can be at fault.
    climbing = rows()[2];
    // An entry starts below the live tree at its id and six digits of the digest. Two steps up
    // reach the live directory itself, and the third one leaves it.
    climbing.entry = "../../../escape";
    EXPECT_THROW(
        {
            try {
                ManagedArtifacts::liveEntry(data() / "live", climbing);
            } catch (const support::InvalidArgument& e) {
                EXPECT_STREQ(e.what(), "Artifact entry escapes the live tree: ../../../escape");
                throw;
            }
        },
        support::InvalidArgument);
    // The same rule holds during a pull, where the error arrives wrapped as a failed pull and not
    // as InvalidArgument.
    EXPECT_THAT(pullFailure(*store({climbing}, data())), HasSubstr("Artifact entry escapes the live tree"));
    EXPECT_FALSE(fs::exists(scratch / "escape"));
}

TEST(CarriedManifestTest, HoldsThirteenRowsPerPlatformAndNoUnsafeAddresses) {
    const ArtifactManifest manifest = ManagedArtifacts::parseManifest(ManagedArtifacts::loadManifest());
    EXPECT_EQ(manifest.version, 1);
    // Rows for "all" count for each platform. With 8 shared rows and 5 for each of the three
    // platforms, 8 + 3 * 5 gives the 23 rows here and 8 + 5 the 13 below.
    EXPECT_EQ(manifest.artifacts.size(), 23u);
    std::set<std::string> digests;
    for (const ArtifactRow& r : manifest.artifacts) {
        EXPECT_THAT(r.url, StartsWith("https://")) << r.id;
        // A digest is either verified or marked so that no pull uses it.
        EXPECT_TRUE(support::Hashing::isLowercaseSha256(r.sha256) || r.sha256 == "UNVERIFIED") << r.id;
        // Marked rows all carry the same text, so they are left out of the test for repeats. Among
        // real digests a repeat would mean that two rows name the same package.
        if (r.sha256 != "UNVERIFIED") {
            EXPECT_TRUE(digests.insert(r.sha256).second) << r.id;
        }
    }
    for (const std::string platform : {"windows-x86_64", "linux-x86_64", "darwin-arm64"}) {
        // The directory stays empty: the store picks the platform's rows from the manifest without
        // downloading anything.
        testing::TempTree data;
        const ManagedArtifacts artifacts(data.root(), platform, ManagedArtifacts::loadManifest(),
                                         std::make_unique<CurlArtifactHttpClient>());
        EXPECT_EQ(artifacts.platformArtifacts().size(), 13u) << platform;
    }
}

}  // namespace
}  // namespace vesk::infra
