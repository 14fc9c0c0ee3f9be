// Serialises, across the test processes that ctest runs side by side, the
// tests that start servers in the managed port ranges (the model server's and
// the OCR server's) or hold those ports. Simultaneous
// starts within one test are part of what those tests check; servers that
// other tests start and stop every few milliseconds on the same ports are
// not something a user's machine sees. Hold it as the first member of a
// fixture so it is taken before and released after everything else.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace vesk::testing {

class ModelPortsLock {
public:
    ModelPortsLock() {
        const std::filesystem::path file = std::filesystem::temp_directory_path() / "vesk-test-model-ports.lock";
        fd_ = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0) {
            }
        }
    }
    ~ModelPortsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ModelPortsLock(const ModelPortsLock&) = delete;
    ModelPortsLock& operator=(const ModelPortsLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace vesk::testing
