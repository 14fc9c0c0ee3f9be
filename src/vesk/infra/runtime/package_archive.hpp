// The offline package archive: a zip with one entry "packages/<sha256>" per
// package, written in digest order with a fixed time stamp and no extra
// field but zip64's where a size or offset needs it, so that the same
// packages always give the same bytes, and read back through its central
// directory. Stateless functions; each call opens its own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk::infra::PackageArchive {

// Writes a new zip at `temporary` (which must not exist) holding each
// digest's package; `packageFor` gives the file of a digest just before it is
// written and may throw to stop the export. Sizes and offsets above
// `largestPlainField` take the zip64 fields (a smaller value lets tests reach
// them without gigabytes). Throws IoError.
void writePackageArchive(const std::filesystem::path& temporary, const std::set<std::string>& digests,
                         const std::function<std::filesystem::path(const std::string& digest)>& packageFor,
                         std::uint64_t largestPlainField = 0xFFFFFFFE);

// How many entries of the zip are named "packages/" + digest, per digest.
// Throws IoError for a file that is not a readable zip.
std::map<std::string, int> zipEntries(const std::filesystem::path& zip, const std::set<std::string>& digests);

// Copies the entry "packages/" + sha256 into `temporary` (created new) while
// hashing it; throws IoError "Imported package SHA-256 mismatch: ..." when
// the content does not match.
void copyImportedPackage(const std::filesystem::path& zip, const std::string& sha256,
                         const std::filesystem::path& temporary);

}  // namespace vesk::infra::PackageArchive
