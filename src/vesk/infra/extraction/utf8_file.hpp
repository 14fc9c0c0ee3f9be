// Reads a converter's text output whole and checks that it is UTF-8.
// Stateless; safe on every thread.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::infra {

// The bytes of `file`; support::IoError when it cannot be opened or read or is not valid UTF-8.
std::string readUtf8File(const std::filesystem::path& file);

}  // namespace vesk::infra
