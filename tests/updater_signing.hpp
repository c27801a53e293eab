#pragma once
// Signing for the updater tests: keys and signatures made by the system's minisign tool (a real
// peer of the format) and by libsodium directly, in both algorithm forms, plus a small program
// runner that never uses a shell.

#include "desktop/base64.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace updater_test {

/// Runs a program with arguments (no shell); its exit status, or -1 when it did not start.
inline int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string b64(std::string_view s) { return tarvix_uploader_lib::desktop::base64_encode(s); }

/// A key pair made by `minisign -G -W` in a private folder; signs files with `minisign -S`.
class MinisignToolKey {
public:
    MinisignToolKey() : dir_("tarvix-minisign") {
        ok_ = run_program({MINISIGN_EXECUTABLE, "-G", "-W", "-p", pub().string(), "-s", key().string()}) == 0;
    }
    [[nodiscard]] bool ok() const { return ok_; }
    /// The public-key file's text.
    [[nodiscard]] std::string public_file() const { return test_support::read_file(pub()); }
    /// The signature file's text for `data` ("ED" form, or "Ed" with `legacy`).
    [[nodiscard]] std::string sign(std::string_view data, const std::string& trusted_comment = "",
                                   bool legacy = false) const {
        const auto file = dir_.path() / "release.bin";
        const auto sig = dir_.path() / "release.bin.minisig";
        test_support::write_file(file, data);
        std::filesystem::remove(sig);
        std::vector<std::string> args = {MINISIGN_EXECUTABLE, "-S", "-s", key().string(), "-m", file.string(),
                                         "-x", sig.string()};
        if (!trusted_comment.empty()) {
            args.push_back("-t");
            args.push_back(trusted_comment);
        }
        if (legacy) args.push_back("-l");
        if (run_program(args) != 0) return {};
        return test_support::read_file(sig);
    }
    /// True when `minisign -V` accepts `signature_file` for `data` with this key.
    [[nodiscard]] static bool tool_verifies(const std::string& public_file, std::string_view data,
                                            const std::string& signature_file) {
        test_support::TempDir dir("tarvix-minisign-verify");
        test_support::write_file(dir.path() / "k.pub", public_file);
        test_support::write_file(dir.path() / "data", data);
        test_support::write_file(dir.path() / "data.minisig", signature_file);
        return run_program({MINISIGN_EXECUTABLE, "-V", "-p", (dir.path() / "k.pub").string(), "-m",
                            (dir.path() / "data").string(), "-x", (dir.path() / "data.minisig").string()}) == 0;
    }

private:
    [[nodiscard]] std::filesystem::path pub() const { return dir_.path() / "k.pub"; }
    [[nodiscard]] std::filesystem::path key() const { return dir_.path() / "k.key"; }
    test_support::TempDir dir_;
    bool ok_ = false;
};

/// An Ed25519 key of the test's own, writing minisign files with libsodium.
class SodiumKey {
public:
    explicit SodiumKey(std::array<unsigned char, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8}) : key_id_(key_id) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk_.data(), sk_.data());
    }
    [[nodiscard]] std::string public_file() const {
        std::string bin = "Ed";
        bin.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        bin.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
        return "untrusted comment: minisign public key\n" + b64(bin) + "\n";
    }
    /// A signature file: "ED" (digest signed) unless `prehashed` is false ("Ed").
    [[nodiscard]] std::string sign(std::string_view data, bool prehashed = true,
                                   const std::string& trusted_comment = "timestamp:1700000000") const {
        std::array<unsigned char, 64> digest{};
        const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
        unsigned long long length = data.size();
        if (prehashed) {
            crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
            message = digest.data();
            length = digest.size();
        }
        std::array<unsigned char, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, message, length, sk_.data());
        std::string global_message(reinterpret_cast<const char*>(sig.data()), sig.size());
        global_message += trusted_comment;
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), sk_.data());
        std::string bin = prehashed ? "ED" : "Ed";
        bin.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        bin.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        return "untrusted comment: signature from the test\n" + b64(bin) + "\ntrusted comment: " + trusted_comment +
               "\n" + b64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
    }

private:
    std::array<unsigned char, 8> key_id_;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace updater_test
