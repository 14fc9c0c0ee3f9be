/*
 * Downloads a URL with one blocking libcurl transfer per hop and hands the final response to the
 * caller's two handlers. CurlArtifactHttpClient::get builds a fresh Transfer for each hop, and
 * onData, called by libcurl during easy_perform, uses the first block to tell a redirect from the
 * final answer. A redirect's body is swallowed and get moves on to its target; otherwise the head
 * handler runs before any block reaches the body handler. Handler exceptions are parked in the
 * Transfer and rethrown once libcurl has returned.
 */
#include "vesk/infra/runtime/artifact_http_client.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "vesk/infra/runtime/curl_library.hpp"
#include "vesk/support/errors.hpp"

namespace vesk::infra {
namespace {

using support::IoError;

std::string lowerScheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

// Other 3xx codes, such as 304, count as final responses and reach the head handler.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state one transfer shares with libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    std::string url;
    const ArtifactHttpClient::HeadHandler* onHead = nullptr;
    const ArtifactHttpClient::BodyHandler* onBody = nullptr;
    bool headDelivered = false;
    bool redirected = false;
    bool skipBody = false;
    std::exception_ptr failure;

    // Returns false when the body is not wanted.
    bool deliverHead() {
        headDelivered = true;
        const CurlLibrary& api = CurlLibrary::get();
        long status = 0;
        api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // libcurl reports -1 for an unknown length, which leaves contentLength absent; a real
        // length of 0 is still passed on.
        curl_off_t length = -1;
        api.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        ArtifactHttpClient::ResponseHead head;
        head.status = static_cast<int>(status);
        if (length >= 0) head.contentLength = static_cast<std::int64_t>(length);
        head.url = url;
        skipBody = !(*onHead)(head);
        return !skipBody;
    }
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    try {
        if (!transfer->headDelivered) {
            const CurlLibrary& api = CurlLibrary::get();
            long status = 0;
            api.easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
            char* location = nullptr;
            // Null when the response names no target, so a 302 without a Location header is
            // delivered as a final response.
            api.easy_getinfo(transfer->curl, CURLINFO_REDIRECT_URL, &location);
            if (isRedirect(status) && location != nullptr) {
                transfer->redirected = true;
                return bytes;  // the body of a redirect is not the package
            }
            // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR;
            // get accepts that error when skipBody is set.
            if (!transfer->deliverHead()) return 0;
        }
        if (transfer->redirected) return bytes;
        if (transfer->skipBody) return 0;
        (*transfer->onBody)(std::string_view(data, bytes));
        return bytes;
    } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is kept here and the
        // transfer is aborted.
        transfer->failure = std::current_exception();
        return 0;
    }
}

struct CurlCleanup {
    void operator()(CURL* curl) const { CurlLibrary::get().easy_cleanup(curl); }
};

}  // namespace

CurlArtifactHttpClient::CurlArtifactHttpClient() : CurlArtifactHttpClient(Options{}) {}

CurlArtifactHttpClient::CurlArtifactHttpClient(Options options) : options_(std::move(options)) {}

bool CurlArtifactHttpClient::redirectAllowed(std::string_view from, std::string_view to) {
    return !(lowerScheme(from) == "https" && lowerScheme(to) == "http");
}

void CurlArtifactHttpClient::get(const std::string& url, std::chrono::milliseconds requestTimeout,
                                 const HeadHandler& onHead, const BodyHandler& onBody) {
    const CurlLibrary& api = CurlLibrary::get();
    // One deadline covers all hops: with a 60 s timeout and 20 s spent on the first hop, the
    // second gets 40 s.
    const auto deadline = std::chrono::steady_clock::now() + requestTimeout;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        std::unique_ptr<CURL, CurlCleanup> curl(api.easy_init());
        if (!curl) throw IoError("Could not start a download of " + url);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Must be caught here, because libcurl reads a timeout of 0 as no limit.
        if (left.count() <= 0) throw IoError("Download timed out: " + url);
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        Transfer transfer;
        transfer.curl = curl.get();
        transfer.url = current;
        transfer.onHead = &onHead;
        transfer.onBody = &onBody;
        CURL* c = curl.get();
        api.setopt<CURLOPT_URL>(c, current.c_str());
        // Packages come over HTTP(S) only; other schemes in an address are refused.
        api.setopt<CURLOPT_PROTOCOLS_STR>(c, "http,https");
        api.setopt<CURLOPT_FOLLOWLOCATION>(c, 0L);
        api.setopt<CURLOPT_CONNECTTIMEOUT_MS>(c, static_cast<long>(options_.connectTimeout.count()));
        api.setopt<CURLOPT_TIMEOUT_MS>(c, static_cast<long>(left.count()));
        // Keeps libcurl from using signals for timeouts, which would be unsafe with several
        // threads.
        api.setopt<CURLOPT_NOSIGNAL>(c, 1L);
        api.setopt<CURLOPT_ERRORBUFFER>(c, errorBuffer);
        api.setopt<CURLOPT_WRITEFUNCTION>(c, &onData);
        api.setopt<CURLOPT_WRITEDATA>(c, &transfer);
        if (options_.caFile) api.setopt<CURLOPT_CAINFO>(c, options_.caFile->c_str());
        const CURLcode result = api.easy_perform(c);
        // Comes before the result check, since a throwing handler also ends in CURLE_WRITE_ERROR
        // and its own exception would be lost.
        if (transfer.failure) std::rethrow_exception(transfer.failure);
        if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.skipBody)) {
            const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : api.easy_strerror(result);
            throw IoError("Could not download " + current + ": " + detail);
        }
        long status = 0;
        api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (isRedirect(status) && location != nullptr) {
            const std::string next = location;
            if (!redirectAllowed(current, next)) {
                throw IoError("Refused redirect from HTTPS to plain HTTP: " + current + " -> " + next);
            }
            // With maxRedirects 5, hops 0 to 4 may each redirect and a redirect at hop 5 throws,
            // so at most six requests are sent.
            if (hop >= options_.maxRedirects) throw IoError("Too many redirects downloading " + url);
            current = next;
            continue;
        }
        // A response without a body may never invoke onData, so its head is delivered here; the
        // handler's answer no longer matters.
        if (!transfer.headDelivered) transfer.deliverHead();
        return;
    }
}

}  // namespace vesk::infra
