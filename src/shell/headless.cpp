#include <memory>
#include <string_view>

#include "logging.hpp"
#include "shell/frontend.hpp"
#include "shell/main_loop.hpp"

namespace tarvix_uploader_lib::shell {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::shell";

/// No window, no page: the program's work (watcher, uploads, scans, loops) runs as usual, events
/// only reach the log and the in-process listeners.
class HeadlessFrontend final : public Frontend {
public:
    [[nodiscard]] std::string_view name() const override { return "headless"; }
    [[nodiscard]] MainLoop& main_loop() override { return *loop_; }
    void attach(Shell& /*shell*/) override { logging::info(kTarget, "Running without a window (headless shell)"); }
    void detach() override {}
    [[nodiscard]] platform::Window* main_window() override { return nullptr; }
    void emit(std::string_view event, const json::Value& payload) override {
        if (logging::enabled(logging::Level::Debug)) {
            logging::debug(kTarget, "event {} {}", event, json::write(payload));
        }
    }

private:
    std::unique_ptr<MainLoop> loop_ = make_queue_main_loop();
};

}  // namespace

std::unique_ptr<Frontend> make_headless_frontend() { return std::make_unique<HeadlessFrontend>(); }

}  // namespace tarvix_uploader_lib::shell
