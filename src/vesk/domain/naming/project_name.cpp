#include "vesk/domain/naming/project_name.hpp"

#include "vesk/app/common/name_canonicalizer.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::domain {

ProjectName::ProjectName(std::string_view input) : value_(app::NameCanonicalizer::canonicalize(input)) {
    if (value_.empty()) throw support::InvalidArgument("Project name is empty after canonicalization");
}

}  // namespace vesk::domain
