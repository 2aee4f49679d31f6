#pragma once
// The common end of every successful sign-in: keep the refresh token, find the name to
// show, and tell the UI.

#include "account/endpoints.hpp"
#include "account/records.hpp"
#include "account/token_store.hpp"
#include "app/channel.hpp"

namespace vxr::account {

void report_signed_in(const app::Sender& events, const Endpoints& endpoints, TokenResponse tokens,
                      const TokenStoreName& store);

} // namespace vxr::account
