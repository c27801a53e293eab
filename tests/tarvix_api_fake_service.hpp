#pragma once
// A stand-in for the web service on 127.0.0.1 for the service-client and auth tests: scripted
// answers per route, every request recorded. Nothing here reaches another address.

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_service {

/// One scripted answer.
struct Answer {
    Answer(int status_code = 200, std::string body_text = {},
           std::vector<std::pair<std::string, std::string>> extra_headers = {},
           std::string type = "application/json")
        : status(status_code), body(std::move(body_text)), headers(std::move(extra_headers)),
          content_type(std::move(type)) {}

    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    /// Holds the answer back this long (to keep a request in flight while others queue).
    std::chrono::milliseconds delay{0};
};

/// One request as the service saw it.
struct Seen {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    httplib::MultipartFormDataMap files;

    [[nodiscard]] std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    [[nodiscard]] bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

/// Keeps proxies away from the loopback service for the whole test program.
inline void clear_proxy_environment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(name);
    }
}

/// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// A self-signed certificate for 127.0.0.1, made once per test program, for the https service.
struct TestCertificate {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string pem;  ///< the certificate, to be trusted by the client

    static const TestCertificate& get() {
        static const TestCertificate made = make();
        return made;
    }

private:
    static TestCertificate make() {
        TestCertificate c;
        c.key = EVP_EC_gen("P-256");
        c.cert = X509_new();
        X509_set_version(c.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c.cert), 7 * 24 * 3600);
        X509_set_pubkey(c.cert, c.key);
        X509_NAME* name = X509_get_subject_name(c.cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(c.cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, c.cert, c.cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(c.cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(c.cert, c.key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, c.cert);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        c.pem.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        return c;
    }
};

class FakeService {
public:
    using Handler = std::function<Answer(const httplib::Request&)>;
    enum class Scheme { Http, Https };

    /// An https service presents TestCertificate; a client must trust its `pem`.
    explicit FakeService(Scheme scheme = Scheme::Http) : scheme_(scheme) {
        clear_proxy_environment();
        if (scheme == Scheme::Https) {
            const TestCertificate& c = TestCertificate::get();
            server_ = std::make_unique<httplib::SSLServer>(c.cert, c.key);
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        // A small receive buffer, inherited by every accepted connection: a service that reads
        // slowly holds the sender back at once instead of after megabytes of kernel buffers.
        server_->set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            int receive_buffer = 16 * 1024;
            ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        });
        auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        // Bodies posted under /slow are read by hand, at the pace read_pace() sets, and then
        // answered as the route without the prefix (base_url() + "/slow" as the service's base).
        server_->Post("/slow/.*", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) { serve_slowly(req, res, reader); });
        server_->Get(".*", handle);
        server_->Post(".*", handle);
        server_->Delete(".*", handle);
        // One request per connection: no idle connection keeps the server from stopping at once.
        server_->set_keep_alive_max_count(1);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    ~FakeService() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        paced_.notify_all();
        server_->stop();
        thread_.join();
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] std::string base_url() const {
        return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    [[nodiscard]] int port() const { return port_; }

    /// Answers the route with these answers in turn; the last one repeats.
    void script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        auto shared = std::make_shared<std::pair<std::size_t, std::vector<Answer>>>(0, std::move(answers));
        handlers_[method + " " + path] = [shared](const httplib::Request&) {
            const std::size_t i = std::min(shared->first, shared->second.size() - 1);
            ++shared->first;
            return shared->second[i];
        };
    }
    void on(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[method + " " + path] = std::move(handler);
    }

    /// Bodies under /slow are read a chunk (a few KiB) at a time with this pause after each; a
    /// pause of std::chrono::hours{1} is a service that stops reading (until it is destroyed).
    void read_pace(std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex_);
        read_pause_ = pause;
    }

    [[nodiscard]] std::vector<Seen> requests(const std::string& path = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        for (const Seen& s : seen_) {
            if (path.empty() || s.path == path) out.push_back(s);
        }
        return out;
    }
    [[nodiscard]] std::size_t count(const std::string& path) const { return requests(path).size(); }

private:
    void serve(const httplib::Request& req, httplib::Response& res) { respond(req, req.path, req.body, res); }

    void serve_slowly(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        auto take = [&](const char* data, std::size_t n) {
            body.append(data, n);
            std::unique_lock lock(mutex_);
            return !paced_.wait_for(lock, read_pause_, [this] { return stopping_; });
        };
        // A form's parts arrive through the parser; only their contents are kept here.
        const bool complete = req.is_multipart_form_data()
                                  ? reader([](const httplib::MultipartFormData&) { return true; }, take)
                                  : reader(take);
        if (!complete) return;
        respond(req, req.path.substr(std::string_view("/slow").size()), body, res);
    }

    void respond(const httplib::Request& req, const std::string& path, const std::string& body, httplib::Response& res) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(Seen{req.method, path, body, req.headers, req.files});
            auto it = handlers_.find(req.method + " " + path);
            if (it != handlers_.end()) handler = it->second;
        }
        Answer answer = handler ? handler(req) : Answer{404, "", {}, "text/plain"};
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        res.set_content(answer.body, answer.content_type);
    }

    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable paced_;
    bool stopping_ = false;
    std::chrono::milliseconds read_pause_{0};
    std::map<std::string, Handler> handlers_;
    std::vector<Seen> seen_;
};

/// A route that takes each request and holds its answer back until released, or until `limit`
/// has passed: a service that stalls. Tells whether a request arrived and whether an answer went
/// out, so a test can see that a caller ended while the service still held its request.
class Stall {
public:
    explicit Stall(Answer answer, std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
        state_->answer = std::move(answer);
        state_->limit = limit;
    }
    ~Stall() { release(); }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

    /// The handler to install on the route; `on_arrival` runs when a request has come in.
    [[nodiscard]] FakeService::Handler handler(std::function<void()> on_arrival = {}) const {
        return [state = state_, on_arrival = std::move(on_arrival)](const httplib::Request&) {
            {
                std::lock_guard lock(state->mutex);
                ++state->arrived;
            }
            state->changed.notify_all();
            if (on_arrival) on_arrival();
            std::unique_lock lock(state->mutex);
            state->changed.wait_for(lock, state->limit, [&] { return state->released; });
            ++state->answered;
            return state->answer;
        };
    }
    /// Waits (bounded) until `n` requests have come in.
    bool wait_arrivals(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds{30}) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, within, [&] { return state_->arrived >= n; });
    }
    [[nodiscard]] std::size_t answered() const {
        std::lock_guard lock(state_->mutex);
        return state_->answered;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        Answer answer;
        std::chrono::milliseconds limit{0};
        std::size_t arrived = 0;
        std::size_t answered = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace fake_service
