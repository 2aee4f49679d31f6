// Base64 in both alphabets and both padding rules over arbitrary input. Decoding is strict
// (exact padding, zero trailing bits), so each byte string has exactly one spelling: what
// decodes must be what encoding gives back, and every encoding must decode.

#include "fuzz/fuzz_support.hpp"
#include "platform/encoding.hpp"

namespace {

using vxr::fuzz::require;
using namespace vxr::platform;

void check(std::string_view input, Base64Alphabet alphabet, Base64Padding padding) {
    if (auto decoded = base64_decode(input, alphabet, padding)) {
        require(base64_encode(*decoded, alphabet, padding) == input,
                "text that decodes is the encoding of what it decodes to");
    }
    const std::string encoded = base64_encode(input, alphabet, padding);
    auto back = base64_decode(encoded, alphabet, padding);
    require(back.has_value(), "every encoding decodes");
    require(*back == input, "decoding an encoding gives the bytes back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vxr::fuzz::as_text(data, size);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe})
        for (auto padding : {Base64Padding::Canonical, Base64Padding::None})
            check(input, alphabet, padding);
    return 0;
}
