// A deterministic stand-in for the managed model server, for unit, end-to-end
// and benchmark runs that must not depend on real models.
//
// Usage: vesk_stand_in_model_server [--port N] [--record FILE] [--delay-ms N]
//          [--unavailable-requests N] [--unavailable-ms N] [--loading-requests N]
//          [--fail-status CODE [--fail-body TEXT]]
//          [--fault MODE] [--dimensions N]
//
// It listens on 127.0.0.1 (port 0, the default, picks a free one) and prints
// "PORT <n>" as its first line on standard output once it accepts connections.
// It stops on SIGTERM or SIGINT. Endpoints, each checking the `model` role the
// way the real server's router does (unknown role: HTTP 400):
//   GET  /health               {"status":"ok"}
//   POST /tokenize             EMBED: one token per word or punctuation mark
//   POST /v1/embeddings        EMBED: hashed bag-of-words vectors, L2-normalised
//   POST /reranking            RERANK: share of query words found in each document
//   POST /v1/chat/completions  EXPAND: "lex: q", "vec: q", "hyde: ..." lines;
//                              VISION: a fixed description naming the image's type;
//                              OCR_CLEANUP: the user's text unchanged
// Switches for faults:
//   --record FILE              append "<path> <body>" per request, one line each
//   --delay-ms N               answer every request N ms late
//   --unavailable-requests N   answer the first N requests (health too) with 503
//   --unavailable-ms N         answer every request with 503 for N ms after the start
//   --loading-requests N       answer the first N model requests with 503 while
//                              /health answers 200, as the router does while a
//                              model loads
//   --fail-status CODE         answer every POST with CODE and --fail-body
//   --fault MODE               damage every POST answer, MODE one of:
//     invalid-json      a body that is not JSON
//     null-body         the body "null"
//     empty-object      the body "{}"
//     duplicate-key     the main list property written twice
//     index-out-of-range  the last item's index equals the item count
//     repeated-index    every item's index is 0
//     extra-item        one more embedding or rerank result than asked for
//     missing-item      the last embedding or rerank result left out
//     non-finite        1e39 inside a vector, 1e400 as a rerank score
//     blank-content     chat content of blanks only
//     drop-connection   headers sent, then the connection closed mid-body
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

struct Options {
    int port = 0;
    std::string recordFile;
    int delayMs = 0;
    int unavailableRequests = 0;
    int unavailableMs = 0;
    int loadingRequests = 0;
    int failStatus = 0;
    std::string failBody;
    std::string fault;
    int dimensions = 768;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "stand_in_model_server: " << problem << "\n";
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    static const std::set<std::string> faults{"invalid-json",   "null-body",   "empty-object", "duplicate-key",
                                              "index-out-of-range", "repeated-index", "extra-item",
                                              "missing-item",   "non-finite",  "blank-content", "drop-connection"};
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--port") o.port = std::stoi(value);
        else if (flag == "--record") o.recordFile = value;
        else if (flag == "--delay-ms") o.delayMs = std::stoi(value);
        else if (flag == "--unavailable-requests") o.unavailableRequests = std::stoi(value);
        else if (flag == "--unavailable-ms") o.unavailableMs = std::stoi(value);
        else if (flag == "--loading-requests") o.loadingRequests = std::stoi(value);
        else if (flag == "--fail-status") o.failStatus = std::stoi(value);
        else if (flag == "--fail-body") o.failBody = value;
        else if (flag == "--dimensions") o.dimensions = std::stoi(value);
        else if (flag == "--fault") {
            if (!faults.count(value)) usage("unknown fault " + value);
            o.fault = value;
        } else usage("unknown option " + flag);
    }
    return o;
}

// Lower-cased ASCII words; any other byte of 0x80 and above stays inside a word.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80) {
            current.push_back(static_cast<char>(std::tolower(c)));
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::vector<double> bagOfWords(const std::string& text, int dimensions) {
    std::vector<double> v(static_cast<std::size_t>(dimensions), 0.0);
    for (const auto& w : words(text)) v[fnv1a(w) % v.size()] += 1.0;
    double norm = 0;
    for (double x : v) norm += x * x;
    if (norm == 0) {
        v[0] = 1.0;  // an empty text still gets a valid unit vector
        return v;
    }
    norm = std::sqrt(norm);
    for (double& x : v) x /= norm;
    return v;
}

class StandIn {
public:
    explicit StandIn(Options options) : o_(std::move(options)) {}

