/*
 * Turns the ordered full-text row ids into encoded gaps in a single pass.
 */
#include "vesk/infra/sqlite/sqlite_document_id_gaps.hpp"

#include "vesk/infra/sqlite/sqlite_connection.hpp"

namespace vesk::infra {

std::optional<std::vector<std::uint8_t>> readFullTextGaps(SqliteConnection& connection) {
    std::vector<std::uint8_t> gaps;
    auto ids = connection.prepare(kFullTextRowIds);
    std::int64_t last = 0;
    while (ids.step()) {
        const std::int64_t id = ids.columnInt64(0);
        // As last starts at 0, this also refuses ids below 1, so the unsigned cast never wraps;
        // ids 3, 10 give gaps 3, 7.
        if (id <= last) return std::nullopt;
        appendGap(gaps, static_cast<std::uint64_t>(id - last));
        last = id;
    }
    return gaps;
}

}  // namespace vesk::infra
