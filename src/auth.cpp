/*
 * Obtains the install token from the keyring, the token file or a registration request, and hands
 * out a copy cached under token_mutex_. While keyring_wait_ is set, ensure_install_token fails
 * instead of registering, and ask_keyring has to be called until an answer clears it. The marker
 * file decides whether an absent or failing keyring means waiting or using the token file. A new
 * token passes through save_token into the cache, then into the keyring or, failing that, the
 * file. The blocked message has its own mutex, and the two mutexes are not held together.
 */
#include "auth.hpp"

#include <algorithm>
#include <limits>

#include <fcntl.h>

#include <fmt/format.h>

#include "json/json.hpp"
#include "logging.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::auth {
namespace {

using tarvix_api::Failure;
using tarvix_api::Result;

/// Log lines of this module never carry the install token.
constexpr std::string_view kLogTarget = "tarvix_uploader_lib::auth";

// One hour: a 401 that comes 3,599,999 ms after the last allowed re-registration is refused, one
// at 3,600,000 ms is let through.
constexpr std::uint64_t kReregistrationIntervalMs = 3'600'000;
// Applies to a request sent while the registration lock is held, so it also bears on how long
// other callers queue for that lock.
constexpr auto kRegistrationTimeout = std::chrono::milliseconds{15'000};

/// The trimmed token when it is not blank and can go into a header.
std::optional<std::string> usable(std::string_view text) {
    // Trimming comes before the check, so a token file ending in a newline still counts. A space
    // inside the text is not trimmed and makes the token unusable.
    std::string_view trimmed = util::trim_white_space(text);
    if (!is_usable_token(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

/// The token file's text; nothing when it is missing or cannot be read. A link, pipe or the like
/// in its place is neither followed nor read but set aside, so that the next saved token makes a
/// file of the program's own there.
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
    const util::OwnFile file = util::open_own_file(path, O_RDONLY);
    if (file.wrong_kind()) {
        if (auto aside = util::set_aside_broken(path)) {
            logging::warn(kLogTarget, "Token file {} is {}; kept it as {}", path.string(), file.wrong_kind_text(),
                          aside.value().string());
        } else {
            logging::warn(kLogTarget, "Token file {} is {} and could not be moved aside: {}", path.string(),
                          file.wrong_kind_text(), aside.error());
        }
        return std::nullopt;
    }
    // A missing or unopenable file is passed over without a log line, as having no token file is
    // an ordinary state.
    if (!file.fd.valid()) return std::nullopt;
    auto text = util::read_up_to(file.fd.get(), std::numeric_limits<std::size_t>::max());
    if (!text) return std::nullopt;
    return std::move(text).value();
}

/// The service's answer to a registration.
struct RegisterResponse {
    // Both fields are optional because one type reads success and refusal alike: the token counts
    // after a 2xx status, the error text after any other.
    std::optional<std::string> token;
    std::optional<std::string> error;
};

std::optional<RegisterResponse> read_register_response(std::string_view body) {
    try {
        json::Value v = json::parse(body);
        RegisterResponse r;
        json::read_object(v, "struct RegisterResponse",
                          {json::field("token", r.token), json::field("error", r.error)});
        return r;
    } catch (const json::Error&) {
        // A body that is not JSON is no failure by itself. The caller then falls back to the
        // status, so a 502 with an HTML page is reported as "HTTP 502".
        return std::nullopt;
    }
}

}  // namespace

bool is_usable_token(std::string_view token) {
    // Needed because the loop below would let an empty text through.
    if (token.empty()) return false;
    for (char c : token) {
        // Holds whether char is signed or not: a byte from 0x80 up is either negative, and caught
        // by the first test, or above 0x7E, and caught by the second.
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::string keyring_wait_text(KeyringWait wait, std::string_view error) {
    switch (wait) {
        case KeyringWait::Asking:
            return "Asking the keyring for the install token";
        case KeyringWait::Locked:
            return "Keyring locked: replays wait until it is unlocked";
        case KeyringWait::NotThere:
            return "Keyring not there yet: replays wait until it answers";
        case KeyringWait::NoReply:
            return "Keyring not answering: replays wait until it answers";
        case KeyringWait::Failed:
            if (error.empty()) return "Keyring answered with an error: replays wait until it gives the token";
            return fmt::format("Keyring answered with an error: replays wait until it gives the token ({})", error);
    }
    // Reached only with a value outside the enum, as each case above returns.
    return {};
}

AuthState::AuthState(std::optional<std::filesystem::path> token_file, std::shared_ptr<platform::CredentialStore> store,
                     std::shared_ptr<runtime::Clock> clock, FirstLookup first)
    : token_file_(std::move(token_file)), store_(std::move(store)), clock_(std::move(clock)) {
    // Without a store the file is the only source, and keyring_wait_ stays empty, so nothing ever
    // waits for a keyring.
    if (!store_) {
        install_token_ = load_file_token();
        return;
    }
    // Must be set before asking, because ask_keyring returns at once when no wait is pending. No
    // lock is taken, as no other thread can know the object yet.
    keyring_wait_ = KeyringWait::Asking;
    if (first == FirstLookup::Now) (void)ask_keyring();
}

std::shared_ptr<AuthState> AuthState::open(const std::filesystem::path& app_data_dir,
                                           std::shared_ptr<platform::CredentialStore> store,
                                           std::shared_ptr<runtime::Clock> clock, FirstLookup first) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<AuthState>(
        new AuthState(app_data_dir / "token", std::move(store), std::move(clock), first));
}

std::shared_ptr<AuthState> AuthState::open_isolated(std::filesystem::path token_file,
                                                    std::shared_ptr<runtime::Clock> clock) {
    // The null store makes the constructor load the file and return before it looks at
    // FirstLookup.
    return std::shared_ptr<AuthState>(
        new AuthState(std::move(token_file), nullptr, std::move(clock), FirstLookup::Now));
}

std::optional<std::string> AuthState::load_file_token() const {
    if (token_file_) {
        if (auto content = read_token_file(*token_file_)) return usable(*content);
    }
    return std::nullopt;
}

std::filesystem::path AuthState::keyring_marker() const {
    // A token file "data/token" gives "data/token-kept-in-keyring". Without a token file the path
    // is empty, so callers check token_file_ first.
    return token_file_ ? token_file_->parent_path() / kKeyringMarkerFile : std::filesystem::path();
}

// Uses store_ without a null check: ask_keyring calls it only after the store has answered.
std::optional<std::string> AuthState::adopt_file_token() {
    auto token = load_file_token();
    if (!token) {
        // Neither place holds a token. A marker left behind would make a later start wait for an
        // absent keyring to give a token it does not keep.
        set_keyring_marker(false);
        return std::nullopt;
    }
    // The file keeps the token in the clear: once the keyring holds it, the file goes.
    if (store_->write(kCredentialService, kCredentialUser, *token)) {
        // The marker is written before the file is removed. In the other order, a stop in between
        // would leave neither, and a later start without the keyring would take this for an
        // installation with no token.
        set_keyring_marker(true);
        std::error_code ignored;
        std::filesystem::remove(*token_file_, ignored);
        logging::info(kLogTarget, "Moved the install token from {} into the keyring", token_file_->string());
    }
    // Returned even when the keyring refused the write; the file then stays and remains the
    // token's stored copy.
    return token;
}

void AuthState::set_keyring_marker(bool kept_in_keyring) {
    if (!token_file_) return;
    const std::filesystem::path marker = keyring_marker();
    if (!kept_in_keyring) {
        std::error_code ignored;
        std::filesystem::remove(marker, ignored);
        return;
    }
    std::error_code ignored;
    if (marker.has_parent_path()) std::filesystem::create_directories(marker.parent_path(), ignored);
    // Only the file's presence is tested later, so the sentence in it is for people who open it. A
    // failed write is logged and does not undo the keyring entry.
    if (auto err = util::write_file_atomically(marker, "The install token is kept in the desktop keyring.\n", 0600)) {
        logging::warn(kLogTarget, "Could not write {}: {}", marker.string(), *err);
    }
}

bool AuthState::keyring_marker_present() const {
    if (!token_file_) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a link under the marker's name does not count. A
    // missing file or an error gives a status that is not a regular file, hence false.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(keyring_marker(), ec));
}

// Runs in three steps: check under the lock that an answer is still wanted, ask the store without
// the lock, then publish the outcome under the lock. A slow keyring therefore does not hold up
// cached_token or keyring_wait.
bool AuthState::ask_keyring(std::stop_token stop) {
    if (!store_) return false;
    {
        std::lock_guard lock(token_mutex_);
        if (!keyring_wait_) return false;
    }
    using Answer = platform::SecretLookup::Answer;
    const platform::SecretLookup got = store_->lookup(kCredentialService, kCredentialUser, stop);
    // A question given up because the program ends says nothing about the keyring.
    if (stop.stop_requested()) return false;
    // Left empty by the switch when the matter is settled, with or without a token; a value means
    // the state goes on waiting.
    std::optional<KeyringWait> wait;
    std::optional<std::string> token;
    bool file_serves_despite_error = false;
    switch (got.answer) {
        case Answer::Found:
            token = usable(got.secret);
            if (!token) {
                token = adopt_file_token();  // a blank or damaged entry counts as none
            } else if (!keyring_marker_present()) {
                set_keyring_marker(true);  // kept there by a version that wrote no marker
            }
            break;
        case Answer::NoEntry:
            token = adopt_file_token();
            break;
        case Answer::Locked:
            wait = KeyringWait::Locked;
            break;
        case Answer::NotThere:
        case Answer::Failed:
            // Only the marker tells a keyring that keeps the token but cannot tell it now (not come
            // up yet, or answering with errors) from one that never kept it: without the marker the
            // token file serves, as on a desktop without a keyring (a registration's token lands
            // there too whenever the keyring does not take it).
            // A keyring that found the entry and failed to read it keeps the token whatever the
            // marker says (one kept by a version that wrote no marker).
            if (keyring_marker_present() || got.holds_entry) {
                wait = got.answer == Answer::Failed ? KeyringWait::Failed : KeyringWait::NotThere;
            } else {
                // An empty file result still settles the question, and ensure_install_token may
                // then register.
                token = load_file_token();
                file_serves_despite_error = got.answer == Answer::Failed;
            }
            break;
        case Answer::NoReply:
            // Silence makes the state wait with or without the marker, unlike the two answers
            // above.
            wait = KeyringWait::NoReply;
            break;
    }
    // Kept only while waiting on a failure. When the token file serves instead, the error is
    // logged below and not stored.
    const std::string error = wait == KeyringWait::Failed ? got.error : std::string();
    // Noted now because the token is moved into the cache before the log lines need to know
    // whether there was one.
    const bool token_known = token.has_value();
    bool changed = false;
    {
        std::lock_guard lock(token_mutex_);
        // A second Locked answer changes nothing and logs nothing, but a Failed answer with a
        // different error text counts as a change.
        changed = keyring_wait_ != wait || keyring_error_ != error;
        keyring_wait_ = wait;
        keyring_error_ = error;
        // While the wait lasts, the local token says nothing, so the cached one is left as it is.
        if (!wait) install_token_ = std::move(token);
    }
    // Logged on a change only; once settled the keyring is not asked again, so the lines that say
    // how it settled come once.
    if (changed) {
        // Sent for a move from one wait to another too; wait_for_keyring checks its condition
        // again and sleeps on if still waiting.
        keyring_settled_.notify_all();
        if (wait) {
            logging::warn(kLogTarget, "{}", keyring_wait_text(*wait, error));
        } else {
            if (file_serves_despite_error) {
                const std::string said = got.error.empty() ? std::string() : fmt::format(" ({})", got.error);
                logging::warn(kLogTarget,
                              "Keyring answered with an error{}: the install token is kept in the token file instead",
                              said);
            }
            if (token_known) {
                logging::info(kLogTarget, "Keyring answered; the install token is known");
            } else {
                logging::info(kLogTarget, "Keyring answered; no install token yet");
            }
        }
    }
    // exchange returns the previous value, so of several threads seeing a locked keyring just one
    // asks for the prompt.
    if (wait == KeyringWait::Locked && !unlock_requested_.exchange(true)) {
        store_->request_unlock(kCredentialService, kCredentialUser);
    }
    return changed;
}

std::optional<KeyringWait> AuthState::keyring_wait() const {
    std::lock_guard lock(token_mutex_);
    return keyring_wait_;
}

std::optional<std::string> AuthState::keyring_wait_message() const {
    // Wait and error are read under one lock so that they belong to the same answer. Calling
    // keyring_wait() from here would lock the same non-recursive mutex twice.
    std::lock_guard lock(token_mutex_);
    if (!keyring_wait_) return std::nullopt;
    return keyring_wait_text(*keyring_wait_, keyring_error_);
}

std::optional<Failure> AuthState::keyring_failure() const {
    if (auto text = keyring_wait_message()) return Failure{std::move(*text)};
    return std::nullopt;
}

bool AuthState::wait_for_keyring(std::stop_token stop) const {
    std::unique_lock lock(token_mutex_);
    // Returns the condition's value at the end, so a keyring that has settled gives true even if
    // stop was requested as well. Without a store it returns true at once.
    return keyring_settled_.wait(lock, stop, [this] { return !keyring_wait_; });
}

void AuthState::save_token(std::string_view token) {
    const auto trimmed = usable(token);
    if (!trimmed) return;
    {
        // Each mutex is held in its own block and released before the store and file work, so
        // readers do not wait for the keyring or the disk.
        std::lock_guard lock(token_mutex_);
        install_token_ = *trimmed;
    }
    {
        std::lock_guard lock(blocked_mutex_);
        blocked_message_.reset();
    }
    if (store_) {
        const bool kept = store_->write(kCredentialService, kCredentialUser, *trimmed);
        // The marker follows the result. If the keyring refuses the token, an old marker must go,
        // or the next start could wait for the keyring instead of reading the file written below.
        set_keyring_marker(kept);
        if (kept) return;
    }
    if (!token_file_) return;
    std::error_code ignored;
    if (token_file_->has_parent_path()) std::filesystem::create_directories(token_file_->parent_path(), ignored);
    if (auto err = util::write_file_atomically(*token_file_, *trimmed, 0600)) {
        logging::warn(kLogTarget, "Could not persist fallback token file {}: {}", token_file_->string(), *err);
    }
}

void AuthState::clear_token() {
    {
        std::lock_guard lock(token_mutex_);
        install_token_.reset();
    }
    // The marker goes only when the store reports the entry removed; otherwise it stays, as the
    // keyring may still hold a token.
    if (store_ && store_->remove(kCredentialService, kCredentialUser)) set_keyring_marker(false);
    if (token_file_) {
        std::error_code ignored;
        std::filesystem::remove(*token_file_, ignored);
    }
}

std::optional<std::string> AuthState::cached_token() const {
    std::lock_guard lock(token_mutex_);
    return install_token_;
}

std::optional<std::string> AuthState::blocked_message() const {
    std::lock_guard lock(blocked_mutex_);
    return blocked_message_;
}

void AuthState::mark_blocked(std::string message) {
    logging::warn(kLogTarget, "Install marked forbidden/blocked by server: {}", message);
    std::lock_guard lock(blocked_mutex_);
    blocked_message_ = std::move(message);
}

void AuthState::clear_blocked() {
    upgrade_required_.exchange(false);
    std::lock_guard lock(blocked_mutex_);
    blocked_message_.reset();
}

bool AuthState::allow_reregistration() {
    const std::uint64_t now = clock_->now_ms();
    // The rejected token is dropped even when the answer is false. Callers must heed that answer,
    // as ensure_install_token does not check the hourly limit.
    clear_token();
    const std::uint64_t last = last_reregistration_ms_.load();
    // A clock set back counts as no time passed. Plain unsigned subtraction would wrap to a huge
    // number and allow the registration.
    const std::uint64_t elapsed = now >= last ? now - last : 0;
    // Zero means none was allowed yet. After one allowed at 10,000,000 ms, a call at 12,000,000 is
    // refused and one at 13,600,000 passes. Refused calls do not store their time, so they do not
    // extend the hour.
    if (last == 0 || elapsed >= kReregistrationIntervalMs) {
        last_reregistration_ms_.store(now);
        return true;
    }
    logging::warn(kLogTarget, "401 re-registration suppressed (already re-registered within the last hour)");
    return false;
}

Result<std::string> ensure_install_token(const tarvix_api::HttpClient& client, AuthState& auth,
                                            std::string_view base_url, std::span<const std::string> owner_toons,
                                            std::stop_token stop) {
    // The blocked message is checked before the token, so a blocked installation fails even while
    // a token is cached.
    if (auto blocked = auth.blocked_message()) return Failure{*blocked};
    if (auto token = auth.cached_token()) return *token;
    // A keyring that cannot tell the token now is not "no token": registering would make this a
    // new installation, unpaired from the user's account.
    if (auto failure = auth.keyring_failure()) return *failure;

    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string address = base + "/api/uploader/register";

    // Held until the function returns, so the token is saved or the block recorded before the next
    // caller gets in.
    const auto registration = auth.registration_lock().lock(stop);
    if (!registration) {
        // Stopped while another registration ran: this caller sent nothing, as a send cut short.
        return Failure{fmt::format("Failed to register uploader install: {}",
                                   tarvix_api::TransportError{"error sending request", address}.describe())};
    }
    // The same checks again, since another caller may have registered, been blocked or cleared the
    // token while this one waited for the lock.
    if (auto blocked = auth.blocked_message()) return Failure{*blocked};
    if (auto token = auth.cached_token()) return *token;
    if (auto failure = auth.keyring_failure()) return *failure;

    std::vector<std::string> toons(owner_toons.begin(), owner_toons.end());
    // The provider is asked only here, so calls answered from the cache do not pay for it.
    if (const auto& provider = auth.owner_toon_provider()) {
        for (std::string& handle : provider()) {
            if (std::find(toons.begin(), toons.end(), handle) == toons.end()) toons.push_back(std::move(handle));
        }
    }
    // The caller's toons come first and so survive the cut: with 15 of them and 8 new ones from
    // the provider, the provider's last 3 are dropped.
    if (toons.size() > kMaxRegistrationToons) toons.resize(kMaxRegistrationToons);

    json::Object body{{"kind", "desktop"}, {"clientVersion", std::string(kClientVersion)},
                      {"platform", std::string(kPlatform)}};
    if (!toons.empty()) {
        json::Array list;
        for (const std::string& t : toons) list.emplace_back(t);
        body.push("ownerToons", json::Value(std::move(list)));
    }

    tarvix_api::HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.json_body = json::write(json::Value(std::move(body)));
    request.timeout = kRegistrationTimeout;
    request.carries_secret = true;  // the answer carries the token

    auto result = client.send(request, stop);
    if (const auto* failure = std::get_if<tarvix_api::TransportError>(&result)) {
        return Failure{fmt::format("Failed to register uploader install: {}", failure->describe())};
    }
    const auto& response = std::get<tarvix_api::HttpResponse>(result);
    const auto record = read_register_response(response.text());

    // A 403 or 426 blocks the installation, and later calls fail without a request. Other
    // statuses, such as 500, only fail this call, so the next one tries again.
    if (response.status < 200 || response.status > 299) {
        std::string message = record && record->error ? tarvix_api::service_text_excerpt(*record->error)
                                                      : fmt::format("HTTP {}", response.status);
        if (response.status == 426) {
            // Set before the message, so a thread that sees the installation blocked for this
            // reason already finds the upgrade flag set.
            auth.set_upgrade_required();
            auth.mark_blocked(message);
        } else if (response.status == 403) {
            auth.mark_blocked(message);
        }
        return Failure{fmt::format("Uploader registration failed: {}", message)};
    }

    // An unreadable body, a missing token and a blank one all end as an empty view and share one
    // failure. The view points into record, which lives until the return.
    const std::string_view token =
        record && record->token ? util::trim_white_space(*record->token) : std::string_view{};
    if (token.empty()) return Failure{"Registration succeeded but response contained no token"};
    // The token goes into a header: one with control or invisible characters is refused rather
    // than sent, and the caller gets it trimmed, as it is stored.
    if (!is_usable_token(token)) return Failure{"Registration response contained an invalid token"};
    logging::info(kLogTarget, "Registered uploader install token");
    // Saved while the registration lock is still held, so callers queued behind it find this token
    // instead of registering again.
    auth.save_token(token);
    return std::string(token);
}

}  // namespace tarvix_uploader_lib::auth
