// The project tree scanner's file-system calls are the host's
// (support/host_file_system.hpp); the scanner knows them by this name.
#pragma once

#include "vesk/support/host_file_system.hpp"

namespace vesk::app {

namespace ScanFileSystem = support::HostFileSystem;

}  // namespace vesk::app
