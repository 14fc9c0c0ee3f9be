// libcurl behind ManagedRuntimeHttp. Easy handles are kept in a pool per client
// so that a handle (and its open keep-alive connection) serves one request at a
// time and is reused by the next one.
#include "vesk/infra/runtime/managed_runtime_http.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vesk/infra/runtime/curl_library.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

// No answer of a managed process comes near this; a larger one is refused
// rather than allowed to take the machine's memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

// Passed to appendBody as its target. The handle is kept so the announced length can be queried,
// and tooLarge lets exchange tell its own refusal from other write errors, since curl reports only
// that the callback stopped the transfer.
struct BodySink {
    CURL* curl;
    std::string body;
    bool tooLarge = false;
};

// curl calls this for each piece of the body as it arrives, with size * count bytes and no
// terminating null. Returning any other number than that makes curl fail the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    if (sink->body.empty()) {
        // One allocation for the whole answer where its length is announced (bounded, as a guard).
        curl_off_t length = -1;
        // The announced length is only a hint: it stays negative when the server sends none, and
        // the reservation stops at 16 MiB. An announced 40 MiB reserves 16 MiB, and append grows
        // the string for the rest.
        if (CurlLibrary::get().easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            sink->body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, 16 << 20)));
    }
    // Tested before the append, so the body never passes the limit: exactly 256 MiB (268435456
    // bytes) is accepted, one byte more is refused.
    if (sink->body.size() + size * count > kMaxBodyBytes) {
        sink->tooLarge = true;
        return 0;  // makes curl end the transfer
    }
    sink->body.append(data, size * count);
    return size * count;
}

// Ties easy_cleanup to ownership, so a handle dropped while an exception unwinds also closes its
// connection.
struct HandleDeleter {
    void operator()(CURL* handle) const { CurlLibrary::get().easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// Owns a curl header list. Copying is deleted because two owners would free the same nodes.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() {
        const CurlLibrary& api = CurlLibrary::get();
        list = api.slist_append(list, "Content-Type: application/json");
        // Without this curl waits for a 100-continue before sending larger bodies.
        list = api.slist_append(list, "Expect:");
    }
    // Delegating first means the object counts as constructed before this body runs, so the
    // destructor still frees the list if building the string throws. slist_append copies the text,
    // so the temporary may die at once.
    explicit HeaderList(const std::string& bearerToken) : HeaderList() {
        list = CurlLibrary::get().slist_append(list, ("Authorization: Bearer " + bearerToken).c_str());
    }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { CurlLibrary::get().slist_free_all(list); }
};

// Built once, on first use, and then shared by every request without a token. It must stay
// unmodified, because concurrent transfers read it without a lock.
const HeaderList& jsonHeaders() {
    static const HeaderList headers;
    return headers;
}

}  // namespace

// The mutex guards only the idle list; a handle that has been taken belongs to its borrower alone.
// The pool has no cap and grows to the largest number of handles in use at once that came back.
struct ManagedRuntimeHttp::Client::Pool {
    std::mutex mutex;
    std::vector<Handle> idle;

    Handle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // Takes the handle returned last, whose connection has been idle for the shortest
                // time.
                Handle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        // Created after the lock is released, so a slow easy_init does not hold up threads that
        // return or borrow handles.
        Handle handle(CurlLibrary::get().easy_init());
        if (!handle) throw support::IoError("Could not create an HTTP client handle");
        return handle;
    }

    void give(Handle handle) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(handle));
    }
};

ManagedRuntimeHttp::Client::Client(std::chrono::milliseconds connectTimeout)
    : connectTimeout_(connectTimeout), pool_(std::make_unique<Pool>()) {}

ManagedRuntimeHttp::Client::Client(std::chrono::milliseconds connectTimeout, std::string bearerToken)
    : Client(connectTimeout) {
    bearerToken_ = std::move(bearerToken);
}

ManagedRuntimeHttp::Client::~Client() = default;

JsonPayload::JsonPayload(const support::Json& tree) {
    support::JsonWriter writer;
    writer.value(tree);
    text_ = writer.take();
}

JsonPayload JsonPayload::ofText(std::string json) {
    JsonPayload payload;
    payload.text_ = std::move(json);
    return payload;
}

std::shared_ptr<ManagedRuntimeHttp::Client> ManagedRuntimeHttp::newClient() {
    return newClient(std::chrono::seconds(5));
}

std::shared_ptr<ManagedRuntimeHttp::Client> ManagedRuntimeHttp::newClient(std::chrono::milliseconds connectTimeout) {
    return std::make_shared<Client>(connectTimeout);
}

