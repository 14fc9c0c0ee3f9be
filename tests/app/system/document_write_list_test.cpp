/*
 * Checks a list of document records that keeps them in memory up to a byte budget and spills the
 * others to a scratch file. Tests append records, read them back by index and compare them with
 * the originals, with none, some or all of them spilled. Reading leaves the records in place and
 * may happen on several threads at once after appending is done. Sorting works on index ranges,
 * orders paths by UTF-16 units and keeps records with equal paths in their appended order.
 */
#include "vesk/app/system/document_write_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_tree.hpp"

namespace vesk::app {
namespace {

using domain::ExtractionStatus;
using domain::FileType;
using Write = DocumentWrite;
using ::testing::ElementsAre;

// Every shape a scan produces: bodies large, binary-looking, empty and absent;
// hashes present and absent; extreme numbers.
std::vector<Write> sampleWrites() {
    std::vector<Write> writes = {
        {"notes", "a.md", "h1", "h1", "A", 1, 2, FileType::TEXT, ExtractionStatus::READY, "# A\nbody"},
        {"notes", "empty.txt", "h2", "h2", "empty", 0, 0, FileType::TEXT, ExtractionStatus::READY, ""},
        {"notes", "paper.pdf", "h3", std::nullopt, "paper", std::numeric_limits<std::int64_t>::max(), 7,
         FileType::PDF, ExtractionStatus::PENDING, std::nullopt},
        {"notes", "blob", std::nullopt, std::nullopt, "", std::numeric_limits<std::int64_t>::min(), -1,
         FileType::OTHER, ExtractionStatus::FAILED, std::nullopt},
        {"other project", "big.txt", "h4", "h4", "big", 5, 600000, FileType::TEXT, ExtractionStatus::READY,
         std::string(600000, 'b') + "\xE2\x80\xA8" + std::string(3, '\0')},
        {"notes", "caf\xC3\xA9/\xF0\x9F\x98\x80.txt", "h5", "h5", "", 9, 4, FileType::TEXT, ExtractionStatus::READY,
         std::string("\0\x01\x02\x03", 4)},
        {"notes", "video.mp4", "h6", std::nullopt, "video", 3, 3, FileType::VIDEO, ExtractionStatus::PENDING,
         std::nullopt},
    };
    // The bodies grow from 0 to 3,900 bytes, 78,000 in total. Together with the seven records
    // above this makes 47.
    for (int i = 0; i < 40; ++i) {
        const std::string body(static_cast<std::size_t>(i) * 100, 'm');
        writes.push_back({"notes", "many/" + std::to_string(i) + ".txt", "h", "h", "t" + std::to_string(i), i, i,
                          FileType::TEXT, ExtractionStatus::READY, body});
    }
    return writes;
}

std::vector<Write> readBack(const DocumentWriteList& list) {
    std::vector<Write> writes;
    for (std::size_t i = 0; i < list.size(); ++i) writes.push_back(list.at(i));
    return writes;
}

class DocumentWriteListTest : public ::testing::Test {
protected:
    testing::TempTree scratchFolder;
};

TEST_F(DocumentWriteListTest, GivesBackEveryRecordExactlyWhereverItIsKept) {
    const std::vector<Write> writes = sampleWrites();
    enum class Spilled { NONE, SOME, ALL };
    const struct {
        const char* name;
        std::size_t budget;
        // When false, the list is given a folder that does not exist, so it cannot create its
        // scratch file. The records must then stay in memory even with a budget of 0, and none may
        // be lost.
        bool folderExists;
        Spilled spilled;
    } cases[] = {
        {"in memory", DocumentWriteList::kDefaultMemoryBudget, true, Spilled::NONE},
        {"all spilled", 0, true, Spilled::ALL},
        {"mixed", 20000, true, Spilled::SOME},
        {"no scratch file possible", 0, false, Spilled::NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentWriteList list(c.folderExists ? scratchFolder.root() : scratchFolder / "missing", c.budget);
        for (const Write& write : writes) list.append(write);

        ASSERT_EQ(list.size(), writes.size());
        switch (c.spilled) {
            case Spilled::NONE: EXPECT_EQ(list.spilledCount(), 0u); break;
            // A budget of 0 spills every record, including those whose body is empty or absent.
            case Spilled::ALL: EXPECT_EQ(list.spilledCount(), writes.size()); break;
            case Spilled::SOME:
                EXPECT_GT(list.spilledCount(), 0u);
                EXPECT_LT(list.spilledCount(), writes.size());
                break;
        }
        EXPECT_EQ(readBack(list), writes);
        EXPECT_EQ(readBack(list), writes) << "reading must not consume the records";
        // Index 4 is the record with the 600,000-byte run of text, so its path must be readable on
        // its own whether or not the record was spilled.
        EXPECT_EQ(list.path(4), "big.txt");
        // The list is still alive here, so even while it is in use its scratch file must not show
        // up as an entry in the folder.
        EXPECT_TRUE(std::filesystem::is_empty(scratchFolder.root()));
    }
}

TEST_F(DocumentWriteListTest, ManyThreadsReadRecordsAtOnce) {
    const std::vector<Write> writes = sampleWrites();
    DocumentWriteList list(scratchFolder.root(), 20000);
    for (const Write& write : writes) list.append(write);
    // Without spilled records the threads would read only from memory and the test would not
    // exercise shared use of the scratch file.
    ASSERT_GT(list.spilledCount(), 0u);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t k = 0; k < writes.size(); ++k) {
                    // The step of 7 has no common factor with the 47 records, so each round visits
                    // every record once, in scattered order. The thread number and the round shift
                    // the start: with k = 1, t = 2 and round = 3 the index is 12.
                    const std::size_t i = (k * 7 + t + static_cast<std::size_t>(round)) % writes.size();
                    // Threads only count differences; the single expectation runs on the main
                    // thread once all of them are joined.
                    if (!(list.at(i) == writes[i])) ++mismatches;
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(DocumentWriteListTest, SortsARangeByUtf16PathsKeepingEqualPathsInOrder) {
    // One budget keeps the first records in memory and spills the rest, so held
    // and spilled records trade places.
    DocumentWriteList list(scratchFolder.root(), 1500);
    const auto write = [](std::string project, std::string path, std::string body) {
        // Braced initialisers are evaluated from left to right, so the three-byte prefix is copied
        // before the body is moved from in the last field. Swapping that order would take the
        // prefix of a moved-from string.
        return Write{std::move(project), std::move(path), "h", "h", body.substr(0, 3), 1, 1, FileType::TEXT,
                     ExtractionStatus::READY, std::move(body)};
    };
    // Walk order of two projects: a folder's files come where its name falls.
    const std::vector<Write> walked = {
        write("p", "z.txt", std::string(400, 'z')),
        write("p", "a/b.txt", std::string(400, 'b')),
        write("p", "a.txt", std::string(400, 'a')),
        write("q", "\xF0\x9F\x98\x80.txt", "emoji, beyond U+FFFF"),
        write("q", "\xEF\xBC\xA1.txt", "fullwidth A"),
        write("q", "a/b.txt", "first of two"),
        write("q", "a.txt", "a"),
        write("q", "a/b.txt", "second of two"),
    };
    for (const Write& w : walked) list.append(w);
    ASSERT_GT(list.spilledCount(), 0u);
    ASSERT_LT(list.spilledCount(), walked.size());

    // Ranges are half-open: positions 0 to 2 hold project p and 3 to 7 hold project q. Sorting
    // them separately keeps the projects apart, although both contain a.txt and a/b.txt.
    list.sortByPath(0, 3);
    list.sortByPath(3, walked.size());

    std::vector<std::string> order;
    // Twelve bytes are enough to tell the bodies apart and explain the cut-off expectations:
    // "second of two" has thirteen and appears as "second of tw".
    for (const Write& w : readBack(list)) order.push_back(w.project + ":" + w.path + "=" + w.body->substr(0, 12));
    EXPECT_THAT(order, ElementsAre("p:a.txt=aaaaaaaaaaaa", "p:a/b.txt=bbbbbbbbbbbb", "p:z.txt=zzzzzzzzzzzz",
                                   "q:a.txt=a", "q:a/b.txt=first of two", "q:a/b.txt=second of tw",
                                   "q:\xF0\x9F\x98\x80.txt=emoji, beyon", "q:\xEF\xBC\xA1.txt=fullwidth A"));
    // Compares the entire record, to show that the hash, body and other fields moved along with
    // the path.
    EXPECT_EQ(list.at(0), walked[2]);
    EXPECT_EQ(list.path(7), "\xEF\xBC\xA1.txt");
}

// Long ranges go through the sort's partitioning, not only its insertion
// pass: equal paths still come out in the order they were appended.
TEST_F(DocumentWriteListTest, EqualPathsKeepTheirOrderInLongRanges) {
    DocumentWriteList list(scratchFolder.root(), 1 << 20);
    const std::vector<std::string> paths = {"b.txt", "a/b.txt", "a.txt", "c.txt"};
    for (int i = 0; i < 200; ++i) {
        // The index i * 7 % 4 runs through 0, 3, 2, 1 and repeats, so the paths arrive interleaved
        // and each one gets 50 of the 200 records. The bodies run from "1000" to "1199", all four
        // digits, so their text order is also the order of appending.
        Write write{"p", paths[static_cast<std::size_t>(i * 7 % 4)], "h", "h", "t", 1, 1, FileType::TEXT,
                    ExtractionStatus::READY, std::to_string(1000 + i)};
        list.append(write);
    }
    list.sortByPath(0, list.size());

    std::map<std::string, std::vector<std::string>> bodies;
    std::vector<std::string> pathOrder;
    for (const Write& w : readBack(list)) {
        // Only a change of path is noted, so a path whose records were not all adjacent would
        // appear twice and break the expected list of four.
        if (pathOrder.empty() || pathOrder.back() != w.path) pathOrder.push_back(w.path);
        bodies[w.path].push_back(*w.body);
    }
    EXPECT_THAT(pathOrder, ElementsAre("a.txt", "a/b.txt", "b.txt", "c.txt"));
    for (const auto& [path, inOrder] : bodies) {
        // Sorted bodies within one path mean that the sort was stable for it.
        EXPECT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end())) << path;
        EXPECT_EQ(inOrder.size(), 50u) << path;
    }
}

}  // namespace
}  // namespace vesk::app
