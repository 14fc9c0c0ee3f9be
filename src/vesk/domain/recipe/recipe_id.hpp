// Recipe identifiers: SHA-256 over length-prefixed parts naming exactly how a
// derived artifact was made. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::domain {

namespace RecipeId {
// Throws InvalidArgument "Recipe ID requires at least one part" for no parts.
std::string of(const std::vector<std::string>& parts);
}  // namespace RecipeId

}  // namespace vesk::domain
