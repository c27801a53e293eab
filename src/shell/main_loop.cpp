/*
 * Runs closures one at a time on the thread that called run, taking them from a queue that other
 * threads fill. The queue, the exit code and the ended flag share one mutex; post and request_exit
 * change them under it and then wake the loop. The loop gives the mutex up while a closure runs,
 * so a closure may itself post or request an exit.
 */
#include "shell/main_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "logging.hpp"

namespace tarvix_uploader_lib::shell {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::shell";

class QueueMainLoop final : public MainLoop {
public:
    int run() override {
        main_thread_.store(std::this_thread::get_id());
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return exit_code_.has_value() || !queue_.empty(); });
            // Checked before the queue, so an exit wins over waiting work: with three closures
            // queued and the first calling request_exit(2), the other two never run and run
            // returns 2.
            if (exit_code_) break;
            std::function<void()> closure = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_one(closure);
            closure = nullptr;  // what it captured goes away on the main thread, outside the lock
            lock.lock();
        }
        ended_ = true;
        // Unrun closures are destroyed on return, after the unlock, so a captured object whose
        // destructor posts does not deadlock.
        std::deque<std::function<void()>> dropped;
        dropped.swap(queue_);
        const int code = *exit_code_;
        lock.unlock();
        // A default id equals no running thread, so on_main_thread answers false from here on.
        main_thread_.store(std::thread::id{});
        return code;
    }

    void post(std::function<void()> closure) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            queue_.push_back(std::move(closure));
        }
        cv_.notify_one();
    }

    void request_exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            if (!exit_code_) exit_code_ = code;
        }
        cv_.notify_one();
    }

    [[nodiscard]] bool on_main_thread() const override {
        return main_thread_.load() == std::this_thread::get_id();
    }

private:
    static void run_one(const std::function<void()>& closure) {
        try {
            closure();
        } catch (const std::exception& e) {
            logging::error(kTarget, "A main-thread task failed: {}", e.what());
        } catch (...) {
            logging::error(kTarget, "A main-thread task failed");
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> exit_code_;
    bool ended_ = false;
    std::atomic<std::thread::id> main_thread_{};
};

}  // namespace

std::unique_ptr<MainLoop> make_queue_main_loop() { return std::make_unique<QueueMainLoop>(); }

}  // namespace tarvix_uploader_lib::shell
