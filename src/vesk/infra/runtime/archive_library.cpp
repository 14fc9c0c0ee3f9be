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
        library.bind(api.entry_free, "archive_entry_free");
        library.bind(api.entry_hardlink, "archive_entry_hardlink");
        library.bind(api.entry_is_data_encrypted, "archive_entry_is_data_encrypted");
        library.bind(api.entry_is_metadata_encrypted, "archive_entry_is_metadata_encrypted");
        library.bind(api.entry_new, "archive_entry_new");
        library.bind(api.entry_pathname, "archive_entry_pathname");
        library.bind(api.entry_pathname_utf8, "archive_entry_pathname_utf8");
        library.bind(api.entry_perm, "archive_entry_perm");
        library.bind(api.entry_set_filetype, "archive_entry_set_filetype");
        library.bind(api.entry_set_pathname, "archive_entry_set_pathname");
        library.bind(api.entry_set_perm, "archive_entry_set_perm");
        library.bind(api.entry_set_size, "archive_entry_set_size");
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
        library.bind(api.write_close, "archive_write_close");
        library.bind(api.write_data, "archive_write_data");
        library.bind(api.write_finish_entry, "archive_write_finish_entry");
        library.bind(api.write_free, "archive_write_free");
        library.bind(api.write_header, "archive_write_header");
        library.bind(api.write_new, "archive_write_new");
        library.bind(api.write_open_fd, "archive_write_open_fd");
        library.bind(api.write_set_format_zip, "archive_write_set_format_zip");
        library.bind(api.write_set_options, "archive_write_set_options");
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
