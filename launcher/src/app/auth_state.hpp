/*
 * Sign-in state as a variant: exactly one alternative holds, initially SignedOut, the first
 * listed.
 */
#pragma once

#include <string>
#include <variant>

namespace vxr::app {

struct SignedOut {};
struct SigningIn {};
struct SignedIn {
    std::string display_name;
};
struct AuthError {
    std::string message;
};

using AuthState = std::variant<SignedOut, SigningIn, SignedIn, AuthError>;

} // namespace vxr::app
