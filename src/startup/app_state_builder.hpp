#pragma once
/// The assembly, once at start-up, of every long-lived object the commands, the watcher, the
/// pipeline and the background loops share: the ledger (a file per service origin, or memory in
/// dry-run mode), the one-time import of the legacy history, the install-token storage, the
/// service client with the in-process mock in dry-run mode, the pipeline context and the upload
/// worker, all held by the returned `AppState`. Never fails: every failure is logged and replaced
/// by a working fallback, except an in-memory ledger that cannot be opened, which ends the program.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "runtime/runtime.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tarvix_uploader_lib::startup {

/// Where and how the state is built; read from the environment by the start-up, given by tests.
struct AssemblyOptions {
    bool dry_run = false;
    /// The custom service origin's key; none for the production service.
    std::optional<std::string> origin_key;
    /// The application data folder (with the temporary-folder fallback).
    std::filesystem::path data_dir;
    /// The application data folder without the fallback: where "history.json" is looked for; none
    /// when it cannot be resolved.
    std::optional<std::filesystem::path> history_dir;
    /// Runs the worker, the uploads and the scans; its clock times everything. Must outlive the
    /// state's tasks (the start-up shuts it down before the state is released).
    runtime::Runtime* runtime = nullptr;
    /// The production origin's credential store; null: the desktop's (`CredentialStore::create`).
    std::shared_ptr<platform::CredentialStore> credential_store;
};

/// The ledger file name for an origin: "ledger.sqlite3", or "ledger.{key}.sqlite3".
[[nodiscard]] std::string ledger_file_name(const std::optional<std::string>& origin_key);

/// Builds the shared state. `app` is held weakly by what the state keeps (the event sink) and
/// strongly by the owner-toon provider, which lives in the auth state the handle outlives.
[[nodiscard]] std::shared_ptr<state::AppState> build_app_state(const std::shared_ptr<state::AppHandle>& app,
                                                               const AssemblyOptions& options);

/// The owner's toon handles the service client asks for: with no selection, every local toon
/// folder when there are 10 or fewer (else none); with a selection, the local toons it names
/// (compared in lower case), in folder order.
[[nodiscard]] std::vector<std::string> selected_owner_toons(state::AppHandle& app);

}  // namespace tarvix_uploader_lib::startup
