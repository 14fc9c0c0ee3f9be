// ArchiveLibrary: the libarchive functions Vesk calls, loaded from
// "libarchive.so.13" on first use (only installing or importing managed
// artifacts needs it). get() loads once, thread-safely; the table is safe on
// every thread afterwards.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "vesk/support/shared_library.hpp"

namespace vesk::infra {

// The libarchive functions Vesk calls, as X(field, function).
#define VESK_ARCHIVE_FUNCTIONS(X)                                                 \
    X(entry_filetype, archive_entry_filetype)                                     \
    X(entry_hardlink, archive_entry_hardlink)                                     \
    X(entry_is_data_encrypted, archive_entry_is_data_encrypted)                   \
    X(entry_is_metadata_encrypted, archive_entry_is_metadata_encrypted)           \
    X(entry_pathname, archive_entry_pathname)                                     \
    X(entry_pathname_utf8, archive_entry_pathname_utf8)                           \
    X(entry_perm, archive_entry_perm)                                             \
    X(entry_size, archive_entry_size)                                             \
    X(entry_size_is_set, archive_entry_size_is_set)                               \
    X(entry_sparse_count, archive_entry_sparse_count)                             \
    X(entry_symlink, archive_entry_symlink)                                       \
    X(entry_symlink_utf8, archive_entry_symlink_utf8)                             \
    X(error_string, archive_error_string)                                         \
    X(read_data, archive_read_data)                                               \
    X(read_data_skip, archive_read_data_skip)                                     \
    X(read_free, archive_read_free)                                               \
    X(read_new, archive_read_new)                                                 \
    X(read_next_header, archive_read_next_header)                                 \
    X(read_open_fd, archive_read_open_fd)                                         \
    X(read_open_filename, archive_read_open_filename)                             \
    X(read_support_filter_gzip, archive_read_support_filter_gzip)                 \
    X(read_support_filter_xz, archive_read_support_filter_xz)                     \
    X(read_support_format_tar, archive_read_support_format_tar)                   \
    X(read_support_format_zip_seekable, archive_read_support_format_zip_seekable)

struct ArchiveLibrary {
    VESK_ARCHIVE_FUNCTIONS(VESK_LIBRARY_FIELD)

    // A library that cannot be loaded throws app::AppException
    // (OPERATION_FAILED) naming it and the Debian package to install.
    static const ArchiveLibrary& get();
};

}  // namespace vesk::infra
