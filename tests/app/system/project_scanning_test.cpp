/*
 * Runs the project scan against a fake index, a fake config store and a fake lock token, but with
 * the real folder scanner walking real temporary folders. Most tests write files, scan, alter the
 * files or the configuration, and scan again through the same index, so the documents stored by
 * one scan are what the next one compares against. The results are then checked from several
 * sides: the counts and message of the report, the writes and removals the fake recorded, the
 * order of calls on it, and the progress events. The last two suites stand apart from the fixture
 * and cover title derivation and the rejection of null services.
 */
#include "vesk/app/system/project_scanning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/system/fake_workspace_index.hpp"
#include "common/temp_tree.hpp"
#include "common/workspace_fakes.hpp"
#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using domain::ExtractionStatus;
using domain::FileType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An event with a completed count must also carry a total, which is read without a check. While a
// folder is walked that total is -1, so the text becomes "Scanning project notes 1/-1"; an event
// without counts yields its message alone.
std::string describe(const ProgressEvent& event) {
    std::string text = event.message;
    if (event.completed) text += " " + std::to_string(*event.completed) + "/" + std::to_string(*event.total);
    return text;
}

// The clock returns 0 on even reads and 1.25 s on odd ones, which makes the elapsed time in report
// messages exact. This holds while `ticks` is even when a scan starts: after an odd number of
// reads the next scan would start at 1.25 s and end at 0.
class ProjectScanningTest : public ::testing::Test {
protected:
    // Each scan reads the clock twice: start and end, 1.25 s apart.
    ProjectScanningTest()
        : scanning(&store, &index, &scanner, [this] { return (ticks++ % 2) * 1250000000LL; }) {}

    // The default pattern takes in the whole folder and the exclude list stays empty, so a test
    // narrows a scan through `include` alone.
    domain::ProjectConfig project(const std::string& name, const fs::path& root,
                                  std::vector<std::string> include = {"**/*"}) const {
        return domain::ProjectConfig(domain::ProjectName(name), root, include, {}, true, true);
    }
    domain::VeskConfig config(std::vector<domain::ProjectConfig> projects) const {
        return domain::VeskConfig(1, std::move(projects), {});
    }
    // Forgets the events of the previous scan first, so a test that scans twice sees those of the
    // last scan. The fake index is not reset here: its `calls` keep growing until a test clears
    // them.
    OperationReport scan(const domain::VeskConfig& configuration, bool full = false) {
        events.clear();
        return scanning.scan(configuration, "/state/main.sqlite", token, [this](const ProgressEvent& event) {
            events.push_back(describe(event));
        }, full);
    }

    testing::TempTree tree;
    testing::MemoryConfigStore store;
    scantest::FakeWorkspaceIndex index;
    NioProjectScanner scanner{1};
    testing::FakeToken token;
    std::int64_t ticks = 0;
    // Built from the addresses of the store, index and scanner, and with a clock that uses
    // `ticks`, so it has to stay declared after them: members are constructed in declaration order
    // and destroyed in reverse.
    ProjectScanning scanning;
    std::vector<std::string> events;
};

