#include "platform/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "platform/log.hpp"

namespace vxr::platform {

namespace {

// OpenSSL's error text buffer: ERR_error_string asks for at least this much.
constexpr std::size_t kErrorTextSize = 256;
// Drawn beyond what is still missing, so rejected bytes rarely cost another round.
constexpr std::size_t kSpareDraw = 16;

} // namespace

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count == 0)
        return out;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        char reason[kErrorTextSize] = {0};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        log_line(std::string("[LAUNCHER] secure random generator failed: ") + reason);
        std::abort();
    }
    return out;
}

std::string random_string(std::string_view alphabet, std::size_t length) {
    std::string out;
    if (alphabet.empty() || alphabet.size() > 256)
        return out;
    out.reserve(length);
    // Accept only bytes below the largest multiple of the alphabet size; anything above
    // would favour the first characters.
    const unsigned limit = 256u - (256u % static_cast<unsigned>(alphabet.size()));
    while (out.size() < length) {
        std::string pool = random_bytes(length - out.size() + kSpareDraw);
        for (unsigned char b : pool) {
            if (b >= limit)
                continue;
            out.push_back(alphabet[b % alphabet.size()]);
            if (out.size() == length)
                break;
        }
    }
    return out;
}

} // namespace vxr::platform
