/*
 * Sends HTTP requests through libcurl and returns an answer or a TransportError. HttpClient::send
 * checks the address, sets up a new easy handle on top of the client's shared connection, DNS and
 * TLS-session caches, and lets callbacks fill a Transfer that lives on its stack. Those callbacks
 * can also end the transfer early, when the answer is too big, when nothing arrives or when the
 * caller asks to stop. After the transfer, send looks at the size and stall flags before curl's
 * own result code. HttpResponse::text later decodes the body by byte-order mark or declared
 * charset.
 */
#include "tarvix_api/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "logging.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::tarvix_api {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::tarvix_api";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kPlainTextRefused = "refused to send the install token over plain http";

// Line ends are cut only at the back, blanks and tabs on both sides. The "\r\n" that closes a
// block of headers thus becomes empty, which is how on_header recognises it.
std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

/// A parsed address: its normalised text and the parts the client checks.
struct ParsedUrl {
    // The address as libcurl writes it back; send requests this text and shows it in errors, not
    // the caller's string.
    std::string text;
    std::string scheme;
    // Lower-cased. An IPv6 host keeps its brackets, which is_loopback_host strips.
    std::string host;
};

// The flags are 0, so libcurl guesses no scheme: "example.com/x" is refused instead of being read
// as http. An address without a host is refused too.
std::optional<ParsedUrl> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* out = nullptr;
        if (curl_url_get(handle.get(), part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string s(out);
        // The string belongs to libcurl and has to go back through curl_free once it is copied.
        curl_free(out);
        return s;
    };
    auto text = get(CURLUPART_URL);
    auto scheme = get(CURLUPART_SCHEME);
    auto host = get(CURLUPART_HOST);
    if (!text || !scheme || !host || host->empty()) return std::nullopt;
    return ParsedUrl{*text, util::ascii_lower(*scheme), util::ascii_lower(*host)};
}

/// Collects the answer of one transfer.
struct Transfer {
    HttpResponse response;
    // Status of the latest response head, 0 until one has been read.
    std::uint16_t last_status = 0;
    // Set once the head of a non-interim answer is complete. send relies on it to deliver an
    // answer whose body broke off.
    bool headers_done = false;
    std::stop_token stop;
    /// Header and (decoded) body bytes received so far, redirects included.
    std::size_t received = 0;
    // Highest value received may reach; a request can set its own.
    std::size_t cap = kMaxAnswerBytes;
    bool too_large = false;
    /// The request's stall_timeout and the clock it is counted on; no clock, no limit.
    const runtime::Clock* clock = nullptr;
    std::chrono::milliseconds stall_timeout{0};
    /// `received` when the progress hook last saw it grow, and when that was.
    std::size_t received_at_last_look = 0;
    std::chrono::steady_clock::time_point last_arrival{};
    bool stalled = false;

    /// Counts `n` more bytes; false (the transfer is then aborted) once the answer passes the cap.
    bool admit(std::size_t n) {
        // Written as a subtraction so that the sum cannot overflow; received never exceeds cap, so
        // the difference cannot wrap. With cap 100 and received 95, a block of 10 is refused
        // because 10 > 5.
        if (n > cap - received) {
            too_large = true;
            return false;
        }
        received += n;
        return true;
    }

    /// The head of a final answer is in: one whose announced body cannot fit under the cap is
    /// refused before any of it is read. (An encoded body's length is not its decoded size; that
    /// one is counted as it arrives.)
    bool admit_announced_body() {
        // The body of a redirect is not the answer the caller wants, so its length is no reason to
        // stop.
        if (last_status >= 300 && last_status < 400) return true;
        // All headers are searched for an encoding before any length is judged, because the two
        // may come in either order.
        for (const auto& [name, value] : response.headers) {
            if (name == "content-encoding" && !util::equals_ignore_ascii_case(value, "identity")) return true;
        }
        for (const auto& [name, value] : response.headers) {
            if (name != "content-length") continue;
            std::uint64_t length = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            // A length too big for 64 bits counts as too large. One that is not a pure number,
            // such as "12a", is ignored here, and the bytes are counted as they arrive.
            if (error == std::errc::result_out_of_range ||
                (error == std::errc() && end == value.data() + value.size() && length > cap - received)) {
                too_large = true;
                return false;
            }
        }
        return true;
    }

