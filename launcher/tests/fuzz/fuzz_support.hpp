#pragma once
// Shared by the fuzz targets: the input as text, and how a broken property is reported.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sanitizer/common_interface_defs.h>

namespace vxr::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Aborts so that libFuzzer keeps the input as a crash. The text goes to the sanitizer's
// report stream, which stays open while the targets' own standard error is discarded.
inline void require(bool holds, const char* property) {
    if (holds)
        return;
    const std::string line = std::string("fuzz property violated: ") + property;
    __sanitizer_report_error_summary(line.c_str());
    std::abort();
}

} // namespace vxr::fuzz
