// ArchiveLibrary: the libarchive functions Vesk calls, loaded from
// "libarchive.so.13" on first use (only installing or importing managed
// artifacts needs it). get() loads once, thread-safely; the table is safe on
// every thread afterwards.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace vesk::infra {

struct ArchiveLibrary {
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_is_data_encrypted) entry_is_data_encrypted;
    decltype(&::archive_entry_is_metadata_encrypted) entry_is_metadata_encrypted;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
    decltype(&::archive_entry_perm) entry_perm;
    decltype(&::archive_entry_size) entry_size;
    decltype(&::archive_entry_size_is_set) entry_size_is_set;
    decltype(&::archive_entry_sparse_count) entry_sparse_count;
    decltype(&::archive_entry_symlink) entry_symlink;
    decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_read_data_skip) read_data_skip;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_open_fd) read_open_fd;
    decltype(&::archive_read_open_filename) read_open_filename;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&::archive_read_support_filter_xz) read_support_filter_xz;
    decltype(&::archive_read_support_format_tar) read_support_format_tar;
    decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;

    // A library that cannot be loaded throws app::AppException
    // (OPERATION_FAILED) naming it and the Debian package to install.
    static const ArchiveLibrary& get();
};

}  // namespace vesk::infra
