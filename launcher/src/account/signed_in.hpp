#pragma once
// The common end of every successful sign-in: keep the refresh token, find the name to
// show, and tell the UI.

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "account/records.hpp"
#include "account/token_store.hpp"

namespace vxr::account {

void report_signed_in(const Sender& events, const Endpoints& endpoints, TokenResponse tokens,
                      const TokenStoreName& store);

} // namespace vxr::account
