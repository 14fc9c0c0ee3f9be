#include "vesk/app/common/renderable.hpp"

#include <exception>
#include <stdexcept>

#include "vesk/support/errors.hpp"

namespace vesk::app {

void Renderable::writeJson(support::JsonWriter&) const { throw support::InvalidArgument(kTextOnlyMessage); }

void Renderable::renderJson(TextWriter& out, const std::string& failureMessage) const {
    support::JsonWriter json;
    writeJson(json);
    try {
        out.line(json.str());
        out.flush();
    } catch (const support::IoError&) {
        // The runner reports this as INTERNAL_ERROR with the result's own text;
        // the writer's failure stays reachable as the nested cause.
        std::throw_with_nested(std::runtime_error(failureMessage));
    }
}

}  // namespace vesk::app