TEST_F(ProjectScanningTest, AnUnchangedFolderIsNeitherReadNorWritten) {
    tree.write("a.md", "# A\n");
    tree.write("sub/b.txt", "b");
    const auto configuration = config({project("notes", tree.root())});

    // Nothing is stored yet, so both files count as upserted. The 1.25 s between the two clock
    // reads appear as 1.3s in the message.
    const OperationReport first = scan(configuration);
    EXPECT_EQ(first, OperationReport("scan", "Scanned 2 document(s): 2 changed, 0 unchanged, 0 removed in 1.3s.",
                                     {{"upserted", 2}, {"metadataUpdated", 0}, {"unchanged", 0}, {"removed", 0}}));
    EXPECT_EQ(index.openedFiles, std::vector<fs::path>{"/state/main.sqlite"});

    const OperationReport second = scan(configuration);
    EXPECT_EQ(second, OperationReport("scan", "Scanned 2 document(s): 0 changed, 2 unchanged, 0 removed in 1.3s.",
                                      {{"upserted", 0}, {"metadataUpdated", 0}, {"unchanged", 2}, {"removed", 0}}));
    EXPECT_THAT(index.lastWrites, IsEmpty());
    EXPECT_THAT(index.lastRemoved, IsEmpty());
    // Files found unchanged still advance the walk progress, 1 and then 2. Nothing is left to
    // write or remove, so the update is announced as 0/0 and no batch follows.
    EXPECT_THAT(events, ElementsAre("Preparing index", "Scanning project notes", "Scanning project notes 1/-1",
                                    "Scanning project notes 2/-1", "Updating index 0/0"));
    // The list covers both scans, as it is not cleared between them. The second scan goes through
    // the same four calls and reaches applyScan even with nothing to apply.
    EXPECT_THAT(index.calls, ElementsAre("openOrRebuildForScan", "documentSnapshots", "rebuildLexicalIndexForRecipe",
                                         "applyScan", "openOrRebuildForScan", "documentSnapshots",
                                         "rebuildLexicalIndexForRecipe", "applyScan"));
    // Pinned as a literal, so any change to the recipe that a scan hands to
    // rebuildLexicalIndexForRecipe fails here and has to be made knowingly.
    EXPECT_EQ(index.lexicalRecipes[0], "9f7c0399491f637d0c4b16050698176b74bfe8b279ce6671ba259541389d41a3");
}

TEST_F(ProjectScanningTest, TurnsEachOutcomeIntoItsDocumentWrite) {
    // The title comes from the first heading in the text, not the highest one: "Release notes"
    // wins over the later "# Later", and the two spaces behind it are dropped.
    const std::string heading = "intro\n## Release notes  \n# Later\n";
    const std::string pdf = "%PDF-1.5 body";
    tree.write("docs/notes.md", heading);
    tree.write("docs/report.final.md", "no heading here");
    tree.write("paper.pdf", pdf);
    tree.write("blob.bin", std::string("\x00\x01\x02", 3));
    tree.write("empty.txt", "");
    // Seconds and nanoseconds are combined into one count: 1700000000 s and 7 ns must be stored as
    // 1700000000000000007, which shows that no precision is lost on the way.
    tree.setModified("paper.pdf", 1700000000, 7);

    scan(config({project("notes", tree.root())}));

    using W = DocumentWrite;
    // An empty text file is a successful read: it gets the digest of zero bytes and an empty body,
    // whereas the binary file has neither digests nor a body.
    const std::string emptyDigest = support::Hashing::sha256HexUtf8("");
    // Listed in path order, as the writes arrive. For text the source and content digests are
    // equal, since the body is the file's own bytes; the PDF has a source digest but no content
    // digest or body while it is pending. The modified times of the other four files are copied
    // from the actual writes, so the time is really checked for paper.pdf alone.
    const std::vector<W> expected = {
        {"notes", "blob.bin", std::nullopt, std::nullopt, "blob", index.lastWrites.at(0).modifiedTimeNs, 3,
         FileType::OTHER, ExtractionStatus::FAILED, std::nullopt},
        {"notes", "docs/notes.md", support::Hashing::sha256HexUtf8(heading), support::Hashing::sha256HexUtf8(heading),
         "Release notes", index.lastWrites.at(1).modifiedTimeNs, static_cast<std::int64_t>(heading.size()),
         FileType::TEXT, ExtractionStatus::READY, heading},
        {"notes", "docs/report.final.md", support::Hashing::sha256HexUtf8("no heading here"),
         support::Hashing::sha256HexUtf8("no heading here"), "report.final", index.lastWrites.at(2).modifiedTimeNs, 15,
         FileType::TEXT, ExtractionStatus::READY, "no heading here"},
        {"notes", "empty.txt", emptyDigest, emptyDigest, "empty", index.lastWrites.at(3).modifiedTimeNs, 0,
         FileType::TEXT, ExtractionStatus::READY, ""},
        {"notes", "paper.pdf", support::Hashing::sha256Hex(pdf), std::nullopt, "paper", 1700000000000000007,
         static_cast<std::int64_t>(pdf.size()), FileType::PDF, ExtractionStatus::PENDING, std::nullopt},
    };
    EXPECT_EQ(index.lastWrites, expected);
}

