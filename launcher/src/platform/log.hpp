#pragma once
// Diagnostics: one line on standard error per call, written with a single write so lines
// from several threads never interleave. Never pass a token, password or secret.

#include <string_view>

namespace vxr::platform {

void log_line(std::string_view line);

} // namespace vxr::platform
