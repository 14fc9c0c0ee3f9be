// DocumentWriteList: the writes of one scan, in order, without holding the
// whole corpus. A record is kept in memory while it fits a byte budget, else it
// goes to an anonymous scratch file; either way its document path stays in
// memory, so that ranges can still be sorted. Without a scratch file every
// record stays in memory. append and sortByPath are for one thread; once the
// list is filled, size, path and at may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/app/ports/scan_index.hpp"
#include "vesk/app/system/document_path_store.hpp"
#include "vesk/support/scratch_file.hpp"
#include "vesk/support/text_arena.hpp"

namespace vesk::app {

class DocumentWriteList final : public ScanIndex::DocumentWriteSource {
public:
    // Records beyond it go to the scratch file, where the system's file cache
    // keeps them at hand anyway; what stays here per record whatever the
    // budget (its path and a few numbers) grows with the scan, so the budget
    // is kept small enough that a scan of half a million files stays within
    // 64 MiB.
    static constexpr std::size_t kDefaultMemoryBudget = std::size_t{4} << 20;

    // The scratch file is created in `scratchFolder` when the first record
    // does not fit the budget.
    explicit DocumentWriteList(std::filesystem::path scratchFolder, std::size_t memoryBudget = kDefaultMemoryBudget);

    // One write as the list stores it. Encoding needs nothing but the write,
    // so it may run on any thread, ahead of the append.
    class Record {
    public:
        explicit Record(const DocumentWrite& write);
        domain::ExtractionStatus status() const { return status_; }

    private:
        friend class DocumentWriteList;
        std::string path_;
        std::string bytes_;
        domain::ExtractionStatus status_;
    };

    void append(DocumentWrite write);
    void append(Record&& record);
    // Orders the records in [begin, end) by document path in UTF-16 code
    // units; records with the same path keep their order.
    void sortByPath(std::size_t begin, std::size_t end);

    std::size_t size() const override { return entries_.size(); }
    // Throws AppException OPERATION_FAILED when a record cannot be read back.
    DocumentWrite at(std::size_t index) const override;
    std::string path(std::size_t index) const;
    // How many records live in the scratch file.
    std::size_t spilledCount() const { return spilled_; }

private:
    // What stays in memory per record whatever the budget: a few numbers, with
    // the path kept as its folder's number and its name.
    struct Entry {
        DocumentPathStore::Ref path;
        std::uint64_t recordAt = 0;      // index into held_, or offset in the scratch file
        std::uint32_t recordLength = 0;  // of the encoded record
        bool held = true;
    };

    bool spill(Entry& entry, const std::string& record);
    static void checkPathLength(std::size_t length);

    std::filesystem::path scratchFolder_;
    std::size_t memoryBudget_;
    std::size_t heldBytes_ = 0;
    std::size_t spilled_ = 0;
    bool scratchUnusable_ = false;
    std::unique_ptr<support::ScratchFile> scratch_;
    DocumentPathStore paths_;
    std::vector<std::string> held_;  // encoded records kept in memory
    std::deque<Entry> entries_;  // grows without moving what it holds
};

}  // namespace vesk::app