TEST_F(ProjectScanningTest, OversizedTextIsStoredFailedWithItsDigestAndLeftAloneUntilItChanges) {
    // One byte over the limit, 8388609 bytes in all, is the smallest size that must be refused.
    const std::string big(static_cast<std::size_t>(NioProjectScanner::kTextSizeLimit) + 1, 'x');
    tree.write("big.log", big);
    const auto configuration = config({project("notes", tree.root())});

    scan(configuration);
    ASSERT_EQ(index.lastWrites.size(), 1u);
    EXPECT_EQ(index.lastWrites[0].status, ExtractionStatus::FAILED);
    // The digest is kept although the text is not, in contrast to the binary file of the previous
    // test, which is stored as failed without one.
    EXPECT_EQ(index.lastWrites[0].sourceHash, support::Hashing::sha256Hex(big));
    EXPECT_EQ(index.lastWrites[0].body, std::nullopt);
    EXPECT_THAT(events, ::testing::Contains("Warning: Skipped big.log: text file exceeds 8388608 bytes."));

    // A failed document counts as unchanged like any other, so a scan does not try the file again
    // while it stays as it is.
    EXPECT_EQ(scan(configuration).counts().get("unchanged"), 1);
    EXPECT_THAT(index.lastWrites, IsEmpty());
}

TEST_F(ProjectScanningTest, RemovesWhatNoFileAccountsFor) {
    tree.write("one/keep.txt", "keep");
    tree.write("one/drop.txt", "drop");
    tree.write("two/x.txt", "x");
    // "two" and "three" share one folder, so x.txt is stored twice, once for each project.
    // Documents belong to a project and a path, not to a file on disk.
    scan(config({project("one", tree / "one"), project("two", tree / "two"), project("three", tree / "two")}));
    fs::remove(tree / "one/drop.txt");
    // The ids must be fetched before the second scan, which deletes these documents. "three"
    // precedes "two" here although it was configured after it, because the names decide.
    const std::vector<std::int64_t> expectedRemoved = {index.find("one", "drop.txt")->id,
                                                       index.find("three", "x.txt")->id, index.find("two", "x.txt")->id};

    // "two" is renamed to "zwei", "three" is no longer configured.
    const OperationReport report = scan(config({project("one", tree / "one"), project("zwei", tree / "two")}));

    // A rename is not recognised as one: x.txt is upserted for "zwei" and removed for "two". The
    // other two removals are drop.txt, deleted from disk, and the x.txt of "three", whose file
    // still exists but whose project is gone. keep.txt is the unchanged one.
    EXPECT_EQ(report.counts(), (OperationReport::Counts{
                                   {"upserted", 1}, {"metadataUpdated", 0}, {"unchanged", 1}, {"removed", 3}}));
    EXPECT_EQ(report.message(), "Scanned 2 document(s): 1 changed, 1 unchanged, 3 removed in 1.3s.");
    EXPECT_THAT(index.virtualPaths(), ElementsAre("vesk://one/keep.txt", "vesk://zwei/x.txt"));
    // Stored projects in name order, then their paths in stored order.
    EXPECT_EQ(index.lastRemoved, expectedRemoved);
    // The total adds removals to writes: 1 write and 3 removals give 4.
    EXPECT_THAT(events, ::testing::Contains("Updating index 0/4"));
}

