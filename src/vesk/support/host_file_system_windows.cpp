// Windows forms of the host's file-system calls: the readability and
// ownership tests. The folder, attribute and read calls have no Windows form
// yet; nothing built for Windows uses them.
#ifdef _WIN32

#include "vesk/support/host_file_system.hpp"

#include <io.h>

namespace vesk::support::HostFileSystem {

bool isReadable(const std::filesystem::path& path) { return _waccess(path.c_str(), 4) == 0; }

bool ownedByAnotherUser(const std::filesystem::path&) { return false; }

}  // namespace vesk::support::HostFileSystem

#endif  // _WIN32
