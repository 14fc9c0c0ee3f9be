/*
 * Canonicalises a project name and refuses one that leaves nothing, so "!!!" throws while "My app"
 * becomes "My-app".
 */
#include "vesk/domain/naming/project_name.hpp"

#include "vesk/domain/naming/name_canonicalizer.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::domain {

ProjectName::ProjectName(std::string_view input) : value_(NameCanonicalizer::canonicalize(input)) {
    if (value_.empty()) throw support::InvalidArgument("Project name is empty after canonicalization");
}

}  // namespace vesk::domain