// The index may list its documents in any order: projects and paths are
// matched, and removals ordered, as if it had listed them sorted.
TEST_F(ProjectScanningTest, StoredDocumentsListedInAnyOrderAreMatchedAndRemovedInOrder) {
    // A file x.txt and the folders x and x-y share a stem, so sorting folder by folder would give
    // a different order from comparing whole paths. The paths are written in descending order to
    // keep the input unsorted.
    const std::vector<std::string> gone = {"b/x/z/gone.txt", "b/x/gone.txt", "b/x.txt", "b/x-y/gone.txt",
                                           "b/gone-2.txt", "b/gone-1.txt", "a/gone.txt"};
    for (const char* file : {"b/z.txt", "b/a.txt", "b/x/a.txt", "a/m.txt"}) tree.write(file, file);
    for (const std::string& file : gone) tree.write(file, file);
    // Stored newest first, the projects and paths come out of order.
    scan(config({project("beta", tree / "b"), project("alpha", tree / "a"), project("old", tree / "a")}));
    for (const std::string& file : gone) fs::remove(tree / file);
    // By project, then by whole path: "x-y/..." before "x.txt" before "x/...".
    std::vector<std::int64_t> expectedRemoved = {index.find("alpha", "gone.txt")->id};
    // In whole-path order the character after the "x" decides: "-" is 0x2D, "." is 0x2E and "/" is
    // 0x2F.
    for (const char* path : {"gone-1.txt", "gone-2.txt", "x-y/gone.txt", "x.txt", "x/gone.txt", "x/z/gone.txt"}) {
        expectedRemoved.push_back(index.find("beta", path)->id);
    }
    // "old" is missing from the second configuration, so both its documents go, even m.txt, whose
    // file is still in the folder and stays stored for "alpha".
    expectedRemoved.push_back(index.find("old", "gone.txt")->id);
    expectedRemoved.push_back(index.find("old", "m.txt")->id);
    index.visitNewestFirst = true;

    const OperationReport report = scan(config({project("beta", tree / "b"), project("alpha", tree / "a")}));

    // The 9 removals are 1 for "alpha", 6 for "beta" and 2 for "old". The 4 unchanged files are
    // m.txt of "alpha" and z.txt, a.txt and x/a.txt of "beta".
    EXPECT_EQ(report.counts(), (OperationReport::Counts{
                                   {"upserted", 0}, {"metadataUpdated", 0}, {"unchanged", 4}, {"removed", 9}}));
    EXPECT_THAT(index.lastWrites, IsEmpty());
    EXPECT_EQ(index.lastRemoved, expectedRemoved);
}

// Hundreds of stored documents, listed in the order written or newest first:
// each unchanged file is matched to its own document once, whether the walk
// meets the files in the stored order or not.
TEST_F(ProjectScanningTest, EachOfManyStoredDocumentsIsMatchedToItsOwnFile) {
    // Makes 12 folders of 40 files and 12 files beside them, 492 in all. Since m0 to m39 occur in
    // each folder, matching by file name alone would pair the wrong documents.
    std::vector<std::string> files;
    for (int folder = 0; folder < 12; ++folder) {
        // Names repeat from folder to folder; a file beside each folder shares its stem.
        for (int file = 0; file < 40; ++file) files.push_back("f" + std::to_string(folder) + "/m" + std::to_string(file));
        files.push_back("f" + std::to_string(folder) + ".x");
    }
    for (const std::string& file : files) tree.write(file, file);
    const domain::VeskConfig many = config({project("many", tree.root())});
    scan(many);
    const std::vector<std::string> gone = {"f0/m0", "f1.x", "f11/m39", "f5/m7"};  // in path order
    for (const bool newestFirst : {false, true}) {
        SCOPED_TRACE(newestFirst ? "newest first" : "in the order written");
        // Puts back what the previous round deleted. The scan that follows stores these files
        // again and absorbs their new modified times, so both rounds start from a fully stored
        // tree.
        for (const std::string& file : gone) tree.write(file, file);
        index.visitNewestFirst = false;
        scan(many);
        std::vector<std::int64_t> expectedRemoved;
        for (const std::string& file : gone) {
            // Looked up anew in each round, after the preparing scan, because a document that was
            // removed and stored again need not have its former id.
            expectedRemoved.push_back(index.find("many", file)->id);
            fs::remove(tree / file);
        }
        // The number of exclamation marks differs between the rounds. With the same text twice,
        // the second round would find the bytes already stored and count no upsert.
        tree.write("f3/m4", "changed" + std::string(newestFirst ? 2 : 1, '!'));
        index.visitNewestFirst = newestFirst;

        const OperationReport report = scan(many);

        // Of the 492 files 4 are removed and 1 is changed, which leaves 487 unchanged.
        EXPECT_EQ(report.counts(), (OperationReport::Counts{{"upserted", 1},
                                                            {"metadataUpdated", 0},
                                                            {"unchanged", static_cast<int>(files.size() - 5)},
                                                            {"removed", 4}}));
        ASSERT_EQ(index.lastWrites.size(), 1u);
        EXPECT_EQ(index.lastWrites[0].path, "f3/m4");
        EXPECT_EQ(index.lastRemoved, expectedRemoved);
    }
}

