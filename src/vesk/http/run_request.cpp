/*
 * Reads run requests from JSON text and writes run responses back to it. Reading checks shape
 * only: whether the command is known or an option is acceptable is not decided here. Writing joins
 * the text by hand, because the result and the error produce their own JSON.
 */
#include "vesk/http/run_request.hpp"

namespace vesk::http {

namespace {

std::string kindName(const support::Json& value) { return value.type_name(); }

}  // namespace

// A null property counts as an absent one, so {"command":null,"args":null} gives the same request
// as {}. The first property that does not fit ends the reading with an exception, and no partial
// request is returned.
RunRequest RunRequest::fromJson(std::string_view body) {
    const support::Json json = support::parseJsonStrict(body);
    if (!json.is_object()) {
        throw RunRequestBindingException("The request body must be a JSON object, not " + kindName(json) + ".");
    }
    RunRequest request;
    for (const auto& [key, value] : json.items()) {
        if (key == "command") {
            if (value.is_string()) {
                request.command = value.get<std::string>();
            } else if (!value.is_null()) {
                throw RunRequestBindingException("`command` must be a string, not " + kindName(value) + ".");
            }
        } else if (key == "args") {
            if (value.is_null()) continue;
            if (!value.is_array()) {
                throw RunRequestBindingException("`args` must be an array of strings, not " + kindName(value) + ".");
            }
            // Elements are not converted: ["a", 1] is refused, and the 1 does not become "1".
            for (const auto& element : value) {
                if (!element.is_string()) {
                    throw RunRequestBindingException("`args` must be an array of strings; found " +
                                                     kindName(element) + ".");
                }
                request.args.push_back(element.get<std::string>());
            }
        } else if (key == "options" || key == "global") {
            // On null the default empty object stays, so both members are always objects after
            // reading and can be searched by key.
            if (value.is_null()) continue;
            if (!value.is_object()) {
                throw RunRequestBindingException("`" + key + "` must be an object, not " + kindName(value) + ".");
            }
            (key == "options" ? request.options : request.global) = value;
        } else {
            // A misspelt name such as "option" is reported here and not silently dropped.
            throw RunRequestBindingException("Unrecognized property `" + key +
                                             "`; a run request has only command, args, options and global.");
        }
    }
    return request;
}

std::string RunResponse::toJson() const {
    // The result writes itself, so the envelope is assembled around it.
    std::string dataText = "null";
    // Both parts are written before the envelope is begun; an exception from either writeJson
    // leaves toJson without a result.
    if (data) {
        support::JsonWriter dataJson;
        data->writeJson(dataJson);
        dataText = dataJson.take();
    }
    std::string errorText = "null";
    if (error) {
        support::JsonWriter errorJson;
        error->writeJson(errorJson);
        errorText = errorJson.take();
    }
    std::string out;
    // Only a size hint: escaping can lengthen the strings, and `out` then grows as usual.
    out.reserve(dataText.size() + stdoutText.size() + stderrText.size() + errorText.size() + 160);
    out += "{\"success\":";
    out += success ? "true" : "false";
    out += ",\"requestId\":";
    // Plain strings need quoting and escaping here. `dataText` and `errorText` are JSON already
    // and are appended unchanged, since quoting them would turn objects into strings.
    support::appendJsonString(out, requestId);
    out += ",\"durationMs\":" + std::to_string(durationMs);
    out += ",\"exitCode\":" + std::to_string(exitCode);
    out += ",\"data\":" + dataText;
    out += ",\"stdout\":";
    support::appendJsonString(out, stdoutText);
    out += ",\"stderr\":";
    support::appendJsonString(out, stderrText);
    out += ",\"error\":" + errorText;
    out += "}";
    return out;
}

}  // namespace vesk::http
