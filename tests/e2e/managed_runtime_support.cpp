/*
 * Prepares the model files Vesk expects in its data home and looks for what its runs leave behind,
 * in the process table and in the logs. The layout follows the program's own artifact manifest, so
 * tests use the same paths as the program. Tests can then replace the returned llama-server entry
 * with a script. The two search functions report an unreadable folder as fewer results, not as an
 * error.
 */
#include "e2e/managed_runtime_support.hpp"

#include <fstream>
#include <sstream>

#include "e2e/e2e_support.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/support/host_platform.hpp"

namespace vesk::e2e {

namespace fs = std::filesystem;

// Returns the path of each entry by artifact id. An id in `sources` without a manifest row for
// this platform is ignored.
std::map<std::string, fs::path> layOutLiveTree(const fs::path& dataHome, const std::map<std::string, fs::path>& sources) {
    const infra::ArtifactManifest manifest = infra::ManagedArtifacts::parseManifest(infra::ManagedArtifacts::loadManifest());
    const std::string platform = support::HostPlatform::current().platformId();
    const fs::path tree = dataHome / "vesk" / "live";
    std::map<std::string, fs::path> entries;
    for (const infra::ArtifactRow& row : manifest.artifacts) {
        if (!row.platform || (*row.platform != "all" && *row.platform != platform)) continue;
        const fs::path entry = infra::ManagedArtifacts::liveEntry(tree, row);
        fs::create_directories(entry.parent_path());
        auto source = sources.find(row.id);
        if (source != sources.end()) {
            // Made absolute because a relative link target is resolved from the link's own folder,
            // not from the working directory.
            fs::create_symlink(fs::absolute(source->second), entry);
        } else {
            std::ofstream(entry) << (row.executable ? "#!/bin/sh\nexit 0\n" : "stand-in\n");
            if (row.executable) fs::permissions(entry, fs::perms::owner_all);
        }
        entries[row.id] = entry;
    }
    return entries;
}

// Removes the old entry first: it may be a link, and writing through it would overwrite the real
// server. The script picks only the port out of the launch line and drops the other arguments.
void writeStandInLlamaServer(const fs::path& script, const std::string& switches) {
    fs::remove(script);
    writeFile(script, std::string("#!/bin/sh\n"
                                  "while [ $# -gt 0 ]; do case \"$1\" in --port) port=$2;; esac; shift; done\n"
                                  "exec " VESK_STAND_IN_MODEL_SERVER " --port \"$port\"") +
                          (switches.empty() ? "" : " " + switches) + "\n");
    fs::permissions(script, fs::perms::owner_all);
}

std::vector<long> processesMentioning(const std::string& marker) {
    std::vector<long> pids;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only the folders with all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        try {  // a process may end while it is read
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ifstream stat(it->path() / "stat");
            std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The command name stands in parentheses and may itself hold spaces or ")", so the
            // last ")" is the one to look for. In "12 (a) b) Z 1" the state is two characters
            // after it.
            const auto close = state.rfind(')');
            // A zombie has already ended and only waits for its parent to collect it, so it does
            // not count as running.
            const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
            if (!zombie && commandLine.find(marker) != std::string::npos) pids.push_back(std::stol(name));
        } catch (const std::exception&) {
        }
    }
    return pids;
}

std::vector<std::string> logLinesWith(const fs::path& stateHome, const std::string& text) {
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(stateHome, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().extension() != ".log") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace vesk::e2e
