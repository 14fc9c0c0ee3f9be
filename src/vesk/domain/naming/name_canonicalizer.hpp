// The canonical form of workspace and project names: letters of any script,
// decimal digits, "_" and "-" kept in their case, every run of other
// characters between them one "-", "-" and "_" trimmed at both ends.
// Stateless; safe on every thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::domain::NameCanonicalizer {

// May return the empty text (nothing survived).
std::string canonicalize(std::string_view input);

}  // namespace vesk::domain::NameCanonicalizer
