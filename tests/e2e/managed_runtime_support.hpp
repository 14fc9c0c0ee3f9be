// For the end-to-end tests of the managed runtime: lays out the live
// artifact tree of a test data home as a pull would leave it, with chosen
// files for some artifacts and small stand-ins for the others, writes a
// llama-server that runs the stand-in model server, and finds model-server
// processes that belong to one test home.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vesk::e2e {

// Every artifact of this platform gets its main entry under
// `<dataHome>/vesk/live`: a symbolic link to `sources[id]` when given, else a
// small file (a script that exits at once for executables). Returns each id's
// entry path.
std::map<std::string, std::filesystem::path> layOutLiveTree(
    const std::filesystem::path& dataHome, const std::map<std::string, std::filesystem::path>& sources);

// Writes at `script` (replacing what is there) an executable llama-server
// that runs the stand-in model server on the port it is given, with
// `switches` after the port ("--record <file>", say).
void writeStandInLlamaServer(const std::filesystem::path& script, const std::string& switches = "");

// Pids of running processes whose command line mentions `marker`.
std::vector<long> processesMentioning(const std::string& marker);

// The lines of every workspace log under the state home that contain `text`.
std::vector<std::string> logLinesWith(const std::filesystem::path& stateHome, const std::string& text);

}  // namespace vesk::e2e
