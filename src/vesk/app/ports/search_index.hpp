// The workspace index as search reads it: full-text and nearest-neighbour
// retrieval, and stored chunks as reranking evidence. Each call opens its own
// connection on `databaseFile`, checks the schema and closes it before
// returning, so calls may run in parallel with each other and with writes.
// Project and hash lists are reduced to distinct entries in first-seen order;
// a blank entry is refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vesk/app/ports/index_records.hpp"
#include "vesk/domain/search/lexical_query.hpp"

namespace vesk::app {

class SearchIndex {
public:
    SearchIndex() = default;
    virtual ~SearchIndex() = default;
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    virtual std::vector<SearchHit> lexicalSearch(const std::filesystem::path& databaseFile,
                                                 const std::vector<std::string>& projects,
                                                 const domain::LexicalQuery& query, int limit) = 0;
    virtual std::vector<SearchHit> vectorSearch(const std::filesystem::path& databaseFile,
                                                const std::vector<std::string>& projects,
                                                const std::vector<float>& embedding, int limit) = 0;
    virtual std::vector<ChunkRead> chunks(const std::filesystem::path& databaseFile,
                                          const std::vector<std::string>& contentHashes) = 0;
};

}  // namespace vesk::app
