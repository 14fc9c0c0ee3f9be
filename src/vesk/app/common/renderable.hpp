// The interface of every command result: it renders itself in an output format.
// Rendering reads the result only; a result may be rendered from any thread
// while nobody changes it.
#pragma once

#include <string>

#include "vesk/app/common/output_format.hpp"
#include "vesk/app/common/text_writer.hpp"
#include "vesk/support/json.hpp"

namespace vesk::app {

class Renderable {
public:
    virtual ~Renderable() = default;

    // Writes the result in `format`; an unsupported format throws InvalidArgument
    // (text-only results: "This result supports only text output.").
    virtual void render(OutputFormat format, TextWriter& out) const = 0;

    // The JSON form of the result (one value). Results with a JSON form override it;
    // the default refuses with "This result supports only text output.".
    virtual void writeJson(support::JsonWriter& json) const;

    // One line of compact JSON and a line end; a support::IoError of the writer
    // becomes a std::runtime_error carrying `failureMessage`, the IoError nested.
    void renderJson(TextWriter& out, const std::string& failureMessage) const;
};

inline constexpr const char* kTextOnlyMessage = "This result supports only text output.";

}  // namespace vesk::app