    /// False (the transfer is then aborted) once nothing has arrived for the stall limit.
    bool still_moving() {
        if (clock == nullptr) return true;
        const auto now = clock->steady_now();
        // Only incoming bytes count as movement, so time spent connecting or sending also runs
        // against the limit. Any growth since the last look restarts the count.
        if (received != received_at_last_look) {
            received_at_last_look = received;
            last_arrival = now;
            return true;
        }
        // A silence of exactly stall_timeout already counts as a stall.
        if (now - last_arrival < stall_timeout) return true;
        stalled = true;
        return false;
    }
};

// Returning fewer bytes than were offered makes libcurl abort the transfer with a write error. The
// too_large flag tells send the real cause.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->admit(size * count)) return 0;
    t->response.body.append(data, size * count);
    return size * count;
}

// libcurl passes one complete header line per call, for interim answers and redirects as well as
// the final one. The lines build up last_status and the header list, and a return of 0 aborts the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->admit(size * count)) return 0;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head: an interim answer or a redirect came before.
        t->response.headers.clear();
        t->headers_done = false;
        auto space = line.find(' ');
        t->last_status = 0;
        if (space != std::string_view::npos) {
            std::uint16_t code = 0;
            // Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives 404.
            // Anything else at that place leaves the code at 0.
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = static_cast<std::uint16_t>(code * 10 + (line[i] - '0'));
            }
            t->last_status = code;
        }
    } else if (trim_line(line).empty()) {
        // The blank line after a 1xx head does not count as done, since the real answer is still
        // to come.
        t->headers_done = t->last_status >= 200;
        if (t->headers_done && !t->admit_announced_body()) return 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Names are stored in lower case, which lets admit_announced_body compare them directly.
        // Repeated headers are kept as separate entries in order of arrival.
        t->response.headers.emplace_back(util::ascii_lower(trim_line(line.substr(0, colon))),
                                         std::string(trim_line(line.substr(colon + 1))));
    }
    return size * count;
}

// A non-zero return aborts the transfer. libcurl also calls this while no data moves, so a stop
// request or a stall is noticed on a silent connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) return 1;
    return t->still_moving() ? 0 : 1;
}

/// Feeds a shared form part to libcurl as it is sent, straight from the caller's buffer: a
/// replay is never copied into the request.
struct PartReader {
    // Borrowed, not owned: the request's form part has to stay alive until the transfer is over.
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::size_t offset = 0;

    // Hands out at most what is left. Once offset reaches the end it returns 0, which tells
    // libcurl the part is complete.
    static std::size_t read(char* into, std::size_t size, std::size_t count, void* arg) {
        auto* r = static_cast<PartReader*>(arg);
        const std::size_t n = std::min(size * count, r->bytes->size() - r->offset);
        std::copy_n(r->bytes->data() + r->offset, n, into);
        r->offset += n;
        return n;
    }
    // Lets libcurl rewind the part when the body has to go out again, for instance after a
    // redirect that keeps the POST. Only absolute positions up to and including the end are
    // accepted.
    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* r = static_cast<PartReader*>(arg);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->bytes->size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        r->offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

/// The no-proxy list of the environment with the loopback names added: a proxy never sees a
/// request meant for this machine.
std::string no_proxy_list() {
    std::string list;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            list = v;
            break;
        }
    }
    // A lone star already exempts all hosts, and it works only when nothing else is in the list.
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    list += "localhost,127.0.0.1,::1";
    return list;
}

/// libcurl's account of a failed transfer: "{code's text} (curl error {code})", then ": {error
/// buffer}" when that says more (it names the host, port or proxy, and the system's or TLS
/// library's own reason).
std::string curl_reason(CURLcode rc, const char* error_buffer) {
    std::string reason = fmt::format("{} (curl error {})", curl_easy_strerror(rc), static_cast<int>(rc));
    const std::string_view detail = trim_line(error_buffer);
    // The buffer is left out when it only repeats the code's text. It may hold system messages in
    // another encoding, hence the lossy conversion to UTF-8.
    if (!detail.empty() && detail != curl_easy_strerror(rc)) reason += ": " + util::utf8_lossy(detail);
    return reason;
}

