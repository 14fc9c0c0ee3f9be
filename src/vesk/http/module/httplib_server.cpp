// The HTTP library side of EmbeddedServer, built as a module of its own (see
// http_server_backend.hpp): it maps the library's requests and responses to
// the backend's plain ones and knows nothing of Vesk's routes beyond their
// patterns.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include <httplib.h>

#include "vesk/http/http_server_backend.hpp"

namespace vesk::http::backend {
namespace {

Request plainRequest(const httplib::Request& request) {
    Request plain;
    plain.target = request.target;
    plain.path = request.path;
    plain.header = [&request](const std::string& name) -> std::optional<std::string> {
        if (!request.has_header(name.c_str())) return std::nullopt;
        return request.get_header_value(name.c_str());
    };
    return plain;
}

void apply(Response& plain, httplib::Response& response) {
    if (plain.status != -1) response.status = plain.status;
    for (auto& [name, value] : plain.headers) response.set_header(name.c_str(), value);
    if (plain.streamSize && plain.stream) {
        auto stream = std::move(plain.stream);
        response.set_content_provider(
            *plain.streamSize, plain.contentType.value_or(std::string()),
            [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::optional<std::string> piece = stream(offset, length);
                if (!piece || piece->empty()) return false;
                return sink.write(piece->data(), piece->size());
            });
    } else if (plain.contentType) {
        response.set_content(std::move(plain.body), plain.contentType->c_str());
    }
}

class HttplibServer final : public Server {
public:
    explicit HttplibServer(const Settings& settings) : settings_(settings) {
        const std::size_t workers = settings_.workerThreads;
        server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        server_.set_socket_options([this](int socket) {
            // The library's default options add SO_REUSEPORT, which would let a
            // second server share a busy port; SO_REUSEADDR alone only allows a
            // quick restart.
            int yes = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            // Commands started by requests may launch helper processes, which
            // must not keep the port open.
            ::fcntl(socket, F_SETFD, FD_CLOEXEC);
            socket_ = socket;
        });
        server_.set_payload_max_length(settings_.maxRequestBodyBytes);
        // Headers and body go out in separate writes; without this, the second
        // waits for the client's delayed acknowledgement (about 40 ms).
        server_.set_tcp_nodelay(true);
        installRoutes();
    }

    bool bind(const std::string& host, int port, int& error) override {
        errno = 0;
        socket_ = -1;
        if (!server_.bind_to_port(host.c_str(), port)) {
            error = errno;
            return false;
        }
        // The library listens with a backlog of 5, so a burst of clients
        // overflows the accept queue and connections are reset; listening
        // again on the bound socket raises the backlog.
        if (socket_ >= 0) ::listen(socket_, settings_.listenBacklog);
        return true;
    }

    bool listenAfterBind() override {
        try {
            return server_.listen_after_bind();
        } catch (...) {
            return false;
        }
    }

    bool isRunning() const override { return server_.is_running(); }

    void stop() override { server_.stop(); }

private:
    // Runs a route; a failure the route lets out is the settings' to answer.
    void dispatch(const Handler& handler, const Request& request, httplib::Response& response) {
        Response plain;
        try {
            handler(request, plain);
        } catch (...) {
            settings_.onFailure(std::current_exception(), plain);
        }
        apply(plain, response);
    }

    httplib::Server::Handler route(Handler Settings::*member) {
        return [this, member](const httplib::Request& request, httplib::Response& response) {
            dispatch(settings_.*member, plainRequest(request), response);
        };
    }

    void installRoutes() {
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            Response plain;
            bool handled = false;
            try {
                handled = settings_.preRouting(plainRequest(request), plain);
            } catch (...) {
                settings_.onFailure(std::current_exception(), plain);
                handled = true;
            }
            apply(plain, response);
            return handled ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_exception_handler(
            [this](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
                Response plain;
                settings_.onFailure(failure, plain);
                apply(plain, response);
            });
        server_.Get("/health", route(&Settings::health));
        server_.Get("/assets/.*", route(&Settings::assets));
        // The body is read only when the route asks for it, after the headers
        // have passed, so a refused request never gets parsed.
        server_.Post("/api/run", [this](const httplib::Request& request, httplib::Response& response,
                                        const httplib::ContentReader& readContent) {
            Request plain = plainRequest(request);
            Response answer;
            plain.readBody = [&readContent, &response, &answer](std::string& body) {
                bool complete = false;
                try {
                    complete = readContent([&body](const char* data, std::size_t length) {
                        body.append(data, length);
                        return true;
                    });
                } catch (...) {
                    complete = false;
                }
                if (!complete) answer.status = response.status;
                return complete;
            };
            try {
                settings_.run(plain, answer);
            } catch (...) {
                settings_.onFailure(std::current_exception(), answer);
            }
            apply(answer, response);
        });
        server_.Get(".*", route(&Settings::page));
    }

    Settings settings_;
    httplib::Server server_;
    int socket_ = -1;  // the listening socket, while bound
};

}  // namespace
}  // namespace vesk::http::backend

extern "C" __attribute__((visibility("default"))) vesk::http::backend::Server* vesk_http_backend_create_server(
    const vesk::http::backend::Settings& settings) {
    try {
        return new vesk::http::backend::HttplibServer(settings);
    } catch (...) {
        return nullptr;
    }
}