TEST_F(ProjectScanningTest, RemovesFilesThatBecameExcluded) {
    tree.write("a.md", "a");
    tree.write("b.txt", "b");
    scan(config({project("notes", tree.root())}));

    // b.txt is still on disk but no longer matches an include pattern. Removal depends on what the
    // walk yields, not on whether the file exists.
    const OperationReport report = scan(config({project("notes", tree.root(), {"**/*.md"})}));

    EXPECT_EQ(report.counts().get("removed"), 1);
    EXPECT_THAT(index.virtualPaths(), ElementsAre("vesk://notes/a.md"));
}

TEST_F(ProjectScanningTest, AChangedTimeOnUnchangedBytesOnlyUpdatesMetadata) {
    tree.write("paper.pdf", "%PDF-1.5 same");
    const auto configuration = config({project("notes", tree.root())});
    scan(configuration);
    // The new time makes the file differ from its stored metadata, while its bytes still give the
    // stored digest. That combination leads to a metadata update instead of an upsert.
    tree.setModified("paper.pdf", 1600000000, 1);

    const OperationReport report = scan(configuration);

    EXPECT_EQ(report.counts(), (OperationReport::Counts{
                                   {"upserted", 0}, {"metadataUpdated", 1}, {"unchanged", 0}, {"removed", 0}}));
    // The message has no number of its own for metadata updates: it adds them to the changed
    // files, here 0 upserted and 1 updated.
    EXPECT_EQ(report.message(), "Scanned 1 document(s): 1 changed, 0 unchanged, 0 removed in 1.3s.");
}

TEST_F(ProjectScanningTest, AFullScanRereadsEverythingAndClearsTheIndexOnlyAfterAllWalks) {
    tree.write("a.md", "a");
    tree.write("p.pdf", "%PDF-");
    tree.write("bin", std::string("\x01\x02\x03", 3));
    const auto configuration = config({project("notes", tree.root())});
    scan(configuration);
    // A document of a project that is not configured. An incremental scan would list it for
    // removal; the full scan drops it by resetting the index, which is why `lastRemoved` stays
    // empty below.
    index.store({"gone", "old.txt", "h", "h", "old", 1, 1, FileType::TEXT, ExtractionStatus::READY, "x"});
    index.calls.clear();
    events.clear();
    store.stored = configuration;

    const OperationReport report =
        scanning.scanAll("/config/main.yml", "/state/main.sqlite", token,
                         [this](const ProgressEvent& event) { events.push_back(describe(event)); });

    EXPECT_EQ(store.loaded, std::vector<fs::path>{"/config/main.yml"});
    EXPECT_EQ(report, OperationReport("scan", "Scanned 3 document(s): 1 ready, 1 pending, 1 failed in 1.3s.",
                                      {{"ready", 1}, {"pending", 1}, {"failed", 1}}));
    // documentSnapshots is missing because a full scan compares with nothing stored. The reset
    // comes before the lexical rebuild and the writes, so these work on an emptied index.
    EXPECT_THAT(index.calls, ElementsAre("openOrRebuildForScan", "resetForFullScan", "rebuildLexicalIndexForRecipe",
                                         "applyScan"));
    EXPECT_THAT(index.lastRemoved, IsEmpty());
    EXPECT_THAT(index.virtualPaths(), ElementsAre("vesk://notes/a.md", "vesk://notes/bin", "vesk://notes/p.pdf"));
    // "Clearing index" follows the last walk event. Clearing earlier would lose the stored
    // documents whenever a later walk failed.
    EXPECT_THAT(events, ElementsAre("Preparing index", "Scanning project notes", "Scanning project notes 1/-1",
                                    "Scanning project notes 2/-1", "Scanning project notes 3/-1", "Clearing index",
                                    "Updating index 0/3", "Updating index 3/3"));

    // A walk that fails leaves the index exactly as it was.
    store.stored = config({project("notes", tree.root()), project("lost", tree / "missing")});
    index.calls.clear();
    try {
        scanning.scanAll("/config/main.yml", "/state/main.sqlite", token, [](const ProgressEvent&) {});
        ADD_FAILURE() << "scanned a missing root";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error().message, "Project root is not a readable directory: " + (tree / "missing").string());
    }
    // The first project was walked successfully and the second one failed, yet the reset was never
    // reached, so the three documents of the previous scan are still there.
    EXPECT_THAT(index.calls, ElementsAre("openOrRebuildForScan"));
    EXPECT_EQ(index.virtualPaths().size(), 3u);
}

