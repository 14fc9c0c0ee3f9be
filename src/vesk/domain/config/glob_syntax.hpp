// Syntax check for the project include/exclude globs: "*", "**", "?",
// "[...]" classes with "!" negation and ranges, "{a,b}" groups. Only the
// syntax is checked here; matching belongs to project scanning. Stateless.
#pragma once

#include <stdexcept>
#include <string_view>

namespace vesk::domain {

// The glob compiler's own error; it travels as the cause of an invalid-glob error.
class GlobSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws GlobSyntaxError for an unterminated class, a "/" inside a class, a
// misplaced "-" in a class, a descending range, a nested group or an unclosed
// group. The glob is expected with "/" separators already.
void checkGlobSyntax(std::string_view glob);

}  // namespace vesk::domain
