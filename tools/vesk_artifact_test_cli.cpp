// vesk for the end-to-end tests of the artifact store: the same program, except
// that the artifact manifest is read from the file named by
// VESK_TEST_ARTIFACT_MANIFEST, so that a loopback server of the test suite can
// serve the packages. Built with the tests only and never installed: the real
// program offers no way to swap its manifest.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vesk/exec/components.hpp"
#include "vesk/exec/vesk_application.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/support/host_platform.hpp"
#include "vesk/support/paths.hpp"

int main(int argc, char** argv) {
    using namespace vesk;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::unique_ptr<app::Invocation> invocation = app::Invocation::cli(exec::VeskApplication::isInteractive());
    return exec::VeskApplication::run(args, *invocation, [](exec::ComponentContainer& container) {
        exec::registerComponents(container);
        container.registerSingleton<infra::ManagedArtifacts>([](exec::ComponentContainer&) {
            const char* file = std::getenv("VESK_TEST_ARTIFACT_MANIFEST");
            if (file == nullptr) throw std::runtime_error("VESK_TEST_ARTIFACT_MANIFEST is not set");
            std::ifstream in(file, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return std::make_unique<infra::ManagedArtifacts>(support::PathSupport::veskDataDirectory(),
                                                             support::HostPlatform::current().platformId(), text.str(),
                                                             std::make_unique<infra::CurlArtifactHttpClient>());
        });
    });
}