TEST_F(ProjectScanningTest, ReportsApplyingInBatchesOfWritesThenRemovals) {
    for (int i = 0; i < 250; ++i) tree.write("f" + std::to_string(i) + ".txt", "x");
    for (int i = 0; i < 30; ++i) {
        // Stored straight into the fake with no file behind them, so the scan has to remove all
        // 30.
        index.store({"notes", "gone" + std::to_string(i), "h", "h", "t", 1, 1, FileType::TEXT, ExtractionStatus::READY, "x"});
    }

    scan(config({project("notes", tree.root())}));

    std::vector<std::string> updating;
    for (const std::string& event : events) {
        if (event.rfind("Updating index", 0) == 0) updating.push_back(event);
    }
    // Progress moves in steps of 100, but writes and removals do not share a batch: the 250 writes
    // end with a short step at 250, and the 30 removals then bring it to 280.
    EXPECT_THAT(updating, ElementsAre("Updating index 0/280", "Updating index 100/280", "Updating index 200/280",
                                      "Updating index 250/280", "Updating index 280/280"));
}

TEST_F(ProjectScanningTest, PassesWalkWarningsOnAndIndexFailuresThrough) {
    // A link without a target is skipped with a warning and does not count as a scanned file, so
    // the progress reaches just 1, for real.txt.
    tree.link("nowhere", "dangling");
    tree.write("real.txt", "r");
    scan(config({project("notes", tree.root(), {"**/*", "*.none"})}));
    // Whether an include pattern matched nothing is known only once the whole folder has been
    // walked, so that warning comes after the file progress and before the update.
    EXPECT_THAT(events, ElementsAre("Preparing index", "Scanning project notes",
                                    ::testing::StartsWith("Warning: Skipped dangling: could not read file metadata: "),
                                    "Scanning project notes 1/-1", "Warning: Include glob \"*.none\" matched no files. Use one --include per pattern.",
                                    "Updating index 0/1", "Updating index 1/1"));

    // The error must arrive at the caller with its code, message and hint intact, hence the
    // comparison of whole error objects below.
    index.failOpen = AppException(AppError::Code::OPERATION_FAILED,
                                  "Could not open or rebuild the workspace index database.", "Check database permissions and sqlite-vec, then run `vesk sync`.");
    try {
        scan(config({project("notes", tree.root())}));
        ADD_FAILURE() << "scanned without an index";
    } catch (const AppException& failure) {
        EXPECT_EQ(failure.error(), index.failOpen->error());
    }
}

TEST_F(ProjectScanningTest, ADamagedIndexIsRebuiltAndScannedAgainOnce) {
    tree.write("a.txt", "a");
    tree.write("b.txt", "b");
    const auto configuration = config({project("notes", tree.root())});
    scan(configuration);
    const AppError damaged(AppError::Code::OPERATION_FAILED,
                           "The workspace index database is missing, corrupt, or incompatible.", "Run `vesk sync`.");
    tree.write("b.txt", "changed");
    // Makes the next applyScan report damage once. By then the walk is finished, so the scan must
    // start over from opening the index rather than repeat the last step.
    index.damageOnNextApply = IndexDamaged(damaged);
    index.calls.clear();

    // Without the damage this would report 1 changed and 1 unchanged, as only b.txt was edited.
    // The check stops before the elapsed time.
    const OperationReport report = scan(configuration);

    // The second attempt finds an empty index, so every file is new to it.
    EXPECT_THAT(report.message().value_or(""),
                ::testing::StartsWith("Scanned 2 document(s): 2 changed, 0 unchanged, 0 removed in"));
    EXPECT_EQ(index.lastWrites.size(), 2u);
    EXPECT_EQ(std::count(index.calls.begin(), index.calls.end(), "openOrRebuildForScan"), 2);
    EXPECT_THAT(events, ::testing::Contains("Warning: Rebuilding the workspace index and scanning again: " +
                                            damaged.message));

    // Damage found again is reported, not retried for ever.
    index.damageOnNextApply = IndexDamaged(damaged);
    // Calls `scanning` directly because the listener has a part to play: the rebuild warning is
    // sent between the two attempts, so arming the damage there makes the second attempt fail as
    // well. The `scan` helper only records events.
    try {
        scanning.scan(configuration, "/state/main.sqlite", token, [&](const ProgressEvent& event) {
            if (event.message.rfind("Warning: Rebuilding", 0) == 0) index.damageOnNextApply = IndexDamaged(damaged);
        }, false);
        ADD_FAILURE() << "a second damage passed silently";
    } catch (const IndexDamaged& failure) {
        EXPECT_EQ(failure.error(), damaged);
    }
}

