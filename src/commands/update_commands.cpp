// The updater's commands: thin calls of the update manager with the program's update host, both
// held by the shell.

#include "commands/bodies.hpp"
#include "desktop/update_manager.hpp"
#include "model/update.hpp"

namespace tarvix_uploader_lib::commands {

namespace {

// Both pointers are set whenever updates() succeeds, and shared ownership keeps the manager and
// its host alive until the command has answered.
struct Updates {
    std::shared_ptr<desktop::UpdateManager> manager;
    std::shared_ptr<desktop::UpdateHost> host;
};

// Either part missing from the shell gives kNotReady, so the commands below dereference both
// pointers without a check of their own.
Result<Updates> updates(const CommandContext& ctx) {
    Updates u{ctx.shell->try_state<desktop::UpdateManager>(), ctx.shell->try_state<desktop::UpdateHost>()};
    if (!u.manager || !u.host) return Failure{std::string(kNotReady)};
    return u;
}

}  // namespace

Answer postpone_update(CommandContext& ctx, std::optional<std::uint32_t> hours) {
    auto u = updates(ctx);
    if (!u.ok()) return Failure{u.error()};
    // An absent hours value is passed on as it is; this layer puts no default in its place.
    return json::Value(u.value().manager->postpone(*u.value().host, hours));
}

Answer get_update_status(CommandContext& ctx) {
    auto u = updates(ctx);
    if (!u.ok()) return Failure{u.error()};
    return model::to_json(u.value().manager->get_update_status(*u.value().host));
}

Answer install_update_now(CommandContext& ctx) {
    auto u = updates(ctx);
    if (!u.ok()) return Failure{u.error()};
    // Success carries no data, so the answer is then a default-constructed JSON value.
    auto installed = u.value().manager->install_pending(*u.value().host);
    if (!installed.ok()) return Failure{installed.error()};
    return json::Value();
}

Answer check_for_updates(CommandContext& ctx) {
    auto u = updates(ctx);
    if (!u.ok()) return Failure{u.error()};
    // The command's stop token goes along, unlike in the other three calls of the manager.
    auto checked = u.value().manager->check_for_updates(*u.value().host, ctx.stop);
    if (!checked.ok()) return Failure{checked.error()};
    return model::to_json(checked.value());
}

}  // namespace tarvix_uploader_lib::commands
