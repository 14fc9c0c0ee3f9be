// Ascending positive document ids kept compactly: each one's distance from the
// one before, seven bits a byte. A visit of the stored documents records the
// ready ids and the full-text rows' ids this way, so the look for missing
// full-text rows that follows need not read them again. Plain values; a
// GapReader reads one list on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::infra {

class SqliteConnection;

// The ids of the full-text rows, in id order. FTS5 keeps one
// fts_index_docsize row per full-text row, under the same id; scanning that
// small B-tree costs a fraction of the virtual table's own scan.
inline constexpr const char* kFullTextRowIds = "SELECT id FROM fts_index_docsize ORDER BY id";

// Inline, as a visit of the stored documents calls it once per ready id.
inline void appendGap(std::vector<std::uint8_t>& gaps, std::uint64_t gap) {
    while (gap >= 0x80) {
        gaps.push_back(static_cast<std::uint8_t>(gap | 0x80));
        gap >>= 7;
    }
    gaps.push_back(static_cast<std::uint8_t>(gap));
}

// Ascending positive ids kept as appendGap wrote them, read back one by one.
class GapReader {
public:
    explicit GapReader(const std::vector<std::uint8_t>& gaps) : gaps_(gaps) {}

    bool next(std::int64_t& id) {
        std::uint64_t gap = 0;
        for (int shift = 0; at_ < gaps_.size(); shift += 7) {
            const std::uint8_t byte = gaps_[at_++];
            gap |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                id_ += static_cast<std::int64_t>(gap);
                id = id_;
                return true;
            }
        }
        return false;
    }

private:
    const std::vector<std::uint8_t>& gaps_;
    std::size_t at_ = 0;
    std::int64_t id_ = 0;
};

// The full-text rows' ids, ascending, as gaps; absent when they are not all
// positive and ascending. Throws SqliteError when they cannot be read.
std::optional<std::vector<std::uint8_t>> readFullTextGaps(SqliteConnection& connection);

}  // namespace vesk::infra