TEST_F(ProjectScanningTest, WritesSpilledToDiskReachTheIndexAsTheyWouldFromMemory) {
    tree.write("one/a/b.md", "# B\nbody");
    tree.write("one/a.txt", std::string(5000, 'x'));
    tree.write("one/a b.txt", "");
    tree.write("one/paper.pdf", "%PDF-1.5");
    tree.write("one/blob", std::string("\x00\x01", 2));
    // These two names tell sort orders apart. By UTF-8 bytes the fullwidth letter (EF) would
    // precede the emoji (F0); by UTF-16 units the emoji comes first, as its leading surrogate D83D
    // is below FF21. The expected paths below put the emoji first, so the order is the UTF-16 one.
    tree.write("one/\xF0\x9F\x98\x80.md", "emoji");
    tree.write("one/\xEF\xBC\xA1.md", "fullwidth");
    tree.write("two/z/y.txt", "y");
    tree.write("two/z.txt", "z");
    const auto configuration = config({project("one", tree / "one"), project("two", tree / "two")});
    // The writes as a scan made them while it held them all: each project's
    // sorted read files in configuration order.
    const auto heldInMemory = [&] {
        std::vector<DocumentWrite> writes;
        for (const domain::ProjectConfig& p : configuration.projects()) {
            // The empty second argument stands for no stored documents, so the scanner reads all
            // files and the result is comparable to a full scan.
            auto result = scanner.scan(p, {}, [](const std::string&) {}, [](std::int64_t) {});
            for (auto& file : result.readFiles) {
                writes.push_back(ProjectScanning::document(p.name().value(), std::move(file)));
            }
        }
        return writes;
    };
    const auto paths = [this] {
        std::vector<std::string> virtualPaths;
        for (const auto& write : index.lastWrites) virtualPaths.push_back(write.project + "/" + write.path);
        return virtualPaths;
    };
    testing::TempTree state;
    // With a final argument of 0 no write may stay in memory, so all of them take the way over the
    // disk. The clock shares `ticks` with the fixture's own scanner.
    ProjectScanning spilling(&store, &index, &scanner, [this] { return (ticks++ % 2) * 1250000000LL; }, 0);
    std::size_t spilled = 0;
    index.inspectSource = [&](const ScanIndex::DocumentWriteSource& source) {
        // The count has to be taken while the index is being handed the writes. The cast to a
        // reference throws if the scan ever passes another kind of source, so such a change cannot
        // go unnoticed.
        spilled = dynamic_cast<const DocumentWriteList&>(source).spilledCount();
    };
    const auto listener = [this](const ProgressEvent& event) { events.push_back(describe(event)); };

    const OperationReport full = spilling.scan(configuration, state / "main.sqlite", token, listener, true);

    EXPECT_EQ(full, OperationReport("scan", "Scanned 9 document(s): 7 ready, 1 pending, 1 failed in 1.3s.",
                                    {{"ready", 7}, {"pending", 1}, {"failed", 1}}));
    EXPECT_EQ(spilled, 9u);
    // Projects keep their configuration order and paths are sorted within each. After "a" the next
    // character decides: space, then ".", then "/".
    EXPECT_THAT(paths(), ElementsAre("one/a b.txt", "one/a.txt", "one/a/b.md", "one/blob", "one/paper.pdf",
                                     "one/\xF0\x9F\x98\x80.md", "one/\xEF\xBC\xA1.md", "two/z.txt", "two/z/y.txt"));
    // Must run before the files are edited below, since `heldInMemory` reads the folders again at
    // the moment it is called.
    EXPECT_EQ(index.lastWrites, heldInMemory());

    tree.write("one/a/b.md", "# B again\nlonger body");
    tree.write("one/new.txt", "new");
    fs::remove(tree / "two/z.txt");
    const OperationReport incremental = spilling.scan(configuration, state / "main.sqlite", token, listener, false);

    EXPECT_EQ(incremental.counts(), (OperationReport::Counts{
                                        {"upserted", 2}, {"metadataUpdated", 0}, {"unchanged", 7}, {"removed", 1}}));
    // Only the edited b.md and the added new.txt are spilled; the 7 unchanged files and the
    // removal produce no document write.
    EXPECT_EQ(spilled, 2u);
    EXPECT_THAT(paths(), ElementsAre("one/a/b.md", "one/new.txt"));
    EXPECT_EQ(index.lastWrites[0].body, "# B again\nlonger body");
    EXPECT_EQ(index.lastWrites[0].title, "B again");
    // The folder was given as the home of the database, but the fake creates no file in it. Being
    // empty, it shows that neither scan left temporary files behind.
    EXPECT_TRUE(fs::is_empty(state.root()));
}

