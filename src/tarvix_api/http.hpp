#pragma once
/// The one HTTP client of the process: libcurl easy handles over a shared connection cache, the
/// service's user agent and time limits, the proxy from the environment and TLS verification on.
/// Requests are blocking; the service client runs them on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "program_version.hpp"
#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::tarvix_api {

/// Header name and value pairs, in the order they were sent or received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string data;
    /// When set, the part's content in place of `data`, sent from where it lies (no copy).
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

/// One request as the service client builds it.
struct HttpRequest {
    std::string method = "GET";  ///< "GET", "POST" or "DELETE"
    std::string url;
    HeaderList headers;
    /// Sent with the content type application/json when set.
    std::optional<std::string> json_body;
    /// Sent as multipart/form-data when not empty (takes precedence over json_body).
    std::vector<FormPart> form;
    /// Replaces the client's total limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
    /// The request ends only when its transfer stalls (the client's `stall_limit`), never on a
    /// total time: a replay upload over a slow but working link, or an answer the service takes
    /// long to compute, must not be cut off and sent again. Overrides `timeout`.
    bool ends_on_stall = false;
    /// Replaces kMaxAnswerBytes for this request (a download larger than any service answer).
    std::optional<std::size_t> max_answer_bytes;
    /// Ends the request, as kStalledKind, once nothing at all has arrived for this long (counted on
    /// the client's clock): a transfer whose peer went silent fails in that time instead of at the
    /// end of its total limit, which still applies.
    std::optional<std::chrono::milliseconds> stall_timeout;
    /// The request carries or fetches the install token: it goes only over https, or plain http to
    /// a loopback host, so the token never crosses a network in clear.
    bool carries_secret = false;
};

/// An answer whose status line and headers arrived.
struct HttpResponse {
    std::uint16_t status = 0;
    /// Header names lower-cased, values as received (trimmed of the line end).
    HeaderList headers;
    /// The body's bytes as received.
    std::string body;
    /// False when the body could not be read to its end (connection lost, time limit); `body`
    /// then holds what arrived.
    bool body_complete = true;

    /// The first header of that name (compared case-insensitively), if any.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    /// The body as UTF-8 text, decoded from the charset the Content-Type declares (UTF-8 when it
    /// declares none; a byte-order mark decides over it), undecodable bytes replaced; empty when
    /// the body was not read whole.
    [[nodiscard]] std::string text() const;
};

/// Why no answer arrived. `kind` is the client's kind text ("error sending request", "builder
/// error", "error following redirect", kTooLargeKind for an answer past the request's answer cap,
/// which is dropped unread, also as soon as its announced length is past it, or kStalledKind);
/// `url` the address concerned when it could be parsed; `reason` what libcurl says of a transfer
/// it failed (its code's text and number, then its error buffer: a name that did not resolve, a
/// refused connection, a proxy, TLS, a time-out), empty when the client ended the request itself
/// or the caller stopped it. The reason is for the log: the texts the user sees keep to describe().
struct TransportError {
    std::string kind;
    std::optional<std::string> url;
    std::string reason = {};

    /// "{kind}" or "{kind} for url ({url})". Never the underlying library's own text.
    [[nodiscard]] std::string describe() const;
    /// describe(), then ": {reason}" when there is one.
    [[nodiscard]] std::string describe_with_reason() const;
};

/// The kind of an answer past the request's answer cap.
inline constexpr std::string_view kTooLargeKind = "response too large";
/// The kind of a request that ended because nothing arrived within its `stall_timeout`.
inline constexpr std::string_view kStalledKind = "transfer stalled";

/// The answer or the failure of one request.
using HttpResult = std::variant<HttpResponse, TransportError>;

/// The most bytes one answer may bring (head and decoded body together): no answer of the
/// service comes near it, and a runaway or highly compressed one must not exhaust the memory.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

/// The most of a service's own text (an error message, an answer's body) that goes into a
/// message: what a history row stores, a log line carries or the status shows, never megabytes.
inline constexpr std::size_t kMaxServiceTextBytes = 4096;

/// `text` cut to kMaxServiceTextBytes at a character boundary ("…" marks a cut).
[[nodiscard]] std::string service_text_excerpt(std::string_view text);

/// When a transfer counts as stalled: fewer than `bytes_per_second` (sent and received together)
/// for `duration` on end. Waiting for the service's answer after the body is sent counts as no
/// bytes, so `duration` is also the longest the service may think.
struct StallLimit {
    long bytes_per_second = 1024;
    std::chrono::seconds duration{120};
};

/// Settings of the shared client.
struct HttpClientConfig {
    std::string user_agent = "tarvix-uploader/" + std::string(kProgramVersion);
    std::chrono::milliseconds connect_timeout{10'000};
    /// The limit of a small request, from connecting until its answer is read.
    std::chrono::milliseconds total_timeout{60'000};
    /// The limit of a request that ends on a stall (a replay upload) instead.
    StallLimit stall_limit;
    long max_idle_connections = 4;
    /// PEM certificates trusted in place of the system's; the tests' local https service uses it.
    std::optional<std::string> trusted_certificates_pem;
    /// What a request's `stall_timeout` is counted on.
    std::shared_ptr<runtime::Clock> clock = runtime::Clock::system();
};

/// A thread-safe HTTP client. Each request takes its own easy handle; connections, DNS answers and
/// TLS sessions are shared between requests.
class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&&) = delete;
    HttpClient& operator=(HttpClient&&) = delete;

    /// Sends the request and waits for the whole answer. A requested `stop` aborts the transfer,
    /// which then fails as "error sending request". Redirects (to https only) are followed with
    /// the same method and body: a POST never turns into a GET whose page would pass for the
    /// service's answer. A transfer libcurl fails is logged with its reason (a warning), so that
    /// a user behind a proxy or without a network can tell why from the log.
    [[nodiscard]] HttpResult send(const HttpRequest& request, std::stop_token stop = {}) const;

private:
    struct Shared;
    HttpClientConfig config_;
    Shared* shared_;
};

/// The process-wide client, built on first use (once, also when many threads ask at once).
/// Throws std::runtime_error("Failed to build HTTP client") when libcurl cannot be set up.
[[nodiscard]] HttpClient& http_client();

/// "{code} {reason}" with the standard reason phrase, or "{code} <unknown status code>".
[[nodiscard]] std::string status_with_reason(std::uint16_t status);

/// True when the text is an absolute https URL with a host.
[[nodiscard]] bool is_https_url(std::string_view url);

/// True when the URL's host is a loopback address ("localhost", 127.0.0.0/8, ::1).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace tarvix_uploader_lib::tarvix_api
