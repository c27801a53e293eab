#pragma once
// A plain-HTTP server on 127.0.0.1 that answers every request with the same raw bytes, for answers
// no well-behaved server library gives: a body that stops short of its Content-Length (the
// connection closed after the bytes), or one that stalls (the connection held open and silent).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace raw_answer {

class RawAnswerServer {
public:
    /// What the server does after sending the bytes.
    enum class After {
        Close,
        /// Keeps the connection open and sends nothing more, until the server goes away.
        HoldOpen,
    };

    explicit RawAnswerServer(std::string raw, After after = After::Close)
        : raw_(std::move(raw)), after_(after), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                ++requests_;
                (void)::send(c, raw_.data(), raw_.size(), MSG_NOSIGNAL);
                if (after_ == After::HoldOpen) {
                    std::unique_lock lock(mutex_);
                    stopped_.wait(lock, [this] { return stopping_; });
                }
                ::close(c);
            }
        });
    }
    ~RawAnswerServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(fd_);
    }
    RawAnswerServer(const RawAnswerServer&) = delete;
    RawAnswerServer& operator=(const RawAnswerServer&) = delete;

    [[nodiscard]] std::string url(const std::string& path = "/latest.json") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    [[nodiscard]] int requests() const { return requests_.load(); }

private:
    std::string raw_;
    After after_;
    int fd_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace raw_answer