    void install(httplib::Server& server) {
        server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
            if (gate(req, res)) res.set_content(R"({"status":"ok"})", "application/json");
        });
        post(server, "/tokenize", "EMBED", [](const ordered_json& body, const Options&, const std::string& fault) {
            const auto content = body.value("content", std::string());
            ordered_json tokens = ordered_json::array();
            std::string current;
            auto flush = [&] {
                if (!current.empty()) tokens.push_back(static_cast<std::int32_t>(fnv1a(current) % 50000));
                current.clear();
            };
            for (unsigned char c : content) {
                if (std::isspace(c)) flush();
                else if (std::ispunct(c)) {
                    flush();
                    tokens.push_back(static_cast<int>(c));
                } else current.push_back(static_cast<char>(c));
            }
            flush();
            if (fault == "duplicate-key") return R"({"tokens":null,"tokens":)" + tokens.dump() + "}";
            return ordered_json{{"tokens", tokens}}.dump();
        });
        post(server, "/v1/embeddings", "EMBED", [](const ordered_json& body, const Options& o, const std::string& fault) {
            std::vector<std::string> inputs;
            if (body.contains("input") && body["input"].is_array()) {
                for (const auto& i : body["input"]) inputs.push_back(i.get<std::string>());
            } else {
                inputs.push_back(body.value("input", std::string()));
            }
            std::size_t count = inputs.size();
            if (fault == "extra-item") inputs.push_back("extra");
            if (fault == "missing-item" && !inputs.empty()) inputs.pop_back();
            ordered_json data = ordered_json::array();
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                ordered_json embedding = ordered_json::array();
                for (double x : bagOfWords(inputs[i], o.dimensions)) embedding.push_back(x);
                std::size_t index = i;
                if (fault == "repeated-index") index = 0;
                if (fault == "index-out-of-range" && i + 1 == inputs.size()) index = inputs.size();
                data.push_back({{"object", "embedding"}, {"index", index}, {"embedding", std::move(embedding)}});
            }
            std::string dataText = data.dump();
            if (fault == "non-finite") {
                // 1e39 does not fit a float; written by hand, nlohmann would print it as a double.
                const auto comma = dataText.find("\"embedding\":[") + 13;
                dataText.insert(comma, "1e39,");
            }
            const std::string usage = R"("usage":{"prompt_tokens":)" + std::to_string(count) + "}";
            if (fault == "duplicate-key") return R"({"data":[],"data":)" + dataText + "," + usage + "}";
            return R"({"model":"EMBED","object":"list",)" + usage + R"(,"data":)" + dataText + "}";
        });
        post(server, "/reranking", "RERANK", [](const ordered_json& body, const Options&, const std::string& fault) {
            const auto queryWords = words(body.value("query", std::string()));
            const std::set<std::string> query(queryWords.begin(), queryWords.end());
            std::vector<std::string> documents;
            if (body.contains("documents"))
                for (const auto& d : body["documents"]) documents.push_back(d.get<std::string>());
            std::size_t n = documents.size();
            if (fault == "extra-item") documents.push_back("extra");
            if (fault == "missing-item" && !documents.empty()) documents.pop_back();
            std::string results = "[";
            for (std::size_t i = 0; i < documents.size(); ++i) {
                const auto docWords = words(documents[i]);
                const std::set<std::string> doc(docWords.begin(), docWords.end());
                std::size_t shared = 0;
                for (const auto& w : query) shared += doc.count(w);
                double score = query.empty() ? 0.0 : static_cast<double>(shared) / static_cast<double>(query.size());
                std::size_t index = i;
                if (fault == "repeated-index") index = 0;
                if (fault == "index-out-of-range" && i + 1 == documents.size()) index = n;
                if (fault == "extra-item" && i == n) index = 0;
                if (i) results += ",";
                results += R"({"index":)" + std::to_string(index) + R"(,"relevance_score":)" +
                           (fault == "non-finite" ? std::string("1e400") : ordered_json(score).dump()) + "}";
            }
            results += "]";
            if (fault == "duplicate-key") return R"({"results":[],"results":)" + results + "}";
            return R"({"model":"RERANK","object":"list","results":)" + results + "}";
        });
        post(server, "/v1/chat/completions", "EXPAND VISION OCR_CLEANUP", [](const ordered_json& body, const Options&, const std::string& fault) {
            const std::string role = body.value("model", std::string());
            if (role != "EXPAND") return imageChat(body, role, fault);
            std::string prompt;
            if (body.contains("messages") && !body["messages"].empty())
                prompt = body["messages"].back().value("content", std::string());
            const std::string marker = "Expand this search query: ";
            const auto at = prompt.find(marker);
            std::string query = at == std::string::npos ? prompt : prompt.substr(at + marker.size());
            std::string joined;
            for (const auto& w : words(query)) joined += (joined.empty() ? "" : " ") + w;
            if (joined.empty()) joined = "documents";
            std::string content = "lex: " + joined + "\nvec: " + joined + "\nhyde: A document that explains " + joined + ".\n";
            if (fault == "blank-content") content = "   ";
            ordered_json message{{"role", "assistant"}, {"content", content}};
            ordered_json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
            if (fault == "duplicate-key") return R"({"choices":null,"choices":[)" + choice.dump() + "]}";
            return ordered_json{{"model", "EXPAND"}, {"object", "chat.completion"}, {"choices", {choice}}}.dump();
        });
    }

