#pragma once
/// The install token: the bearer token the service hands this installation when it registers.
/// `AuthState` keeps it for the process and across restarts (the desktop's credential store, or a
/// private token file), remembers what the service said about the installation (blocked, or a
/// newer client required) and limits re-registrations after a rejected token to one an hour.
/// `ensure_install_token` gets the token, registering when none is held, one registration at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "program_version.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "tarvix_api/http.hpp"
#include "tarvix_api/result.hpp"

namespace tarvix_uploader_lib::auth {

/// Where the token is kept in the credential store.
inline constexpr std::string_view kCredentialService = "com.tarvix.uploader";
inline constexpr std::string_view kCredentialUser = "install-token";

/// Why the credential store cannot tell the token now. Never "no token": while one of these
/// holds, nothing registers and nothing uploads, and the store is asked again.
enum class KeyringWait {
    Asking,    ///< the first answer has not come in yet
    Locked,    ///< the keyring is locked (its unlock prompt may be open, or was dismissed)
    NotThere,  ///< no keyring answers, where this installation keeps its token
    NoReply,   ///< a keyring was asked and did not answer in time
    Failed,    ///< the keyring answered with an error, where this installation keeps its token
};

/// What the window and the tray say of a wait (Asking lasts a moment only: a first answer that
/// does not come in time becomes NoReply), and the failure of a request that needs the token.
/// `error` is what the keyring said with a Failed answer, told when known.
[[nodiscard]] std::string keyring_wait_text(KeyringWait wait, std::string_view error = {});

/// The file beside the token file that says the token is kept in the keyring. It holds no secret;
/// it tells "keyring not there yet" apart from "desktop without a keyring".
inline constexpr std::string_view kKeyringMarkerFile = "token-kept-in-keyring";

/// The toon handles of this installation's players, asked for when a registration needs them.
using OwnerToonProvider = std::function<std::vector<std::string>()>;

/// True when the text can travel in an Authorization header: one or more visible ASCII
/// characters (0x21 to 0x7E) and nothing else.
[[nodiscard]] bool is_usable_token(std::string_view token);

/// The install token and the service's verdict on this installation; one shared instance, used
/// by the service client and the application state from any thread.
class AuthState {
public:
    /// When the production state first asks its credential store.
    enum class FirstLookup {
        Now,    ///< while opening (a store that answers at once)
        Later,  ///< by the first ask_keyring(): the state starts in KeyringWait::Asking
    };

    /// The production state: the credential store first, the file "token" in the application data
    /// folder as fallback. Loads a stored token (see ask_keyring).
    [[nodiscard]] static std::shared_ptr<AuthState> open(
        const std::filesystem::path& app_data_dir,
        std::shared_ptr<platform::CredentialStore> store = platform::CredentialStore::create(),
        std::shared_ptr<runtime::Clock> clock = runtime::Clock::system(), FirstLookup first = FirstLookup::Now);

    /// The state of a custom service origin: only the given token file, never the credential
    /// store, so tokens of different services never mix. Loads a stored token.
    [[nodiscard]] static std::shared_ptr<AuthState> open_isolated(
        std::filesystem::path token_file, std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());

    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;
    AuthState(AuthState&&) = delete;
    AuthState& operator=(AuthState&&) = delete;
    ~AuthState() = default;

    /// Installed by the start-up code before the state is shared; never changed afterwards.
    void set_owner_toon_provider(OwnerToonProvider provider) { owner_toon_provider_ = std::move(provider); }
    [[nodiscard]] const OwnerToonProvider& owner_toon_provider() const { return owner_toon_provider_; }

    /// The token in the token file, trimmed; nothing when none is there or the text could not go
    /// into a header.
    [[nodiscard]] std::optional<std::string> load_file_token() const;

    /// Asks the credential store for the token while it has not told it yet (nothing to do
    /// otherwise). A token found becomes the cached one. "Nothing kept" takes the token file's
    /// token, moved into the store when the store takes it. A locked keyring, one that does not
    /// answer, or one not there or answering with an error although the marker says the token is
    /// kept in it leave the state waiting (keyring_wait); the first locked answer asks the desktop
    /// to show its unlock prompt, without waiting for it. Without the marker the keyring never kept
    /// the token: a keyring not there is a desktop without one, one answering with an error is
    /// logged, and the token file serves either way. Returns true when the wait changed.
    bool ask_keyring(std::stop_token stop = {});
    /// Why the store cannot tell the token now; nothing once it has (or when none is used).
    [[nodiscard]] std::optional<KeyringWait> keyring_wait() const;
    /// The wait's text (keyring_wait_text, with the keyring's error); nothing once it has answered.
    [[nodiscard]] std::optional<std::string> keyring_wait_message() const;
    /// The failure of a call that needs the token while the keyring cannot tell it (its wait's
    /// text); none when the token is known.
    [[nodiscard]] std::optional<Failure> keyring_failure() const;
    /// Waits until the store has told the token (or that there is none); false when `stop` came
    /// first.
    [[nodiscard]] bool wait_for_keyring(std::stop_token stop) const;