ManagedRuntimeHttp::Response ManagedRuntimeHttp::postJson(Client* client, std::string_view endpoint,
                                                          std::string_view path, const JsonPayload& payload,
                                                          std::chrono::milliseconds timeout) {
    return exchange(client, endpoint, path, &payload, timeout);
}

ManagedRuntimeHttp::Response ManagedRuntimeHttp::get(Client* client, std::string_view endpoint, std::string_view path,
                                                     std::chrono::milliseconds timeout) {
    return exchange(client, endpoint, path, nullptr, timeout);
}

// Shared path of get and postJson; a null payload makes it a GET. The handle is owned locally
// until the end, so any throw on the way destroys it instead of pooling it.
ManagedRuntimeHttp::Response ManagedRuntimeHttp::exchange(Client* client, std::string_view endpoint,
                                                          std::string_view path, const JsonPayload* payload,
                                                          std::chrono::milliseconds timeout) {
    if (client == nullptr) throw support::MissingValue("client");
    if (endpoint.empty()) throw support::MissingValue("endpoint");

    std::string url(endpoint);
    // Drops one of two meeting slashes, so an endpoint ending in "/" and the path "/health" join
    // with a single one. No slash is added when both lack it.
    if (!url.empty() && url.back() == '/' && !path.empty() && path.front() == '/') url.pop_back();
    url.append(path);

    const CurlLibrary& api = CurlLibrary::get();
    Handle handle = client->pool_->take();
    CURL* curl = handle.get();
    api.easy_reset(curl);  // keeps the open connection, drops the last request's options
    // curl receives raw pointers to sink and errorText, so both must stay in place until
    // easy_perform returns.
    BodySink sink{curl, {}};
    char errorText[CURL_ERROR_SIZE] = {0};
    api.setopt<CURLOPT_URL>(curl, url.c_str());
    api.setopt<CURLOPT_HTTP_VERSION>(curl, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (payload != nullptr) {
        api.setopt<CURLOPT_POST>(curl, 1L);
        // curl does not copy these bytes, so the payload must outlive the transfer. The explicit
        // size below keeps curl from measuring the text up to its first null byte.
        api.setopt<CURLOPT_POSTFIELDS>(curl, payload->text().data());
        api.setopt<CURLOPT_POSTFIELDSIZE_LARGE>(curl, static_cast<curl_off_t>(payload->text().size()));
    }
    // Declared at function scope because curl keeps only the list pointer; inside the if, the
    // headers would be freed before the request is sent.
    std::optional<HeaderList> authorized;
    if (client->bearerToken_) authorized.emplace(*client->bearerToken_);
    api.setopt<CURLOPT_HTTPHEADER>(curl, authorized ? authorized->list : jsonHeaders().list);
    api.setopt<CURLOPT_CONNECTTIMEOUT_MS>(curl, static_cast<long>(client->connectTimeout().count()));
    // Covers the whole exchange, connecting included. To curl a value of 0 means no limit at all.
    api.setopt<CURLOPT_TIMEOUT_MS>(curl, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for its time-outs, which is unsuitable when several threads
    // make requests.
    api.setopt<CURLOPT_NOSIGNAL>(curl, 1L);
    // The managed processes listen on loopback: a proxy from the environment must not see these calls.
    api.setopt<CURLOPT_PROXY>(curl, "");
    // A redirect is handed to the caller with its 3xx status, so a health check that wants 200
    // does not accept it.
    api.setopt<CURLOPT_FOLLOWLOCATION>(curl, 0L);
    api.setopt<CURLOPT_WRITEFUNCTION>(curl, &appendBody);
    api.setopt<CURLOPT_WRITEDATA>(curl, &sink);
    api.setopt<CURLOPT_ERRORBUFFER>(curl, errorText);

    // Only transport failures yield an error code here. An HTTP status such as 500 still gives
    // CURLE_OK and reaches the caller as a Response.
    const CURLcode result = api.easy_perform(curl);
    if (result != CURLE_OK) {
        // A failed handle may hold a broken connection; it is dropped, not pooled.
        std::string reason = sink.tooLarge ? "the answer exceeds " + std::to_string(kMaxBodyBytes) + " bytes"
                             : errorText[0] != '\0' ? errorText
                                                     : api.easy_strerror(result);
        throw support::IoError("HTTP request to " + url + " failed: " + reason);
    }
    long status = 0;
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // errorText dies with this call, so the pooled handle must not keep pointing at it.
    api.setopt<CURLOPT_ERRORBUFFER>(curl, nullptr);
    client->pool_->give(std::move(handle));
    return Response{static_cast<std::int32_t>(status), std::move(sink.body)};
}

}  // namespace vesk::infra
