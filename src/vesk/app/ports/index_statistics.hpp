// The workspace index as `status` and `project` count it: per-project
// statistics, and the extraction status counts alone. Each call opens its own
// connection on `databaseFile`, checks the schema (even for an empty project
// list) and closes it before returning, so calls may run in parallel with each
// other and with writes. Project lists are reduced to distinct entries in
// first-seen order; a blank entry is refused.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk/app/ports/index_records.hpp"

namespace vesk::app {

class IndexStatistics {
public:
    IndexStatistics() = default;
    virtual ~IndexStatistics() = default;
    IndexStatistics(const IndexStatistics&) = delete;
    IndexStatistics& operator=(const IndexStatistics&) = delete;

    virtual std::map<std::string, ProjectStats> projectStats(const std::filesystem::path& databaseFile,
                                                             const std::vector<std::string>& projects) = 0;
    // The ready, pending and failed figures of projectStats alone, which the
    // index can count from far less than the whole statistics read: one entry
    // per requested project, zeros for one without documents.
    virtual std::map<std::string, StatusCounts> projectStatusCounts(const std::filesystem::path& databaseFile,
                                                                    const std::vector<std::string>& projects) = 0;
};

}  // namespace vesk::app
