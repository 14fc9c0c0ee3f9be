#include "vesk/infra/runtime/archive_library.hpp"

#include "vesk/app/common/library_failure.hpp"
#include "vesk/support/shared_library.hpp"

namespace vesk::infra {

namespace {

ArchiveLibrary load() {
    return app::loadingLibrary([] {
        const support::SharedLibrary library = support::SharedLibrary::open("libarchive.so.13", "libarchive13");
        ArchiveLibrary api{};
        library.bind(api.entry_filetype, "archive_entry_filetype");
        library.bind(api.entry_hardlink, "archive_entry_hardlink");
        library.bind(api.entry_is_data_encrypted, "archive_entry_is_data_encrypted");
        library.bind(api.entry_is_metadata_encrypted, "archive_entry_is_metadata_encrypted");
        library.bind(api.entry_pathname, "archive_entry_pathname");
        library.bind(api.entry_pathname_utf8, "archive_entry_pathname_utf8");
        library.bind(api.entry_perm, "archive_entry_perm");
        library.bind(api.entry_size, "archive_entry_size");
        library.bind(api.entry_size_is_set, "archive_entry_size_is_set");
        library.bind(api.entry_sparse_count, "archive_entry_sparse_count");
        library.bind(api.entry_symlink, "archive_entry_symlink");
        library.bind(api.entry_symlink_utf8, "archive_entry_symlink_utf8");
        library.bind(api.error_string, "archive_error_string");
        library.bind(api.read_data, "archive_read_data");
        library.bind(api.read_data_skip, "archive_read_data_skip");
        library.bind(api.read_free, "archive_read_free");
        library.bind(api.read_new, "archive_read_new");
        library.bind(api.read_next_header, "archive_read_next_header");
        library.bind(api.read_open_fd, "archive_read_open_fd");
        library.bind(api.read_open_filename, "archive_read_open_filename");
        library.bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
        library.bind(api.read_support_filter_xz, "archive_read_support_filter_xz");
        library.bind(api.read_support_format_tar, "archive_read_support_format_tar");
        library.bind(api.read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
        return api;
    });
}

}  // namespace

const ArchiveLibrary& ArchiveLibrary::get() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const ArchiveLibrary api = load();
    return api;
}

}  // namespace vesk::infra
