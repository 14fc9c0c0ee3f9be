/*
 * Exports a store's packages to a zip, imports them into other stores and compares live trees,
 * messages and archive bytes. A local server and a three-row manifest feed the stores; from a
 * store's packages directory the data goes into the archive, and an import brings it into another
 * store's packages and live tree. Some tests first change a manifest row or a server route. Zip
 * headers are read and written by hand, so extra fields and a false declared size can be checked
 * independently of the archive code under test.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <future>

#include "infra/runtime/artifact_fixtures.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/infra/runtime/package_archive.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;
using app::AppException;
using app::ProgressEvent;
using testing::file;
using testing::makeArchive;
using testing::Route;
using testing::treeListing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Appends the lowest byte first, the order zip uses for its numbers: 0x0314 in 2 bytes becomes 14
// 03. Bits above the given width are dropped.
void putLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Goes from the last byte down to the first, so 50 4B 05 06 yields 0x06054b50. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bits, and
// at() throws when a damaged offset points past the end.
std::uint64_t getLe(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in.at(at + i));
    return value;
}

// What the headers of one zip entry say, read from the central directory and
// the local header it points to.
struct ZipEntryHeaders {
    std::string name;
    // Time and date are read together as one 4-byte number, with the time in the low half and the
    // date in the high half.
    std::uint64_t centralDateTime = 0;
    std::uint64_t localDateTime = 0;
    std::vector<std::uint64_t> centralExtraIds;
    std::vector<std::uint64_t> localExtraIds;
};

// Walks a block of extra fields, each made of a 2-byte id, a 2-byte body length and the body, so a
// step is 4 plus that length. A rest of fewer than 4 bytes cannot hold another field and ends the
// walk.
std::vector<std::uint64_t> extraIds(const std::string& zip, std::size_t at, std::size_t length) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = at; i + 4 <= at + length; i += 4 + getLe(zip, i + 2, 2)) ids.push_back(getLe(zip, i, 2));
    return ids;
}

// Starts at the end record, takes the entry count and the directory offset from it, then visits
// the central headers in order and follows each to its local header. The signature checks use
// EXPECT because ASSERT needs a function that returns void, so a mismatch is reported and reading
// goes on.
std::vector<ZipEntryHeaders> zipHeaders(const std::string& zip) {
    // The end record is 22 bytes long when it has no comment, so it starts exactly there. The
    // input must have at least that many bytes.
    const std::size_t end = zip.size() - 22;  // no archive comment
    EXPECT_EQ(getLe(zip, end, 4), 0x06054b50u);
    std::uint64_t count = getLe(zip, end + 10, 2);
    std::uint64_t at = getLe(zip, end + 16, 4);
    if (at == 0xFFFFFFFF) {  // the zip64 end record, found through its locator
        // The locator is 20 bytes long and lies directly before the end record; the offset of the
        // zip64 record is at byte 8 of it.
        const std::uint64_t record = getLe(zip, end - 20 + 8, 8);
        EXPECT_EQ(getLe(zip, record, 4), 0x06064b50u);
        count = getLe(zip, record + 32, 8);
        at = getLe(zip, record + 48, 8);
    }
    std::vector<ZipEntryHeaders> entries;
    for (std::uint64_t n = 0; n < count; ++n) {
        EXPECT_EQ(getLe(zip, at, 4), 0x02014b50u);
        ZipEntryHeaders entry;
        const std::size_t nameLength = getLe(zip, at + 28, 2);
        const std::size_t extraLength = getLe(zip, at + 30, 2);
        // The fixed part of a central header is 46 bytes, followed by the name, the extra fields
        // and the comment.
        entry.name = zip.substr(at + 46, nameLength);
        entry.centralDateTime = getLe(zip, at + 12, 4);
        entry.centralExtraIds = extraIds(zip, at + 46 + nameLength, extraLength);
        std::uint64_t local = getLe(zip, at + 42, 4);
        // An offset of all ones means that the real one is in the zip64 field. It comes after the
        // two sizes there, so it is the last 8 bytes of the extra block as long as no other field
        // follows.
        if (local == 0xFFFFFFFF) local = getLe(zip, at + 46 + nameLength + extraLength - 8, 8);
        EXPECT_EQ(getLe(zip, local, 4), 0x04034b50u);
        entry.localDateTime = getLe(zip, local + 10, 4);
        // The local header has its own name and extra lengths, at bytes 26 and 28, after a fixed
        // part of 30 bytes. They are read anew because the two extra blocks may differ in length.
        entry.localExtraIds = extraIds(zip, local + 30 + getLe(zip, local + 26, 2), getLe(zip, local + 28, 2));
        entries.push_back(entry);
        at += 46 + nameLength + extraLength + getLe(zip, at + 32, 2);
    }
    return entries;
}

std::string rawDeflate(const std::string& data) {
    z_stream z{};
    // Negative window bits select a raw deflate stream without the zlib header and checksum, which
    // is the form a zip entry stores.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With a buffer of deflateBound size, a single deflate call with Z_FINISH can take all the
    // input; afterwards the string is cut to the bytes really produced.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zip whose one deflated entry holds `content` but declares `declaredSize`
// in both headers: what a hostile archive can say, and no writer would.
std::string zipDeclaring(const std::string& name, std::uint64_t declaredSize, const std::string& content) {
    const std::string data = rawDeflate(content);
    // The checksum and the compressed size are those of the real content, so the declared size is
    // the one value that can be false.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    // These 26 bytes are the same in both headers. With its signature the local header comes to 4
    // + 26 = 30 bytes; the central one has further fields around them and comes to 46.
    auto common = [&](std::string& out) {
        putLe(out, 20, 2);     // version needed
        putLe(out, 0, 2);      // flags
        putLe(out, 8, 2);      // deflate
        putLe(out, 0, 2);      // time
        putLe(out, 0x21, 2);   // 1980-01-01
        putLe(out, crc, 4);
        putLe(out, data.size(), 4);
        putLe(out, declaredSize, 4);
        putLe(out, name.size(), 2);
        putLe(out, 0, 2);      // extra
    };
    std::string zip;
    putLe(zip, 0x04034b50, 4);
    common(zip);
    zip += name + data;
    // The offset of the directory has to be taken before its first byte is written, because the
    // end record needs both this position and the directory's length.
    const std::size_t central = zip.size();
    putLe(zip, 0x02014b50, 4);
    putLe(zip, 0x0314, 2);
    common(zip);
    putLe(zip, 0, 2);             // comment
    putLe(zip, 0, 2);             // disk
    putLe(zip, 0, 2);             // internal attributes
    // The upper 16 bits of the external attributes hold the Unix mode, here a regular file with
    // 0644.
    putLe(zip, 0100644u << 16, 4);
    // The single entry starts at the first byte of the archive.
    putLe(zip, 0, 4);             // local header offset
    zip += name;
    const std::size_t centralSize = zip.size() - central;
    putLe(zip, 0x06054b50, 4);
    putLe(zip, 0, 4);
    // The count is written twice: the entries on this disk, then the entries in total.
    putLe(zip, 1, 2);
    putLe(zip, 1, 2);
    putLe(zip, centralSize, 4);
    putLe(zip, central, 4);
    putLe(zip, 0, 2);
    return zip;
}

// Gives each test its own scratch tree, package server and manifest. Tests address manifest rows
// by number: 0 is the Linux tool, 1 the Windows tool, 2 the model for all platforms.
class PackageArchiveTest : public ::testing::Test {
protected:
    // The archives are built first because the manifest rows are made from their contents, and the
    // server has to be running to supply the URLs.
    PackageArchiveTest() {
        toolPackage = makeArchive("tar.gz", {file("bin/tool", "#!/bin/sh\n", 0755)});
        windowsPackage = makeArchive("zip", {file("tool.exe", "MZ")});
        server.serve("/tool.tar.gz", toolPackage);
        server.serve("/tool.zip", windowsPackage);
        server.serve("/model.gguf", modelPackage);
        manifest = {testing::row("tool", "1.0", "linux-x86_64", server.url("/tool.tar.gz"), toolPackage, "tar.gz",
                                      "bin/tool", true),
                    testing::row("tool", "1.0", "windows-x86_64", server.url("/tool.zip"), windowsPackage, "zip",
                                      "tool.exe", true),
                    testing::row("model", "m1", "all", server.url("/model.gguf"), modelPackage, "file",
                                      "model.gguf", false)};
    }

    // Each call builds a new store from the manifest as it stands, so a row must be edited before
    // the call. The fixed platform means that an import needs rows 0 and 2, while an export takes
    // all three.
    std::unique_ptr<ManagedArtifacts> store(const fs::path& data) {
        return std::make_unique<ManagedArtifacts>(data, "linux-x86_64", testing::manifestText(manifest),
                                                  std::make_unique<CurlArtifactHttpClient>());
    }
    // The callback holds a pointer to the fixture and appends to events, so events of several
    // operations add up until a test clears them.
    app::ArtifactProvisioner::ProgressListener listener() {
        return [this](const ProgressEvent& event) { events.push_back(event); };
    }
    const std::string& digest(std::size_t row) const { return manifest[row].sha256; }

    // The import's failure message, checking code and that live stayed away.
    std::string importFailure(const fs::path& archive, const fs::path& data) {
        // The data directory must not have a live tree beforehand, or the check below fails for
        // the wrong reason. An import that succeeds is recorded as a failure and gives an empty
        // message; exceptions of other types pass through to the caller.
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

    testing::TempTree scratch;
    testing::PackageServer server;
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

    // The directories out/new do not exist yet, so the export has to create them.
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

    // The offline store uses the same manifest URLs, so an unchanged request count proves that the
    // import took its packages from the archive alone.
    const int requestsBefore = server.totalRequests();
    events.clear();
    auto offline = store(scratch / "offline");
    const auto imported = offline->importArchive(archive, listener());
    EXPECT_EQ(imported.summary(), "Imported managed artifacts");
    // Two of the three exported packages count here, as the Windows tool is not for this store's
    // platform.
    EXPECT_EQ(imported.packages(), 2);
    EXPECT_EQ(server.totalRequests(), requestsBefore);
    EXPECT_EQ(treeListing(scratch / "offline/live"), treeListing(scratch / "online/live"));
    std::vector<std::string> messages;
    for (const ProgressEvent& e : events) messages.push_back(e.message);
    EXPECT_THAT(messages, ElementsAre("Importing tool 1.0 (1/2)", "Importing model m1 (2/2)"));
    // A pull after the import has to find everything in place by its local check, just as after a
    // download.
    EXPECT_TRUE(offline->pull(false, listener()).fastLocalCheck());
}

TEST_F(PackageArchiveTest, ExportedEntriesCarryNoTimeStampFieldsAndTheLargeFormReadsBack) {
    auto online = store(scratch / "online");
    online->pull(false, listener());
    online->exportArchive(scratch / "one.zip", listener());
    online->exportArchive(scratch / "two.zip", listener());
    EXPECT_EQ(testing::readFile(scratch / "two.zip"), testing::readFile(scratch / "one.zip"));

    // The same packages with every size and offset in its zip64 field, as a
    // set of model files past 4 GiB has them.
    std::set<std::string> digests;
    // The set drops duplicates and sorts the digests; the same order is later expected of the
    // archive's entry names.
    for (const ArtifactRow& row : manifest) digests.insert(row.sha256);
    // The callback gives the package file in the online store for a digest, and the final 0
    // requests the large form even for these few bytes.
    PackageArchive::writePackageArchive(
        scratch / "large.zip", digests,
        [&](const std::string& digest) { return scratch / "online/packages" / digest; }, 0);

    struct Case {
        std::string label;
        fs::path archive;
        // Empty for the plain form, so an extended time field would show up as an unexpected id;
        // 0x0001 is the id of the zip64 field.
        std::vector<std::uint64_t> extraIds;  // in both headers of each entry
    };
    for (const Case& c : {Case{"plain", scratch / "one.zip", {}}, Case{"zip64", scratch / "large.zip", {0x0001}}}) {
        SCOPED_TRACE(c.label);
        const std::vector<ZipEntryHeaders> entries = zipHeaders(testing::readFile(c.archive));
        std::vector<std::string> names;
        for (const ZipEntryHeaders& entry : entries) {
            names.push_back(entry.name);
            EXPECT_EQ(entry.centralExtraIds, c.extraIds) << entry.name;
            EXPECT_EQ(entry.localExtraIds, c.extraIds) << entry.name;
            // The date is 0x0021: year 0 since 1980 in the bits from 9 up, month 1 as 1 << 5, day
            // 1. It fills the upper half and the zero time the lower.
            EXPECT_EQ(entry.centralDateTime, 0x00210000u) << entry.name;  // 1980-01-01 00:00:00
            EXPECT_EQ(entry.localDateTime, 0x00210000u) << entry.name;
        }
        std::vector<std::string> expected;
        for (const std::string& digest : digests) expected.push_back("packages/" + digest);
        EXPECT_EQ(names, expected);

        // A new directory for each form keeps the second import from finding packages left by the
        // first.
        testing::TempTree box;
        store(box / "data")->importArchive(c.archive, listener());
        EXPECT_EQ(treeListing(box / "data/live"), treeListing(scratch / "online/live"));
    }
}

TEST_F(PackageArchiveTest, WrongForeignOrIncompleteArchivesAreRefusedWithoutTouchingLive) {
    const std::string tool = "packages/" + digest(0);
    const std::string model = "packages/" + digest(2);
    struct Case {
        std::string label;
        std::vector<testing::Item> entries;
        std::string message;
    };
    const std::string header = "; live was not changed.\r\nCould not import:\r\n  - ";
    // Entries are matched by the digest in their name and then checked by content. The Windows
    // package is in the first archive yet does not count towards the 2, and a package that appears
    // twice is refused although both copies are correct.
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
        testing::TempTree box;
        testing::writeFile(box / "arc.zip", makeArchive("zip", c.entries));
        EXPECT_EQ(importFailure(box / "arc.zip", box / "data"), c.message);
        // What was good stays, so a second archive only needs the rest.
        if (c.label != "nothing of ours") {
            EXPECT_TRUE(fs::exists(box / "data/packages" / digest(0)));
        }
        std::vector<std::string> leftovers;
        for (const std::string& name : testing::listNames(box / "data/packages")) {
            // Finished packages are named by their hex digest, so a name with a leading dot can
            // only be something the import left behind.
            if (name.starts_with(".")) leftovers.push_back(name);
        }
        EXPECT_THAT(leftovers, IsEmpty());
    }

    testing::writeFile(scratch / "plain.zip", "this is not a zip file");
    const std::string message = importFailure(scratch / "plain.zip", scratch / "data");
    EXPECT_THAT(message, ::testing::StartsWith("Managed artifact import failed. "));
    // The reason after the prefix is not pinned to a wording, but there has to be one.
    EXPECT_GT(message.size(), std::string("Managed artifact import failed. ").size());
}

TEST_F(PackageArchiveTest, AnEntryIsWrittenNoFurtherThanTheSizeItDeclares) {
    const std::string model = "packages/" + digest(2);
    const std::string zeros(1 << 20, '\0');
    struct Case {
        std::string label;
        std::uint64_t declared;
        std::string content;
    };
    // In the second case the first 12 bytes are the genuine package and would match its digest.
    // Stopping quietly at the declared size would therefore accept the entry, so the surplus
    // itself has to cause the refusal.
    const std::vector<Case> cases = {
        {"a megabyte of zeros declared as 11 bytes", 11, zeros},
        {"the package followed by more than it declares", modelPackage.size(), modelPackage + zeros},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempTree box;
        testing::writeFile(box / "arc.zip", zipDeclaring(model, c.declared, c.content));
        EXPECT_THAT(importFailure(box / "arc.zip", box / "data"),
                    ::testing::EndsWith("  - model m1: Archive entry " + model + " holds more than the " +
                                        std::to_string(c.declared) + " bytes it declares"));
        EXPECT_THAT(testing::listNames(box / "data/packages"), IsEmpty());
    }
    // An honest entry of the same shape imports.
    testing::writeFile(scratch / "arc.zip", zipDeclaring(model, modelPackage.size(), modelPackage));
    // The import still fails because the tool is absent, but the list ends with the tool, and the
    // model's bytes are in the store.
    EXPECT_THAT(importFailure(scratch / "arc.zip", scratch / "data"), ::testing::EndsWith("  - tool 1.0"));
    EXPECT_EQ(testing::readFile(scratch / "data/packages" / digest(2)), modelPackage);
}

TEST_F(PackageArchiveTest, AnArchiveThatIsNotARegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((scratch / "fifo.zip").c_str(), 0600), 0);
    fs::create_directories(scratch / "folder.zip");
    for (const char* name : {"fifo.zip", "folder.zip"}) {
        SCOPED_TRACE(name);
        const fs::path archive = scratch / name;
        // Opening a FIFO for reading can block until a writer comes, so the import runs on its own
        // thread. With launch::async it starts at once; a deferred call would not run until get().
        auto import = std::async(std::launch::async, [&] { return importFailure(archive, scratch / "data"); });
        if (import.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the import waits on " << name;
            // A writer lets a reader blocked on the FIFO go on.
            const int fd = ::open(archive.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(import.get(),
                  "Managed artifact import failed. Artifact archive is not a regular file: " + archive.string());
    }
}

TEST_F(PackageArchiveTest, AnUnverifiedRowIsRefusedForWhatAnImportIs) {
    // The row is changed before the store is built from it. The archive named below does not
    // exist, so the expected message also shows that the manifest is checked before the archive is
    // opened.
    manifest[2].sha256 = "UNVERIFIED";
    try {
        store(scratch / "data")->importArchive(scratch / "missing.zip", listener());
        ADD_FAILURE() << "imported";
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message,
                  "Managed artifact import failed. The artifact manifest of this build carries no verified SHA-256 "
                  "digest for model m1.");
        EXPECT_THAT(e.error().remediation.value_or(""), HasSubstr("no digest to check an imported package against"));
        EXPECT_THAT(e.error().remediation.value_or(""), ::testing::Not(HasSubstr("download")));
    }
}

TEST_F(PackageArchiveTest, AFailedExportLeavesAnExistingArchiveAndNoTemporaryFile) {
    testing::writeFile(scratch / "out/arc.zip", "previous archive");
    // Replaces the route set up by the constructor. The new store has no packages yet and an
    // export needs all platforms, so it has to request this one and fails.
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
        // The root directory has no file name that could become the archive.
        store(scratch / "data")->exportArchive("/", listener());
        ADD_FAILURE();
    } catch (const AppException& e) {
        EXPECT_EQ(e.error().message, "Managed artifact export failed. Artifact archive path must name a ZIP file");
    }
}

}  // namespace
}  // namespace vesk::infra
