// Which scratch folders count as abandoned: only directories of this user
// named after a process that no longer runs (its pid gone, or the pid now
// held by a process that started at another time).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "common/process_start_time.hpp"
#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/infra/extraction/converter_lifetime.hpp"

namespace vesk::infra {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Once reaped, the pid names no process until the system hands it out again.
    return child;
}

// Joins the owner's pid, its start time and a random part: pid 42 with start "7" gives
// vesk-extract-42-7-Ab3dE6.
std::string folderOf(pid_t pid, const std::string& start, const std::string& random = "Ab3dE6") {
    return "vesk-extract-" + std::to_string(pid) + "-" + start + "-" + random;
}

TEST(ConverterLifetimeTest, OnlyFoldersOfEndedProcessesAreRemoved) {
    testing::TempTree base;
    // The parent is a live process other than this one. Paired with start time "1" its pid looks
    // reused; paired with its real start time it counts as running.
    const pid_t parent = ::getppid();
    const pid_t ended = endedProcess();
    const fs::path target = base / "target";
    fs::create_directories(target / "kept");
    const struct Case {
        const char* name;
        std::string entry;
        enum { FOLDER, FILE, LINK } kind;
        bool removed;
    } cases[] = {
        {"ended process", folderOf(ended, "12345"), Case::FOLDER, true},
        {"pid now held by a process started at another time", folderOf(parent, "1", "Zz9Yy8"), Case::FOLDER, true},
        {"live process", folderOf(parent, vesk::testing::processStartTime(parent)), Case::FOLDER, false},
        {"this process", folderOf(::getpid(), vesk::testing::processStartTime(::getpid())), Case::FOLDER, false},
        {"name without an owner", "vesk-extract-Qw3Er5", Case::FOLDER, false},
        {"not ours by name", "other-" + folderOf(ended, "12345"), Case::FOLDER, false},
        {"a file, not a folder", folderOf(ended, "12345", "File01"), Case::FILE, false},
        {"a link to a folder", folderOf(ended, "12345", "Link01"), Case::LINK, false},
    };
    // The entries stand side by side in one folder, so cases with the same pid and start time need
    // different random parts to get names of their own.
    for (const Case& c : cases) {
        const fs::path entry = base / c.entry;
        switch (c.kind) {
            case Case::FOLDER: fs::create_directories(entry / "inner"); break;
            case Case::FILE: std::ofstream(entry) << "x"; break;
            case Case::LINK: fs::create_directory_symlink(target, entry); break;
        }
    }
    // One call handles the whole mixture, so a wrongly matched neighbour shows up as well.
    ConverterLifetime::removeAbandonedFolders(base.root());
    for (const Case& c : cases) {
        // symlink_status looks at the link itself; plain exists would follow it and report on
        // target instead.
        EXPECT_EQ(!fs::exists(fs::symlink_status(base / c.entry)), c.removed) << c.name;
    }
    // A removal that followed the link would have emptied target.
    EXPECT_TRUE(fs::exists(target / "kept"));
}

}  // namespace
}  // namespace vesk::infra
