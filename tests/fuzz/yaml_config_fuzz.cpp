// Feeds arbitrary bytes to the YAML reader and to the configuration store that
// reads a config file: the reader either returns a tree (or none for a text
// without a document) or refuses with YamlError; what it returns emits to a
// text that reads back to the same emitted text; the store refuses bad files
// with AppException only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/config/yaml_config_store.hpp"
#include "vesk/infra/config/yaml_document.hpp"

using namespace vesk;

namespace {

const std::filesystem::path& configFile() {
    static const std::filesystem::path file = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("vesk-fuzz-yaml-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "config.yml";
    }();
    return file;
}

void readAndEmit(std::string_view text) {
    infra::YamlNodePtr root;
    try {
        root = infra::parseYaml(text);
    } catch (const infra::YamlError&) {
        return;
    }
    if (!root) return;
    const std::string emitted = infra::emitYaml(*root);
    std::string again;
    try {
        const infra::YamlNodePtr reread = infra::parseYaml(emitted);
        fuzz::check(reread != nullptr, "emitted YAML holds no document", emitted);
        again = infra::emitYaml(*reread);
    } catch (const infra::YamlError& e) {
        fuzz::fail("emitted YAML does not read back", emitted + " | " + e.what());
    }
    fuzz::check(again == emitted, "emitted YAML reads back differently", emitted + " | " + again);
}

void loadAsConfig(std::string_view text) {
    {
        std::ofstream out(configFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    try {
        (void)infra::YamlConfigStore().load(configFile());
    } catch (const app::AppException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readAndEmit(text);
    loadAsConfig(text);
    return 0;
}
