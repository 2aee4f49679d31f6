#pragma once
// The refresh-token store: one entry in the Linux kernel key store, addressed by a service
// and an account name. The key lives in the session keyring and is linked into the user's
// persistent keyring, so it outlives the launcher and is found again from a new session.
//
// Every operation writes one "[KEYRING] ..." line to standard error; none ever writes the
// token, only its length.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::account {

struct TokenStoreName {
    std::string service = "vxr-launcher";
    std::string account = "refresh_token";
};

// The stored token, or nothing (no entry, or the store cannot be reached).
std::optional<std::string> load_refresh_token(const TokenStoreName& name = {});

// Replaces the stored token. The error text is also logged; callers need not act on it.
Result<Unit> save_refresh_token(std::string_view token, const TokenStoreName& name = {});

// Removes the entry from the session keyring and from the persistent keyring.
void clear_refresh_token(const TokenStoreName& name = {});

// The description of a missing entry, as it appears after the log prefixes.
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

} // namespace vxr::account
