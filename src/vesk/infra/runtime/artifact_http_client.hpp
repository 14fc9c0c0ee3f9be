// The HTTP client through which the artifact store downloads packages: GET
// only, the body pushed to the caller block by block. The libcurl
// implementation follows redirects itself so that it can refuse a step from
// HTTPS down to plain HTTP. One object may serve several threads; each call
// uses its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::infra {

class ArtifactHttpClient {
public:
    struct ResponseHead {
        int status = 0;
        std::optional<std::int64_t> contentLength;  // absent when the response gives none
        std::string url;                            // the address that answered, after redirects
    };
    // Called once, for the final response; returning false skips its body.
    using HeadHandler = std::function<bool(const ResponseHead&)>;
    // Called for every block of the body, in order; may throw to abort.
    using BodyHandler = std::function<void(std::string_view block)>;

    ArtifactHttpClient() = default;
    virtual ~ArtifactHttpClient() = default;
    ArtifactHttpClient(const ArtifactHttpClient&) = delete;
    ArtifactHttpClient& operator=(const ArtifactHttpClient&) = delete;

    // Throws IoError for transport failures, refused redirects and invalid
    // addresses; an exception of a handler passes through unchanged.
    virtual void get(const std::string& url, std::chrono::milliseconds requestTimeout, const HeadHandler& onHead,
                     const BodyHandler& onBody) = 0;
};

class CurlArtifactHttpClient final : public ArtifactHttpClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
        int maxRedirects = 5;
        // Trust anchors in place of the system's, for a loopback HTTPS server
        // in tests.
        std::optional<std::filesystem::path> caFile;
    };

    CurlArtifactHttpClient();
    explicit CurlArtifactHttpClient(Options options);

    void get(const std::string& url, std::chrono::milliseconds requestTimeout, const HeadHandler& onHead,
             const BodyHandler& onBody) override;

    // Whether a redirect from `from` to `to` may be followed: every step but
    // one from an https address to an http one.
    static bool redirectAllowed(std::string_view from, std::string_view to);

private:
    Options options_;
};

}  // namespace vesk::infra
