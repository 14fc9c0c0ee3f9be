#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/runtime/artifact_fixtures.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using app::AppException;
using app::ProgressEvent;
using artifacttest::file;
using artifacttest::makeArchive;
using artifacttest::Route;
using artifacttest::treeListing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PackageArchiveTest : public ::testing::Test {
protected:
    PackageArchiveTest() {
        toolPackage = makeArchive("tar.gz", {file("bin/tool", "#!/bin/sh\n", 0755)});
        windowsPackage = makeArchive("zip", {file("tool.exe", "MZ")});
        server.serve("/tool.tar.gz", toolPackage);
        server.serve("/tool.zip", windowsPackage);
        server.serve("/model.gguf", modelPackage);
        manifest = {artifacttest::row("tool", "1.0", "linux-x86_64", server.url("/tool.tar.gz"), toolPackage, "tar.gz",
                                      "bin/tool", true),
                    artifacttest::row("tool", "1.0", "windows-x86_64", server.url("/tool.zip"), windowsPackage, "zip",
                                      "tool.exe", true),
                    artifacttest::row("model", "m1", "all", server.url("/model.gguf"), modelPackage, "file",
                                      "model.gguf", false)};
    }

    std::unique_ptr<ManagedArtifacts> store(const fs::path& data) {
        return std::make_unique<ManagedArtifacts>(data, "linux-x86_64", artifacttest::manifestText(manifest),
                                                  std::make_unique<CurlArtifactHttpClient>());
    }
    app::ArtifactProvisioner::ProgressListener listener() {
        return [this](const ProgressEvent& event) { events.push_back(event); };
    }
    const std::string& digest(std::size_t row) const { return manifest[row].sha256; }

    // The import's failure message, checking code and that live stayed away.
    std::string importFailure(const fs::path& archive, const fs::path& data) {
        try {
            store(data)->importArchive(archive, listener());
            ADD_FAILURE() << "imported";
        } catch (const AppException& e) {
            EXPECT_EQ(e.error().code, app::AppError::Code::OPERATION_FAILED);
            EXPECT_FALSE(fs::exists(data / "live"));
            return e.error().message;
        }
        return {};
    }

    testing::ScratchDir scratch;
    artifacttest::PackageServer server;
    std::string toolPackage;
    std::string windowsPackage;
    std::string modelPackage = "GGUF weights";
    std::vector<infra::ArtifactRow> manifest;
    std::vector<ProgressEvent> events;
};

TEST_F(PackageArchiveTest, ExportThenImportElsewhereGivesTheSameLiveTree) {
    auto online = store(scratch / "online");
    online->pull(false, listener());
    events.clear();

    const fs::path archive = scratch / "out/new/arc.zip";
    const auto exported = online->exportArchive(archive, listener());
    EXPECT_EQ(exported.summary(), "Exported managed artifacts");
    EXPECT_EQ(exported.archive(), archive.generic_string());
    EXPECT_EQ(exported.packages(), 3);
    EXPECT_EQ(server.requests("/tool.zip"), 1);  // the other platform's package was fetched for the export
    EXPECT_THAT(testing::listNames(scratch / "out/new"), ElementsAre("arc.zip"));

    // Same packages, same bytes: entry names, order and times do not depend on when.
    online->exportArchive(scratch / "again.zip", listener());
    EXPECT_EQ(testing::readFile(scratch / "again.zip"), testing::readFile(archive));

    const int requestsBefore = server.totalRequests();
    events.clear();
    auto offline = store(scratch / "offline");
    const auto imported = offline->importArchive(archive, listener());
    EXPECT_EQ(imported.summary(), "Imported managed artifacts");
    EXPECT_EQ(imported.packages(), 2);
    EXPECT_EQ(server.totalRequests(), requestsBefore);
    EXPECT_EQ(treeListing(scratch / "offline/live"), treeListing(scratch / "online/live"));
    std::vector<std::string> messages;
    for (const ProgressEvent& e : events) messages.push_back(e.message);
    EXPECT_THAT(messages, ElementsAre("Importing tool 1.0 (1/2)", "Importing model m1 (2/2)"));
    EXPECT_TRUE(offline->pull(false, listener()).fastLocalCheck());
}

TEST_F(PackageArchiveTest, WrongForeignOrIncompleteArchivesAreRefusedWithoutTouchingLive) {
    const std::string tool = "packages/" + digest(0);
    const std::string model = "packages/" + digest(2);
    struct Case {
        std::string label;
        std::vector<artifacttest::Item> entries;
        std::string message;
    };
    const std::string header = "; live was not changed.\r\nCould not import:\r\n  - ";
    const std::vector<Case> cases = {
        {"missing package", {file(tool, toolPackage), file("packages/" + digest(1), windowsPackage)},
         "Imported 1 of 2 managed artifacts" + header + "model m1"},
        {"foreign content", {file(tool, toolPackage), file(model, "somebody else's weights")},
         "Imported 1 of 2 managed artifacts" + header + "model m1: Imported package SHA-256 mismatch: expected " +
             digest(2) + ", got " + support::Hashing::sha256Hex(std::string("somebody else's weights"))},
        {"duplicate entry", {file(tool, toolPackage), file(model, modelPackage), file(model, modelPackage)},
         "Imported 1 of 2 managed artifacts" + header + "model m1"},
        {"nothing of ours", {file("README", "hello")}, "Imported 0 of 2 managed artifacts" + header + "tool 1.0\n  - model m1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::ScratchDir box;
        testing::writeFile(box / "arc.zip", makeArchive("zip", c.entries));
        EXPECT_EQ(importFailure(box / "arc.zip", box / "data"), c.message);
        // What was good stays, so a second archive only needs the rest.
        if (c.label != "nothing of ours") {
            EXPECT_TRUE(fs::exists(box / "data/packages" / digest(0)));
        }
        std::vector<std::string> leftovers;
        for (const std::string& name : testing::listNames(box / "data/packages")) {
            if (name.starts_with(".")) leftovers.push_back(name);
        }
        EXPECT_THAT(leftovers, IsEmpty());
    }

    testing::writeFile(scratch / "plain.zip", "this is not a zip file");
    const std::string message = importFailure(scratch / "plain.zip", scratch / "data");
    EXPECT_THAT(message, ::testing::StartsWith("Managed artifact import failed. "));
    EXPECT_GT(message.size(), std::string("Managed artifact import failed. ").size());
}

TEST_F(PackageArchiveTest, AFailedExportLeavesAnExistingArchiveAndNoTemporaryFile) {
    testing::writeFile(scratch / "out/arc.zip", "previous archive");
    server.serve("/tool.zip", Route{404, "", {}, false, false});
    try {
        store(scratch / "data")->exportArchive(scratch / "out/arc.zip", listener());
        ADD_FAILURE();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message, "Managed artifact export failed. HTTP 404 downloading " + server.url("/tool.zip"));
        EXPECT_EQ(e.error().remediation, "Check disk space, network access, and the destination path, then retry.");
    }
    EXPECT_THAT(testing::listNames(scratch / "out"), ElementsAre("arc.zip"));
    EXPECT_EQ(testing::readFile(scratch / "out/arc.zip"), "previous archive");

    try {
        store(scratch / "data")->exportArchive("/", listener());
        ADD_FAILURE();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message, "Managed artifact export failed. Artifact archive path must name a ZIP file");
    }
}

}  // namespace
}  // namespace vesk::infra
