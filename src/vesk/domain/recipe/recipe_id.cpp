/*
 * Feeds the parts in order, each behind its length, into one SHA-256 and returns the hex digest.
 * The lengths make {"ab", "c"} and {"a", "bc"} hash differently.
 */
#include "vesk/domain/recipe/recipe_id.hpp"

#include <cstdint>
#include <limits>

#include "vesk/support/errors.hpp"
#include "vesk/support/hashing.hpp"

namespace vesk::domain::RecipeId {

std::string of(const std::vector<std::string>& parts) {
    if (parts.empty()) throw support::InvalidArgument("Recipe ID requires at least one part");
    support::Sha256 digest;
    for (const std::string& part : parts) {
        // The length prefix keeps the split between parts part of the identity.
        if (part.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw support::InvalidArgument("Recipe part is too long");
        }
        const auto length = static_cast<std::uint32_t>(part.size());
        // Shifting writes the highest byte first whatever the machine's byte order, so identifiers
        // agree across platforms; a length of 300 gives 0, 0, 1, 44.
        const unsigned char prefix[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                         static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        digest.update(prefix, sizeof prefix);
        digest.update(part);
    }
    return digest.finishHex();
}

}  // namespace vesk::domain::RecipeId
