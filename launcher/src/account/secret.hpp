#pragma once
// The shared secret that the game client presents to the ticket-refresh server.

#include <string>

namespace vxr::account {

// 24 random bytes as 48 lowercase hexadecimal digits; different on every call.
std::string generate_refresh_secret();

} // namespace vxr::account