/// The `charset` parameter of a Content-Type value, unquoted and lower-cased.
std::optional<std::string> charset_of(std::string_view content_type) {
    // Each round cuts the text after the next semicolon and looks at one parameter, up to the
    // following semicolon. `text/html; charset="UTF-8"` gives "utf-8". An empty charset is passed
    // over and the search goes on.
    for (std::size_t semi = content_type.find(';'); semi != std::string_view::npos;
         semi = content_type.find(';')) {
        content_type.remove_prefix(semi + 1);
        const std::string_view param = content_type.substr(0, content_type.find(';'));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !util::equals_ignore_ascii_case(trim_line(param.substr(0, eq)), "charset")) continue;
        std::string_view value = trim_line(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!value.empty()) return util::ascii_lower(value);
    }
    return std::nullopt;
}

/// The converter name for a declared charset, read as browsers read the label: the Latin-1 and
/// ASCII labels mean windows-1252, and "utf-16" without a byte-order mark is little-endian.
std::string converter_name(const std::string& label) {
    static constexpr std::string_view kWindows1252[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
                                                        "l1",         "us-ascii",  "ascii",      "cp1252",
                                                        "windows-1252"};
    // A plain comparison is enough, because charset_of has already lower-cased the label.
    if (std::find(std::begin(kWindows1252), std::end(kWindows1252), label) != std::end(kWindows1252)) {
        return "windows-1252";
    }
    if (label == "utf-16") return "UTF-16LE";
    return label;
}

