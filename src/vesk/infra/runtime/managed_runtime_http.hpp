// ManagedRuntimeHttp: the small HTTP client through which Vesk posts JSON to the
// processes it manages (the model server, the OCR server) on the loopback
// interface. A Client is shared by threads: each request borrows an idle
// connection handle, so concurrent calls never share one and sequential calls
// reuse the open connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/support/json.hpp"

namespace vesk::infra {

// A request body already written as compact JSON. Built from a record that
// writes itself (writeJson(JsonWriter&)), from a JSON tree, or from JSON text.
class JsonPayload {
public:
    template <class Record>
        requires requires(const Record& r, support::JsonWriter& w) { r.writeJson(w); }
    JsonPayload(const Record& record) {  // NOLINT(google-explicit-constructor): a payload is the record
        support::JsonWriter writer;
        record.writeJson(writer);
        text_ = writer.take();
    }
    explicit JsonPayload(const support::Json& tree);
    static JsonPayload ofText(std::string json);

    const std::string& text() const { return text_; }

private:
    JsonPayload() = default;
    std::string text_;
};

class ManagedRuntimeHttp {
public:
    // One answer of the model server or the OCR server.
    struct Response {
        std::int32_t statusCode = 0;
        std::string body;
        bool operator==(const Response&) const = default;
    };

    class Client;

    // A client with a 5-second connect time-out.
    static std::shared_ptr<Client> newClient();
    static std::shared_ptr<Client> newClient(std::chrono::milliseconds connectTimeout);

    // POSTs the payload with "Content-Type: application/json" to `endpoint`
    // (scheme, host and port, such as "http://127.0.0.1:8080") joined with
    // `path`; `timeout` bounds the whole exchange. Input/output failures, a
    // time-out included, throw support::IoError; a null client is MissingValue
    // "client", an empty endpoint MissingValue "endpoint".
    static Response postJson(Client* client, std::string_view endpoint, std::string_view path,
                             const JsonPayload& payload, std::chrono::milliseconds timeout);
    // GETs `endpoint` joined with `path` (such as a "/health" probe); failures
    // and arguments as postJson.
    static Response get(Client* client, std::string_view endpoint, std::string_view path,
                        std::chrono::milliseconds timeout);

private:
    static Response exchange(Client* client, std::string_view endpoint, std::string_view path,
                             const JsonPayload* payload, std::chrono::milliseconds timeout);
};

class ManagedRuntimeHttp::Client {
public:
    explicit Client(std::chrono::milliseconds connectTimeout);
    // Every request carries "Authorization: Bearer <bearerToken>".
    Client(std::chrono::milliseconds connectTimeout, std::string bearerToken);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }

private:
    friend class ManagedRuntimeHttp;
    struct Pool;
    std::chrono::milliseconds connectTimeout_;
    std::optional<std::string> bearerToken_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace vesk::infra
