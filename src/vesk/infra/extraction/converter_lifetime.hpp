// ConverterLifetime: keeps converters and their scratch folders from
// outliving the program. It knows every running converter's process group,
// names scratch folders after the process that owns them ("vesk-extract-",
// the pid, its start time, a random part) and, once termination signal
// handling is installed, answers SIGINT, SIGTERM and SIGHUP by ending every
// converter group, removing this process's scratch folders and then dying of
// the signal. Folders left by a process that was killed outright are removed
// by the next process that makes one. Process-wide by nature, as signals are;
// thread-safe.
#pragma once

#include <filesystem>
#include <functional>

#include <sys/types.h>

namespace vesk::infra {

class ConverterLifetime {
public:
    ConverterLifetime() = delete;

    // The process entry calls this once, before any command runs; the handlers
    // and their thread are set up when the first converter or scratch folder
    // is about to exist, for signals still at their default action. Without it
    // a termination signal keeps its default action (the death signal of each
    // converter still ends it; its folder waits for the next extraction).
    static void installSignalHandling();

    // Runs `start` (which returns the pid of a new converter that leads its
    // own process group, or throws) so that a termination signal ends the
    // converter whatever moment it arrives; the group is known until
    // forget() is called for it.
    static pid_t startConverter(const std::function<pid_t()>& start);
    // Called while the converter is still unreaped, so its group id cannot
    // have passed to another process.
    static void forget(pid_t group);

    // A new private folder (mode 0700) in `base` named after this process.
    // The first call of a process first removes the folders in `base` whose
    // owner is gone. Throws support::IoError.
    static std::filesystem::path makeScratchFolder(const std::filesystem::path& base);
    // Removes the scratch folders in `base` of processes that no longer run;
    // never a live process's, never one that is not a directory of this user.
    static void removeAbandonedFolders(const std::filesystem::path& base);
};

}  // namespace vesk::infra