/// Decodes bytes of a named charset into UTF-8, undecodable bytes replaced by U+FFFD; a charset
/// that is not known reads as UTF-8.
std::string decode_charset(std::string_view bytes, const std::string& name) {
    // ICU takes lengths as int32_t, so the size limit keeps the casts below in range. Larger
    // bodies are read as UTF-8 whatever their charset.
    if (name == "utf-8" || name == "utf8" || bytes.size() > INT32_MAX / 2) return util::utf8_lossy(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(name.c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !converter) return util::utf8_lossy(bytes);
    const auto in_length = static_cast<int32_t>(bytes.size());
    // One UTF-16 unit per input byte plus a terminator is the first guess; the loop enlarges the
    // buffer if a charset needs more.
    std::u16string utf16(bytes.size() + 1, u'\0');
    int32_t units = 0;
    for (int pass = 0; pass < 2; ++pass) {  // a second pass when the first buffer was too small
        status = U_ZERO_ERROR;
        // On overflow ICU still returns the full length needed, so a resize to units + 1 makes the
        // second pass fit. The call resets the converter, so that pass starts again from the first
        // byte.
        units = ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                              in_length, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        utf16.resize(static_cast<std::size_t>(units) + 1);
    }
    if (U_FAILURE(status)) return util::utf8_lossy(bytes);
    // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so this buffer cannot be too small.
    std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, utf16.data(), units, 0xFFFD, nullptr,
                       &status);
    if (U_FAILURE(status)) return util::utf8_lossy(bytes);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

// The first header of that name wins. The view points into this response and is valid only while
// its headers stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (util::equals_ignore_ascii_case(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// A body that broke off gives an empty text, so that half an answer is not taken for a whole one.
std::string HttpResponse::text() const {
    if (!body_complete) return {};
    // A byte-order mark decides over the declared charset, and is not part of the text.
    const std::string_view bytes = body;
    if (bytes.starts_with("\xEF\xBB\xBF")) return util::utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_charset(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return decode_charset(bytes.substr(2), "UTF-16BE");
    const auto type = header("content-type");
    const auto charset = type ? charset_of(*type) : std::nullopt;
    // Without a declared charset the bytes are read as UTF-8, with invalid ones replaced.
    return charset ? decode_charset(bytes, converter_name(*charset)) : util::utf8_lossy(bytes);
}

// Bounds the text a service can put into messages; the upload classifier passes bodies and
// messages through here.
std::string service_text_excerpt(std::string_view text) { return util::utf8_excerpt(text, kMaxServiceTextBytes); }

// An address that could not be parsed is not available, so only the kind is given, such as
// "builder error".
std::string TransportError::describe() const {
    if (!url) return kind;
    return kind + " for url (" + *url + ")";
}

std::string TransportError::describe_with_reason() const {
    if (reason.empty()) return describe();
    return describe() + ": " + reason;
}

// The state behind libcurl's share handle, which leaves locking to its user. One mutex per kind of
// shared data lets a DNS lookup go on while another transfer holds the connection pool. The object
// lives on the heap because libcurl keeps its address for the callbacks.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The access kind is ignored, so readers take the lock exclusively as well; unlock is not told
    // the kind and could not tell them apart.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)), shared_(new Shared) {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    // libcurl's global set-up runs once per process. Its result is kept in a static, so clients
    // built after a failure throw too.
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    shared_->share = global_result == CURLE_OK ? curl_share_init() : nullptr;
    if (shared_->share == nullptr) {
        // The destructor does not run when a constructor throws, so the object has to be freed
        // here.
        delete shared_;
        throw std::runtime_error("Failed to build HTTP client");
    }
    // The lock callbacks are in place before any easy handle can use the share.
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    // The share goes first, because its clean-up still calls the lock callbacks, which use
    // shared_. All sends must have returned by then: libcurl refuses to free a share that is still
    // in use.
    curl_share_cleanup(shared_->share);
    delete shared_;
}

// Blocks until the transfer ends. An error status such as 404 or 500 is an answer, not a
// TransportError; that type is for requests that brought back no usable answer.
HttpResult HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    auto parsed = parse_url(request.url);
    if (!parsed) return TransportError{std::string(kBuilderError), std::nullopt};
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return TransportError{std::string(kBuilderError), parsed->text};
    }
    // Checked before any connection is opened. Together with the https-only redirects below, this
    // keeps a request marked as carrying a secret off plain http, except towards this machine.
    if (request.carries_secret && parsed->scheme == "http" && !is_loopback_host(parsed->host)) {
        return TransportError{std::string(kPlainTextRefused), parsed->text};
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return TransportError{std::string(kBuilderError), parsed->text};
    CURL* h = easy.get();

    Transfer transfer;
    transfer.stop = stop;
    transfer.cap = request.max_answer_bytes.value_or(kMaxAnswerBytes);
    // The stall check needs both a limit and a clock; without either, still_moving lets the
    // transfer run on.
    if (request.stall_timeout && config_.clock) {
        transfer.clock = config_.clock.get();
        transfer.stall_timeout = *request.stall_timeout;
        // The count starts now, so a server that never sends a first byte is caught as well.
        transfer.last_arrival = transfer.clock->steady_now();
    }
    const std::string no_proxy = no_proxy_list();
    const auto total = request.timeout.value_or(config_.total_timeout);

    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_URL, parsed->text.c_str());
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
    // Such a request has no overall limit, since 0 means none. libcurl ends it only when its speed
    // stays below the configured rate for the configured time, so a slow but steady transfer may
    // take as long as it needs.
    if (request.ends_on_stall) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, config_.stall_limit.bytes_per_second);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_limit.duration.count()));
    } else {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    }
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, config_.max_idle_connections);
    // This option replaces the environment's list, which is why no_proxy_list starts from that
    // list.
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed only to https; curl drops the Authorization header when a redirect
    // leaves the original host. A POST stays a POST with its body on every redirect: by default
    // curl turns it into a GET on 301, 302 and 303, and the page that GET fetches (a web app's
    // index, say) would be read as the service's answer to an upload that never arrived.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // One redirect more fails with CURLE_TOO_MANY_REDIRECTS, reported below as a redirect error.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // The two checks belong together: this one verifies the certificate chain, the next that the
    // certificate is for the host asked for.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config_.trusted_certificates_pem) {
        // curl copies the certificates and never writes to them.
        curl_blob trusted{const_cast<char*>(config_.trusted_certificates_pem->data()),
                          config_.trusted_certificates_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trusted);
    }
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // libcurl calls the progress hook only with this switch off; without it neither a stop request
    // nor stall_timeout would have any effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Zero-filled, so it reads as an empty text when libcurl writes no detail.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());

    curl_slist* headers = nullptr;
    // The line is copied into the list, so passing a temporary is fine. The list itself is freed
    // by hand after the transfer.
    auto add_header = [&headers](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    add_header("Expect:");  // no 100-continue round trip before a large upload

    std::vector<std::unique_ptr<PartReader>> readers;  // outlive the form, freed below it
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
    // A form takes precedence over a JSON body, and a JSON body over an empty POST; only one of
    // them is sent.
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(h));
        for (const FormPart& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            if (part.bytes) {
                // Each reader is allocated by itself, so its address, which libcurl keeps, stays
                // valid when the vector grows.
                readers.push_back(std::make_unique<PartReader>(PartReader{part.bytes.get(), 0}));
                curl_mime_data_cb(p, static_cast<curl_off_t>(part.bytes->size()), &PartReader::read, &PartReader::seek,
                                  nullptr, readers.back().get());
            } else {
                // Small parts are copied by libcurl, unlike the shared bytes above.
                curl_mime_data(p, part.data.data(), part.data.size());
            }
            if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (request.json_body) {
        add_header("Content-Type: application/json");
        // The explicit length lets the body contain zero bytes. The data is not copied, so the
        // request has to outlive the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
    } else if (request.method == "POST") {
        // Setting the fields is what makes libcurl send a POST; without them this request would go
        // out as a GET.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    // GET and POST follow from the options above; any other method, such as DELETE, only replaces
    // the word in the request line.
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(h);
    // Detach what the handle borrowed before it is freed ahead of the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    // The two flags come first because libcurl reports these aborts only as a failed write or a
    // stopping callback, which would hide the cause.
    if (transfer.too_large) return TransportError{std::string(kTooLargeKind), parsed->text};
    if (transfer.stalled) return TransportError{std::string(kStalledKind), parsed->text};
    // Once a final head is in, the status is worth returning even if the body was cut short, by a
    // lost connection or a stop request. body_complete is then false and text() returns nothing. A
    // redirect that failed midway is excluded, as its status is not the answer.
    if (rc == CURLE_OK || (transfer.headers_done && (transfer.last_status < 300 || transfer.last_status >= 400))) {
        transfer.response.status = transfer.last_status;
        transfer.response.body_complete = rc == CURLE_OK;
        return std::move(transfer.response);
    }
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    const bool at_redirect = transfer.last_status >= 300 && transfer.last_status < 400;
    std::string_view kind = kSendError;
    // The first address has passed the checks above, so a bad scheme or address after a redirect
    // blames the redirect. A 302 to a plain http address ends here with CURLE_UNSUPPORTED_PROTOCOL
    // and last_status 302.
    if (rc == CURLE_TOO_MANY_REDIRECTS || ((rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) &&
                                           (redirects > 0 || at_redirect))) {
        kind = kRedirectError;
    } else if (rc == CURLE_URL_MALFORMAT) {
        kind = kBuilderError;
    }
    TransportError error{std::string(kind), parsed->text};
    // A transfer the caller stopped says nothing about the network.
    if (!stop.stop_requested()) {
        error.reason = curl_reason(rc, error_buffer.data());
        logging::warn(kTarget, "{} request failed: {}", request.method, error.describe_with_reason());
    }
    return error;
}

HttpClient& http_client() {
    // Built on first use with the default settings, and shared by all callers. If construction
    // throws, the exception reaches the caller and the next call tries again.
    static HttpClient client;
    return client;
}

// An address that cannot be parsed is not https. The scheme is already lower-cased, so "HTTPS"
// counts too.
bool is_https_url(std::string_view url) {
    auto parsed = parse_url(std::string(url));
    return parsed && parsed->scheme == "https";
}

// Judges the text only and looks up no names, so another name that resolves to this machine is not
// loopback.
bool is_loopback_host(std::string_view host) {
    std::string h = util::ascii_lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h == "::1") return true;
    // 127.0.0.0/8 in dotted-decimal form only.
    if (!h.starts_with("127.")) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= h.size()) {
        std::size_t j = h.find('.', i);
        if (j == std::string::npos) j = h.size();
        std::string_view part(h.data() + i, j - i);
        // Length and digits are tested before std::stoi, so it cannot throw. 256 and above is
        // refused.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}


// Gives "404 Not Found" for 404. A code outside the table keeps its number: 599 becomes "599
// <unknown status code>".
std::string status_with_reason(std::uint16_t status) {
    static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return std::to_string(status) + " " + std::string(reason);
    }
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace tarvix_uploader_lib::tarvix_api
