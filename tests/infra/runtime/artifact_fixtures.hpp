// Fixtures for the artifact store tests: archives built in memory with
// libarchive's writer, a loopback HTTP(S) server that serves packages with
// chosen statuses, redirects and broken bodies, a self-signed certificate for
// it, and manifest text for a set of rows. Each object belongs to one test.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/infra/runtime/managed_artifacts.hpp"
#include "vesk/support/hashing.hpp"
#include "vesk/support/json.hpp"

namespace vesk::testing {

struct Item {
    enum class Kind { FILE, DIRECTORY, SYMLINK, HARDLINK, FIFO };
    std::string name;
    Kind kind = Kind::FILE;
    std::string content;
    unsigned mode = 0644;
    std::string link;  // SYMLINK and HARDLINK: the target text
};

inline Item file(std::string name, std::string content, unsigned mode = 0644) {
    return Item{std::move(name), Item::Kind::FILE, std::move(content), mode, {}};
}
inline Item dir(std::string name, unsigned mode = 0755) {
    return Item{std::move(name), Item::Kind::DIRECTORY, {}, mode, {}};
}
inline Item symlink(std::string name, std::string target) {
    return Item{std::move(name), Item::Kind::SYMLINK, {}, 0777, std::move(target)};
}
inline Item hardlink(std::string name, std::string target) {
    return Item{std::move(name), Item::Kind::HARDLINK, {}, 0644, std::move(target)};
}

// The bytes of an archive of `format` ("zip", "tar.gz", "tar.xz") holding `items` in order.
inline std::string makeArchive(const std::string& format, const std::vector<Item>& items) {
    std::string bytes;
    archive* a = archive_write_new();
    if (format == "zip") {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        if (format == "tar.gz") archive_write_add_filter_gzip(a);
        else if (format == "tar.xz") archive_write_add_filter_xz(a);
        else throw std::invalid_argument("format " + format);
    }
    auto write = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    };
    if (archive_write_open(a, &bytes, nullptr, write, nullptr) != ARCHIVE_OK) throw std::runtime_error("open");
    for (const Item& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case Item::Kind::FILE:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case Item::Kind::DIRECTORY: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Item::Kind::SYMLINK:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.link.c_str());
                break;
            case Item::Kind::HARDLINK:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.link.c_str());
                break;
            case Item::Kind::FIFO: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("header: ") + archive_error_string(a));
        }
        if (item.kind == Item::Kind::FILE && !item.content.empty()) {
            archive_write_data(a, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return bytes;
}

// A self-signed certificate for 127.0.0.1 that is also its own trust anchor.
struct LoopbackCertificate {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;

    explicit LoopbackCertificate(const std::filesystem::path& folder)
        : certFile(folder / "loopback-cert.pem"), keyFile(folder / "loopback-key.pem") {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, key, EVP_sha256());
        FILE* out = std::fopen(certFile.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        out = std::fopen(keyFile.c_str(), "w");
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// What the server answers for one path.
struct Route {
    int status = 200;
    std::string body;
    std::optional<std::string> location;  // a redirect
    bool withoutLength = false;           // chunked, no Content-Length
    bool truncated = false;               // announces the full length, sends half, then drops the connection
};

// A loopback server on an ephemeral port, plain or TLS, counting requests.
class PackageServer {
public:
    explicit PackageServer(const LoopbackCertificate* tls = nullptr) {
        if (tls) {
            server_ = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            Route route;
            {
                std::lock_guard lock(mutex_);
                ++requests_[request.path];
                auto found = routes_.find(request.path);
                if (found == routes_.end()) {
                    response.status = 404;
                    return;
                }
                route = found->second;
            }
            response.status = route.status;
            if (route.location) {
                response.set_header("Location", *route.location);
                return;
            }
            if (route.withoutLength) {
                response.set_chunked_content_provider("application/octet-stream",
                                                      [body = route.body](size_t, httplib::DataSink& sink) {
                                                          sink.write(body.data(), body.size());
                                                          sink.done();
                                                          return true;
                                                      });
            } else if (route.truncated) {
                response.set_content_provider(route.body.size(), "application/octet-stream",
                                              [body = route.body](size_t offset, size_t, httplib::DataSink& sink) {
                                                  if (offset > 0) return false;
                                                  sink.write(body.data(), body.size() / 2);
                                                  return true;
                                              });
            } else {
                response.set_content(route.body, "application/octet-stream");
            }
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PackageServer() {
        server_->stop();
        thread_.join();
    }
    PackageServer(const PackageServer&) = delete;
    PackageServer& operator=(const PackageServer&) = delete;

    std::string url(const std::string& path) const {
        return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    void serve(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    void serve(const std::string& path, const std::string& body) { serve(path, Route{200, body, {}, false, false}); }
    int requests(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = requests_.find(path);
        return found == requests_.end() ? 0 : found->second;
    }
    int totalRequests() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [path, count] : requests_) total += count;
        return total;
    }

private:
    bool tls() const { return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr; }

    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
};

// A manifest row whose package is `bytes`, with the digest filled in.
inline infra::ArtifactRow row(std::string id, std::string version, std::string platform, std::string url,
                              const std::string& bytes, std::string format, std::string entry, bool executable,
                              int stripComponents = 0) {
    infra::ArtifactRow r;
    r.id = std::move(id);
    r.version = std::move(version);
    r.platform = std::move(platform);
    r.url = std::move(url);
    r.sha256 = support::Hashing::sha256Hex(bytes);
    r.format = std::move(format);
    r.stripComponents = stripComponents;
    r.entry = std::move(entry);
    r.executable = executable;
    return r;
}

inline std::string manifestText(const std::vector<infra::ArtifactRow>& rows) {
    support::Json artifacts = support::Json::array();
    for (const infra::ArtifactRow& r : rows) {
        support::Json json;
        json["id"] = r.id;
        json["version"] = r.version;
        if (r.platform) json["platform"] = *r.platform;
        json["url"] = r.url;
        json["sha256"] = r.sha256;
        json["format"] = r.format;
        json["stripComponents"] = r.stripComponents;
        json["entry"] = r.entry;
        json["executable"] = r.executable;
        artifacts.push_back(json);
    }
    support::Json manifest;
    manifest["version"] = 1;
    manifest["artifacts"] = artifacts;
    return manifest.dump();
}

// Every path below `root` (files, directories, links), relative, sorted,
// with a marker for the kind: "bin/" for a directory, "lib.so -> x" for a link.
inline std::vector<std::string> treeListing(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code error;
    if (!std::filesystem::exists(root, error)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) {
            out.push_back(relative + " -> " + std::filesystem::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            out.push_back(relative + "/");
        } else {
            out.push_back(relative + " = " + testing::readFile(it->path()));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vesk::testing
