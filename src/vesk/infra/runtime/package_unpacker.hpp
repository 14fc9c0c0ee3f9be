// How a verified package becomes files under an artifact root: a single file
// is hard-linked (or copied), a zip, tar.gz or tar.xz archive is unpacked in
// one streaming pass. Every entry and every symbolic link must stay inside
// the root; links are created only after all files exist, and directory
// modes last, deepest first. Also the quiet removal of whole trees. Stateless
// functions; concurrent calls must use different roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::infra::PackageUnpacker {

// The entry name after normalising separators, dropping empty, blank and
// "." segments and removing the first `stripComponents` segments; absent
// when nothing remains. Throws IoError for absolute names, ".." segments,
// NUL characters and negative strip counts.
std::optional<std::string> strippedArchivePath(const std::optional<std::string_view>& name, int stripComponents);

// Unpacks the package of `format` ("zip", "tar.gz", "tar.xz") into `root`,
// which must exist. Throws IoError; what was written stays for the caller to
// delete with the tree.
void extractArchive(const std::string& format, const std::filesystem::path& package, int stripComponents,
                    const std::filesystem::path& root);

// Hard-links `package` at `target` (copying it where links are impossible).
void materializeFile(const std::filesystem::path& package, const std::filesystem::path& target);

// Adds owner execute to the file (links followed).
void ensureExecutable(const std::filesystem::path& path);

// Replaces the permission set with the mode's nine permission bits; a mode
// of 0 leaves the path as it is.
void applyMode(const std::filesystem::path& path, std::uint32_t mode);

// Deletes the tree without following links, giving write permission back to
// directories an archive made read-only; every failure is ignored.
void deleteTreeQuietly(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, both absolute and normal.
bool isInside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vesk::infra::PackageUnpacker