    /// Adopts a new token: cached, stored, and the blocked message cleared. A blank or unusable
    /// token changes nothing.
    void save_token(std::string_view token);
    /// Forgets the token everywhere.
    void clear_token();
    [[nodiscard]] std::optional<std::string> cached_token() const;

    [[nodiscard]] std::optional<std::string> blocked_message() const;
    /// Records that the service refused this installation.
    void mark_blocked(std::string message);
    /// Lifts the blocked and upgrade-required state (the user asked to retry failed uploads).
    void clear_blocked();

    /// Called on a 401 answer: forgets the token, and says whether a fresh registration may be
    /// tried now (at most one an hour).
    [[nodiscard]] bool allow_reregistration();

    /// True once the service has demanded a newer client; set by the request code right before
    /// it marks the installation blocked.
    [[nodiscard]] bool upgrade_required() const { return upgrade_required_.load(); }
    void set_upgrade_required() { upgrade_required_.store(true); }

    [[nodiscard]] const std::optional<std::filesystem::path>& token_file() const { return token_file_; }
    [[nodiscard]] bool uses_credential_store() const { return store_ != nullptr; }
    [[nodiscard]] runtime::Clock& clock() const { return *clock_; }

    /// Held by `ensure_install_token` while it registers, so one registration is in flight; a
    /// caller waiting for it can be cut short.
    runtime::Mutex& registration_lock() { return registration_lock_; }

private:
    AuthState(std::optional<std::filesystem::path> token_file, std::shared_ptr<platform::CredentialStore> store,
              std::shared_ptr<runtime::Clock> clock, FirstLookup first);

    [[nodiscard]] std::filesystem::path keyring_marker() const;
    /// The keyring answered that it keeps no token: the file's token, moved into the keyring.
    [[nodiscard]] std::optional<std::string> adopt_file_token();
    /// Writes (true) or removes (false) the marker that the token is kept in the keyring.
    void set_keyring_marker(bool kept_in_keyring);
    [[nodiscard]] bool keyring_marker_present() const;

    std::optional<std::filesystem::path> token_file_;
    std::shared_ptr<platform::CredentialStore> store_;  // null: the store is not used
    std::shared_ptr<runtime::Clock> clock_;
    mutable std::mutex token_mutex_;
    std::optional<std::string> install_token_;
    runtime::Mutex registration_lock_;
    std::atomic<std::uint64_t> last_reregistration_ms_{0};
    mutable std::mutex blocked_mutex_;
    std::optional<std::string> blocked_message_;
    OwnerToonProvider owner_toon_provider_;
    std::atomic<bool> upgrade_required_{false};
    /// Guarded by token_mutex_; waiters on keyring_settled_ are told of every change.
    std::optional<KeyringWait> keyring_wait_;
    /// What the keyring said with a Failed answer; guarded by token_mutex_.
    std::string keyring_error_;
    mutable std::condition_variable_any keyring_settled_;
    /// Set by the first locked answer: the prompt is asked for once, not at every later ask.
    std::atomic<bool> unlock_requested_{false};
};

/// The program's version as the service is told it at registration.
inline constexpr std::string_view kClientVersion = kProgramVersion;
/// The platform as the service is told it at registration.
inline constexpr std::string_view kPlatform = "linux-x86_64";
/// The most owner toons a registration sends.
inline constexpr std::size_t kMaxRegistrationToons = 20;

/// The install token: the cached one, or a new one from a registration with the service at
/// `base_url` (one registration at a time; callers that waited find the first one's token).
/// Fails with the blocked message, or with the registration's failure text. A requested `stop`
/// ends the wait for another registration and the request in flight, as a failure to send.
[[nodiscard]] tarvix_api::Result<std::string> ensure_install_token(const tarvix_api::HttpClient& client,
                                                                      AuthState& auth, std::string_view base_url,
                                                                      std::span<const std::string> owner_toons,
                                                                      std::stop_token stop = {});

}  // namespace tarvix_uploader_lib::auth
