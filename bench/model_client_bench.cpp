// The model client's own cost per request: each operation through
// ManagedSearchModels against the stand-in model server, beside a bare libcurl
// handle posting the same bytes and keeping the answer unread. The difference
// is what the client adds (writing the request, reading and checking the
// answer); both reuse one keep-alive connection, and both receive each answer
// into a new buffer, as any client handing the body on does.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/embedding/stand_in_model_server_process.hpp"
#include "vesk/infra/embedding/managed_search_models.hpp"

namespace {

using vesk::infra::JsonPayload;
using vesk::infra::ManagedRuntimeHttp;
using vesk::infra::ManagedSearchModels;

// Member order matters: the request callback uses the server and the client through this, and
// members are destroyed in reverse, so the models go first. The captured pointer also means that a
// fixture must stay at its address.
struct Fixture {
    vesk::testing::StandInModelServerProcess server;
    std::shared_ptr<ManagedRuntimeHttp::Client> client = ManagedRuntimeHttp::newClient();
    ManagedSearchModels models{[this](const vesk::infra::LlamaRuntime::Request& r) {
                                   return ManagedRuntimeHttp::postJson(client.get(), server.endpoint(), r.path(),
                                                                       r.payload(), r.timeout());
                               },
                               [](const std::vector<std::string>&) { return std::string(); }};
};

// The server starts on the first call and is shared by all benchmarks until the process exits.
// Both benchmarks call this before their timed loop, so the start is not measured.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The result depends only on n, so the prepared bodies and the calls through the client carry the
// same texts.
std::vector<std::string> texts(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("chunk " + std::to_string(i) + " of a document about rivers, banks and the money kept in them");
    return out;
}

// What each operation sends, written once for the bare client.
struct Operation {
    const char* path;
    std::string body;
};

// The kinds and their inputs must stay in step with runClient, or the two benchmarks would compare
// different requests.
Operation operation(int kind) {
    using M = ManagedSearchModels;
    switch (kind) {
        case 0: return {"/tokenize", JsonPayload(M::TokenizeRequest{"EMBED", texts(1)[0]}).text()};
        case 1: return {"/v1/embeddings", JsonPayload(M::EmbeddingBatchRequest{"EMBED", texts(16)}).text()};
        case 2: return {"/reranking", JsonPayload(M::RerankRequest{"RERANK", "river bank money", texts(20)}).text()};
        default: {
            // The sampling values are written out here, while the prompt prefix and the grammar
            // come from the client class. A change to the values that expand sends has to be
            // repeated here.
            M::ChatCompletionRequest request{"EXPAND",
                                             std::vector<vesk::infra::ChatMessage>{{"user", std::string(M::kExpansionPromptPrefix) + "river bank"}},
                                             600, 0.7, 20, 0.8, 0.5, std::string(M::kExpansionGrammar)};
            return {"/v1/chat/completions", JsonPayload(request).text()};
        }
    }
}

// The results go to DoNotOptimize so that the compiler cannot drop the work as unused. The
// argument texts are built within the call and so within the measured time.
void runClient(ManagedSearchModels& models, int kind) {
    switch (kind) {
        case 0: benchmark::DoNotOptimize(models.countTokens(texts(1)[0])); break;
        case 1: benchmark::DoNotOptimize(models.embedBatch(texts(16))); break;
        case 2: benchmark::DoNotOptimize(models.rerank("river bank money", texts(20), 20)); break;
        default: benchmark::DoNotOptimize(models.expand("river bank")); break;
    }
}

// libcurl may deliver one answer in several pieces, hence the append. Returning anything other
// than the number of bytes offered makes it abort the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void BM_ModelClient(benchmark::State& state) {
    auto& f = fixture();
    const int kind = static_cast<int>(state.range(0));
    for (auto _ : state) runClient(f.models, kind);
    state.SetLabel(operation(kind).path);
}

void BM_BareHttpClient(benchmark::State& state) {
    auto& f = fixture();
    // Must outlive the last request: libcurl keeps a pointer to the POST body and does not copy
    // it.
    const Operation op = operation(static_cast<int>(state.range(0)));
    const std::string url = f.server.endpoint() + op.path;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name without a value removes that header. Otherwise libcurl may send Expect:
    // 100-continue with larger bodies and wait for the server's consent, which would distort the
    // timing.
    headers = curl_slist_append(headers, "Expect:");
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, op.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(op.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Reusing one handle lets libcurl keep the connection open between iterations.
    for (auto _ : state) {
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
        std::string received = std::move(answer);
        // A moved-from string has unspecified content, so it is replaced before the next answer is
        // appended. The address given to libcurl stays the same.
        answer = std::string();
        benchmark::DoNotOptimize(received.data());
    }
    state.SetLabel(op.path);
    // The handle refers to this list without copying it, so it is freed only after the last
    // request.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

// 0 tokenize, 1 embeddings (16 texts), 2 rerank (20 documents), 3 expansion.
BENCHMARK(BM_BareHttpClient)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
// Runs kinds 0 to 3 one by one; each arrives as state.range(0). The range must match the one above
// for the rows to pair up.
BENCHMARK(BM_ModelClient)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
