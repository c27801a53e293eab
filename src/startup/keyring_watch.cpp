/*
 * Repeats the keyring question in one task; the runtime is captured by reference and must outlive
 * it.
 */
#include "startup/keyring_watch.hpp"

#include "auth.hpp"

namespace tarvix_uploader_lib::startup {

runtime::TaskHandle spawn_keyring_watch(runtime::Runtime& rt, std::shared_ptr<auth::AuthState> auth,
                                        std::function<void()> on_change) {
    return rt.spawn("keyring-watch", [&rt, auth = std::move(auth), on_change = std::move(on_change)](
                                         runtime::CancellationToken stop) {
        for (;;) {
            // The wait is checked after the callback, so the answer that ends the loop is still
            // reported.
            if (auth->ask_keyring(stop) && on_change) on_change();
            if (!auth->keyring_wait()) return;
            if (!rt.clock().sleep_for(kKeyringAskAgain, stop)) return;
        }
    });
}

}  // namespace tarvix_uploader_lib::startup