private:
    // `roles` lists the roles a path serves, separated by blanks.
    static bool servesRole(const std::string& roles, const std::string& role) {
        std::istringstream names(roles);
        for (std::string name; names >> name;) {
            if (name == role) return true;
        }
        return false;
    }

    // VISION: a fixed description naming the image's media type. OCR_CLEANUP:
    // the user's text unchanged, a clean-up that the acceptance rule keeps.
    static std::string imageChat(const ordered_json& body, const std::string& role, const std::string& fault) {
        std::string content;
        const ordered_json& messages = body.at("messages");
        if (role == "VISION") {
            const std::string url = messages.at(0).at("content").at(1).at("image_url").at("url").get<std::string>();
            content = "A stand-in description of a picture sent as " + url.substr(5, url.find(';') - 5) + ".";
        } else {
            content = messages.back().at("content").get<std::string>();
        }
        if (fault == "blank-content") content = "   ";
        ordered_json message{{"role", "assistant"}, {"content", content}};
        ordered_json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
        return ordered_json{{"model", role}, {"object", "chat.completion"}, {"choices", {choice}}}.dump();
    }

    using Handler = std::string (*)(const ordered_json&, const Options&, const std::string&);

    // Applies the delay and the 503 window; false when the request was answered here.
    bool gate(const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (o_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delayMs));
        const bool starting = std::chrono::steady_clock::now() < started_ + std::chrono::milliseconds(o_.unavailableMs);
        const bool loading = req.path != "/health" && modelRequests_.fetch_add(1) < o_.loadingRequests;
        if (requests_.fetch_add(1) < o_.unavailableRequests || starting || loading) {
            res.status = 503;
            res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                            "application/json");
            return false;
        }
        return true;
    }

    void record(const httplib::Request& req) {
        if (o_.recordFile.empty()) return;
        std::lock_guard lock(recordMutex_);
        std::ofstream out(o_.recordFile, std::ios::app | std::ios::binary);
        out << req.path << ' ' << req.body << '\n';
    }

    void post(httplib::Server& server, const std::string& path, std::string role, Handler handler) {
        server.Post(path, [this, role, handler](const httplib::Request& req, httplib::Response& res) {
            if (!gate(req, res)) return;
            if (o_.failStatus != 0) {
                res.status = o_.failStatus;
                res.set_content(o_.failBody, "text/plain");
                return;
            }
            ordered_json body;
            try {
                body = ordered_json::parse(req.body);
            } catch (const std::exception& e) {
                return error(res, 400, std::string("invalid JSON: ") + e.what());
            }
            if (!body.is_object() || !servesRole(role, body.value("model", std::string())))
                return error(res, 400, "model not found: " + (body.is_object() ? body.value("model", std::string()) : ""));
            if (o_.fault == "drop-connection") {
                res.set_content_provider(
                    1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                return;
            }
            std::string answer;
            try {
                answer = handler(body, o_, o_.fault);
            } catch (const std::exception& e) {
                return error(res, 400, e.what());
            }
            if (o_.fault == "invalid-json") answer = R"({"oops": [1, 2)";
            if (o_.fault == "null-body") answer = "null";
            if (o_.fault == "empty-object") answer = "{}";
            res.set_content(answer, "application/json");
        });
    }

    static void error(httplib::Response& res, int status, const std::string& message) {
        res.status = status;
        res.set_content(ordered_json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
    }

    Options o_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<int> requests_{0};
    std::atomic<int> modelRequests_{0};
    std::mutex recordMutex_;
};

httplib::Server* runningServer = nullptr;

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    httplib::Server server;
    // Without it small answers wait for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // Like the real server, keep a connection for many requests.
    server.set_keep_alive_max_count(100000);
    // Like the real server, refuse a port another program holds: the library's
    // default SO_REUSEPORT would let two servers share it.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    StandIn standIn(options);
    standIn.install(server);

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port < 0) {
        std::cerr << "stand_in_model_server: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    runningServer = &server;
    signal(SIGTERM, [](int) { runningServer->stop(); });
    signal(SIGINT, [](int) { runningServer->stop(); });
    signal(SIGPIPE, SIG_IGN);

    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
