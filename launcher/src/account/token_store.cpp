#include "account/token_store.hpp"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vxr::account {

namespace {

using platform::log_line;

constexpr const char* kKeyType = "user";
// The kernel refuses descriptions of 4096 bytes and more.
constexpr std::size_t kMaxDescription = 4095;
// Clearing gives up after this many keys of one description (there are normally one or two).
constexpr int kMaxClearRounds = 8;
// Possessor and owning user only: other users, even in the same group, get nothing.
constexpr key_perm_t kKeyPerm = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE |
                                KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;

std::string errno_text(int err) {
    if (err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED)
        return std::string(kNoEntryText);
    return fmt::format("Platform secure storage failure: {}", std::strerror(err));
}

// An opened entry: the key description, checked against what the kernel accepts, and the
// key store known to answer.
struct Entry {
    std::string description;
};

Result<Entry> open_entry(const TokenStoreName& name) {
    if (name.service.empty() || name.account.empty())
        return fail("Invalid name: service and account must not be empty");
    std::string description = name.service + ":" + name.account;
    if (description.size() > kMaxDescription)
        return fail(fmt::format("Invalid name: longer than {} bytes", kMaxDescription));
    if (description.find('\0') != std::string::npos)
        return fail("Invalid name: contains a NUL byte");
    // Probe the key service: in containers it is often filtered out entirely.
    if (keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0) < 0)
        return fail(errno_text(errno));
    return Entry{std::move(description)};
}

// The user's persistent keyring, linked into this process's keyring so that it (and what it
// holds) counts as possessed by us without touching the session keyring.
long persistent_keyring() {
    return keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_PROCESS_KEYRING);
}

// Finds the key: in the session keyring first, then in the persistent keyring, then in the
// user keyring (where kernels without persistent keyrings keep it). Returns the key id, or
// -1 with errno set by the session search (which says why nothing was found).
key_serial_t find_key(const Entry& entry) {
    const char* description = entry.description.c_str();
    long id = keyctl_search(KEY_SPEC_SESSION_KEYRING, kKeyType, description, 0);
    if (id >= 0)
        return static_cast<key_serial_t>(id);
    int session_err = errno;
    if (long persistent = persistent_keyring(); persistent >= 0) {
        id = keyctl_search(static_cast<key_serial_t>(persistent), kKeyType, description, 0);
        if (id >= 0)
            return static_cast<key_serial_t>(id);
    }
    id = keyctl_search(KEY_SPEC_USER_KEYRING, kKeyType, description, 0);
    if (id >= 0)
        return static_cast<key_serial_t>(id);
    errno = session_err;
    return -1;
}

Result<std::string> read_key(key_serial_t id) {
    void* buffer = nullptr;
    int n = keyctl_read_alloc(id, &buffer);
    if (n < 0)
        return fail(errno_text(errno));
    std::string token(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    // The buffer held the token: wipe it before handing it back to the allocator.
    explicit_bzero(buffer, static_cast<std::size_t>(n));
    std::free(buffer);
    return token;
}

Result<Unit> write_key(const Entry& entry, std::string_view token) {
    key_serial_t id = add_key(kKeyType, entry.description.c_str(), token.data(), token.size(),
                              KEY_SPEC_SESSION_KEYRING);
    if (id < 0)
        return fail(errno_text(errno));
    if (keyctl_setperm(id, kKeyPerm) < 0)
        return fail(errno_text(errno));
    long persistent = persistent_keyring();
    if (persistent >= 0) {
        // Linking displaces an older key of the same description there.
        if (keyctl_link(id, static_cast<key_serial_t>(persistent)) < 0)
            return fail(errno_text(errno));
    } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
        // Kernel without persistent keyrings: the user keyring outlives the session too.
        if (keyctl_link(id, KEY_SPEC_USER_KEYRING) < 0)
            return fail(errno_text(errno));
    } else {
        return fail(errno_text(errno));
    }
    return Unit{};
}

} // namespace

std::optional<std::string> load_refresh_token(const TokenStoreName& name) {
    auto entry = open_entry(name);
    if (!entry) {
        log_line("[KEYRING] Entry::new failed: " + entry.error());
        return std::nullopt;
    }
    key_serial_t id = find_key(*entry);
    if (id < 0) {
        log_line("[KEYRING] load returned no entry: " + errno_text(errno));
        return std::nullopt;
    }
    auto token = read_key(id);
    if (!token) {
        log_line("[KEYRING] load returned no entry: " + token.error());
        return std::nullopt;
    }
    log_line(fmt::format("[KEYRING] load OK (token len={})", token->size()));
    return std::move(*token);
}

Result<Unit> save_refresh_token(std::string_view token, const TokenStoreName& name) {
    std::string error;
    if (auto entry = open_entry(name); !entry) {
        error = "Entry::new: " + entry.error();
    } else if (auto written = write_key(*entry, token); !written) {
        error = "set_password: " + written.error();
    } else {
        log_line(fmt::format("[KEYRING] save OK (token len={})", token.size()));
        return Unit{};
    }
    log_line("[KEYRING] save FAILED: " + error);
    return fail(std::move(error));
}

void clear_refresh_token(const TokenStoreName& name) {
    auto entry = open_entry(name);
    if (!entry) {
        log_line("[KEYRING] clear Entry::new failed: " + entry.error());
        return;
    }
    // The session and the persistent keyring may hold different keys of this description
    // (saved from different sessions): invalidate until neither finds one. Invalidation
    // removes a key from every keyring at once.
    bool removed = false;
    int last_err = ENOKEY;
    for (int round = 0; round < kMaxClearRounds; ++round) {
        key_serial_t id = find_key(*entry);
        if (id < 0) {
            if (errno != ENOKEY)
                last_err = errno;
            break;
        }
        if (keyctl_invalidate(id) < 0) {
            last_err = errno;
            // Without the right to invalidate, at least drop our links to it.
            keyctl_unlink(id, KEY_SPEC_SESSION_KEYRING);
            if (long persistent = persistent_keyring(); persistent >= 0)
                keyctl_unlink(id, static_cast<key_serial_t>(persistent));
            keyctl_unlink(id, KEY_SPEC_USER_KEYRING);
            if (find_key(*entry) == id) {
                log_line("[KEYRING] clear failed: " + errno_text(last_err));
                return;
            }
        }
        removed = true;
    }
    if (removed)
        log_line("[KEYRING] cleared");
    else
        log_line("[KEYRING] clear failed: " + errno_text(last_err));
}

} // namespace vxr::account
