// Load on a running `vesk server`: C clients on loopback each send R requests
// of one kind ("/health", one project file from "/assets", a lexical search
// through "/api/run"), one kind after the other. Prints requests per second
// and latency percentiles per kind, and how many answers were not 200 or not
// a successful run. Started by bench/server_bench.sh, which sets up the
// workspace and the server.
// Usage: vesk_http_server_bench <port> <asset target> <query> [clients=8] [requests=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Kind {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
};

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <port> <asset target> <query> [clients=8] [requests=200]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string asset = argv[2];
    const std::string query = argv[3];
    const int clients = argc > 4 ? std::atoi(argv[4]) : 8;
    const int requests = argc > 5 ? std::atoi(argv[5]) : 200;

    const std::vector<Kind> kinds = {
        {"GET /health", "GET", "/health", ""},
        {"GET " + asset, "GET", asset, ""},
        {"POST /api/run search.lexical", "POST", "/api/run",
         R"({"command":"search.lexical","args":[)" + jsonString(query) + R"(],"options":{"format":"json"}})"},
    };
    std::printf("%d clients x %d requests each, 127.0.0.1:%d\n\n", clients, requests, port);
    std::printf("| request | requests/s | p50 ms | p90 ms | p99 ms | failed |\n|---|---|---|---|---|---|\n");
    for (const Kind& kind : kinds) {
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
        std::atomic<int> failed{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", port);
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);  // as browsers do
                client.set_read_timeout(120);
                for (int i = 0; i < requests; ++i) {
                    const auto sent = Clock::now();
                    auto answer = kind.method == "GET" ? client.Get(kind.target.c_str())
                                                       : client.Post(kind.target.c_str(), kind.body, "application/json");
                    latencies[static_cast<std::size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                    bool ok = answer && answer->status == 200 &&
                              (kind.method == "GET" || answer->body.find("\"success\":true") != std::string::npos);
                    if (!ok) ++failed;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> all;
        for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
        std::sort(all.begin(), all.end());
        std::printf("| %s | %.0f | %.2f | %.2f | %.2f | %d |\n", kind.name.c_str(),
                    static_cast<double>(all.size()) / seconds, percentile(all, 0.5), percentile(all, 0.9),
                    percentile(all, 0.99), failed.load());
    }
    return 0;
}
