#pragma once
// Helpers of the key-store tests: per-test store names, a look at the kernel keyrings
// without going through the store, and a run of this same program in a new session keyring.

#include <keyutils.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "account/token_store.hpp"

extern char** environ;

namespace vxr::account::test {

// A store name no other test (and never the player's entry) uses.
inline TokenStoreName unique_store_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return TokenStoreName{"vxr-launcher-test-" + std::to_string(::getpid()) + "-" + tag + "-" +
                              std::to_string(counter++),
                          "refresh_token"};
}

inline std::string description_of(const TokenStoreName& name) {
    return name.service + ":" + name.account;
}

// The key id in the given keyring (searched with its nested keyrings), or -1.
inline long find_in(key_serial_t keyring, const TokenStoreName& name) {
    return keyctl_search(keyring, "user", description_of(name).c_str(), 0);
}

inline long persistent_keyring() {
    return keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_PROCESS_KEYRING);
}

// The stored token as the kernel holds it, read without the store's own code (and so
// without its log lines); nothing when absent.
inline std::optional<std::string> peek(const TokenStoreName& name) {
    long id = find_in(KEY_SPEC_SESSION_KEYRING, name);
    if (id < 0)
        id = find_in(static_cast<key_serial_t>(persistent_keyring()), name);
    if (id < 0)
        return std::nullopt;
    void* buffer = nullptr;
    int n = keyctl_read_alloc(static_cast<key_serial_t>(id), &buffer);
    if (n < 0)
        return std::nullopt;
    std::string out(static_cast<char*>(buffer), static_cast<std::size_t>(n));
    std::free(buffer);
    return out;
}

// Removes the entry quietly (the store's clear would log).
inline void wipe(const TokenStoreName& name) {
    for (int i = 0; i < 8; ++i) {
        long id = find_in(KEY_SPEC_SESSION_KEYRING, name);
        if (id < 0)
            id = find_in(static_cast<key_serial_t>(persistent_keyring()), name);
        if (id < 0)
            return;
        keyctl_invalidate(static_cast<key_serial_t>(id));
    }
}

// Runs this test program again as `keyctl session - <self> --gtest_filter=<filter>` with
// extra environment entries, and returns its exit status (-1 if it did not exit normally).
inline int run_in_new_session(const std::string& filter, const std::vector<std::string>& env) {
    char self[4096] = {0};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    std::vector<std::string> args = {"keyctl", "session", "-", std::string(self, n),
                                     "--gtest_filter=" + filter};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = env;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "keyctl", nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace vxr::account::test