// A heading is one or two hashes at a line start followed by white space; "### Deep" and
// "#NoSpace" do not qualify. White space after the hashes may span lines, so "##", a blank line
// and "Next line" give "Next line". If the first heading is blank, or there is none, the title is
// the file name without its last extension: "archive.tar.gz" becomes "archive.tar", ".env" becomes
// an empty title, and "trailing." keeps its dot.
TEST(ProjectScanningTitleTest, TakesTheFirstShallowHeadingOrTheFileName) {
    const struct {
        std::optional<std::string> body;
        std::string path;
        std::string title;
    } cases[] = {
        {"## Release notes  \n", "a.md", "Release notes"},
        {"### Deep\n", "docs/deep.md", "deep"},
        {"# One\n## Two\n", "a.md", "One"},
        {"text\r\n## Windows\r\nmore", "a.md", "Windows"},
        {"#NoSpace\n# Spaced", "a.md", "Spaced"},
        {"##   \n   \n", "a.md", "a"},
        {"##\n\nNext line", "a.md", "Next line"},
        {"##  \n# Later", "a.md", "# Later"},  // the white space after the hashes may cross a line end
        {"##\t\n\n### Deeper\n# Later", "a.md", "### Deeper"},
        {"##  \xE2\x80\xA8## Second", "a.md", "a"},  // only the first heading counts, even a blank one
        {"## \xC2\x85\n## Second", "a.md", "Second"},  // no heading at all on the first line
        {"x\xE2\x80\xA8# After separator", "a.md", "After separator"},
        {std::nullopt, "docs/report.final.md", "report.final"},
        {"no heading", "notes/README", "README"},
        {"   ", "config/.env", ""},
        {std::nullopt, "archive.tar.gz", "archive.tar"},
        {std::nullopt, "trailing.", "trailing."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProjectScanning::deriveDocumentTitle(c.body, c.path), c.title) << c.body.value_or("<none>") << " " << c.path;
    }
}

TEST(ProjectScanningServicesTest, AreAllRequired) {
    testing::MemoryConfigStore store;
    scantest::FakeWorkspaceIndex index;
    NioProjectScanner scanner;
    // One service is null in each case, so the name in the exception can be traced to that
    // argument.
    const struct {
        const ConfigStore* store;
        ScanIndex* index;
        const NioProjectScanner* scanner;
        const char* missing;
    } cases[] = {{nullptr, &index, &scanner, "configStore"},
                 {&store, nullptr, &scanner, "workspaceIndex"},
                 {&store, &index, nullptr, "scanner"}};
    for (const auto& c : cases) {
        try {
            // The clock and the memory limit are left to their defaults. The temporary is never
            // used: the check has to happen in the constructor, before a scan could follow a null
            // pointer.
            ProjectScanning(c.store, c.index, c.scanner);
            ADD_FAILURE() << c.missing;
        } catch (const support::MissingValue& failure) {
            EXPECT_STREQ(failure.what(), c.missing);
        }
    }
}

}  // namespace
}  // namespace vesk::app
