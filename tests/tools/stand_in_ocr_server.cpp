// A stand-in for the managed OCR server that speaks its protocol and reads
// images with Debian's tesseract, for end-to-end runs where the real server
// cannot run.
//
// Usage: vesk_stand_in_ocr_server serve --host 127.0.0.1 --port N
//
// Endpoints:
//   GET  /health    200 {"status":"ok"}
//   POST /api/ocr   {"image": "<Base64>"} -> {"results":[{"txt":"<line>","score":1.0}, ...]},
//                   one element per line tesseract prints; 400 for a body of
//                   another shape, 500 when tesseract fails.
// It stops on SIGTERM or SIGINT.
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// main sets this before it installs the signal handlers, which receive nothing but the signal
// number.
httplib::Server* running = nullptr;

void stop(int) {
    if (running != nullptr) running->stop();
}

// Strict: absent for a character outside the alphabet (a line break too), for data after '=', for
// more than two '=' and for a length that is no multiple of four. An empty text gives an empty
// string, which counts as a result.
std::optional<std::string> decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Takes six bits per character; `bits` counts those not yet written out. "TWE=" starts with 19
    // and 22, 12 bits worth 1238, and 1238 >> 4 is 77, 'M'. The 4 bits left and the 6 of 'E' give
    // 97, 'a'; the last 2 bits are dropped.
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    if (padding > 2 || (text.size() % 4) != 0) return std::nullopt;
    return out;
}

// tesseract's standard output for the image file, or absent when it fails.
std::optional<std::string> recognise(const std::string& image) {
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp writes the unique name over the X's, so this must be a writable string; afterwards
    // it holds the path that tesseract reads and unlink removes. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-ocr-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::nullopt;
    // A short write counts as a failure: tesseract is not started, but the file is still removed
    // below.
    const bool written = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    ::close(fd);
    std::optional<std::string> text;
    int pipeFds[2];
    if (written && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
            ::execlp("tesseract", "tesseract", pattern.c_str(), "stdout", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        std::string output;
        char chunk[4096];
        // Read to the end before waitpid: a child with more output than the pipe holds would block
        // in its write and never exit.
        for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        // A failed fork (-1), death by a signal and a non-zero code all leave the text absent,
        // among them the 127 of a child that could not run tesseract.
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            text = output;
        }
    }
    ::unlink(pattern.c_str());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    if (argc < 2 || std::string(argv[1]) != "serve") {
        std::cerr << "usage: vesk_stand_in_ocr_server serve --host H --port N\n";
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--host") host = argv[i + 1];
        else if (flag == "--port") port = std::stoi(argv[i + 1]);
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    httplib::Server server;
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Post("/api/ocr", [](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json body;
        try {
            body = nlohmann::json::parse(req.body);
        } catch (const std::exception&) {
            // null is not an object, so a body that does not parse gets the same 400 as one
            // without an image string.
            body = nullptr;
        }
        const std::optional<std::string> image =
            body.is_object() && body.contains("image") && body["image"].is_string()
                ? decodeBase64(body["image"].get<std::string>())
                : std::nullopt;
        if (!image) {
            res.status = 400;
            res.set_content(R"({"error":"image must be a Base64 string"})", "application/json");
            return;
        }
        const std::optional<std::string> text = recognise(*image);
        if (!text) {
            res.status = 500;
            res.set_content(R"({"error":"recognition failed"})", "application/json");
            return;
        }
        nlohmann::json results = nlohmann::json::array();
        std::size_t start = 0;
        // For "a\nb\n" the passes start at 0, 2 and 4; the last finds an empty line, and start
        // becomes 5, past the size of 4.
        while (start <= text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            const std::string line = text->substr(start, end - start);
            // The form feed is in the set because tesseract ends a page with one, which would
            // otherwise become a result of its own.
            if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) {
                results.push_back({{"txt", line}, {"score", 1.0}});
            }
            start = end + 1;
        }
        res.set_content(nlohmann::json{{"results", results}}.dump(), "application/json");
    });
    running = &server;
    ::signal(SIGTERM, stop);
    ::signal(SIGINT, stop);
    server.set_tcp_nodelay(true);
    // Refuse a port another program holds: the library's default SO_REUSEPORT
    // would let two servers share it.
    server.set_socket_options([](socket_t sock) {
        // On Linux this option lets a restarted server bind while old connections linger in
        // TIME_WAIT, yet a port with a listening socket stays refused.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    if (!server.bind_to_port(host, port)) {
        std::cerr << "cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    server.listen_after_bind();
    return 0;
}
