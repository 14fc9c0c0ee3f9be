#include "vesk/infra/extraction/converter_process.hpp"

namespace vesk::infra {

std::optional<std::int32_t> ConverterProcess::awaitExit(std::chrono::milliseconds timeout,
                                                        std::chrono::milliseconds stopGrace) {
    if (!waitExited(timeout)) {
        requestStop();
        waitExited(stopGrace);
        // Whatever is left of it, the tool's own children included, ends now.
        finish();
        return std::nullopt;
    }
    // Helpers the tool left running must not outlive the call.
    return finish();
}

}  // namespace vesk::infra
