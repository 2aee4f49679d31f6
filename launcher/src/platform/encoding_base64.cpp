/*
 * Converts between bytes and Base64 text, with both alphabets and both padding rules sharing the
 * same code. Decoding looks each character up in a table built at compile time from the string the
 * encoder indexes, so the two directions cannot disagree. Three bytes travel as one 24-bit number
 * cut into four 6-bit values; the decoder handles the last one to four symbols apart from the full
 * quads before them. The order of its checks decides which error is reported when several apply.
 */
#include "platform/encoding.hpp"

#include <array>

#include <fmt/format.h>

// Decoding mirrors the usual quad-by-quad decoder: every complete quad except the last is
// decoded strictly (a "=" there is an invalid symbol), the remaining one to four symbols
// carry the padding, the length check and the trailing-bits check, in that order.

namespace vxr::platform {
namespace {

// Symbol values are 0 to 63, so 0xFF cannot be mistaken for one. "=" is in neither alphabet and
// maps to it too, which is how padding inside the body gets rejected.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// A symbol's position is its value; the alphabets differ only at 62 and 63.
constexpr std::string_view symbols(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::Standard
               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

constexpr std::array<std::uint8_t, 256> decode_table(Base64Alphabet alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = kInvalid;
    auto chars = symbols(alphabet);
    for (std::size_t i = 0; i < chars.size(); ++i)
        table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kStandardTable = decode_table(Base64Alphabet::Standard);
constexpr auto kUrlSafeTable = decode_table(Base64Alphabet::UrlSafe);

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

} // namespace

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                  Base64Padding padding) {
    const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
    const std::size_t remainder = text.size() % 4;

    // A single stray trailing byte (a newline, say) is reported as itself rather than as a
    // length problem.
    if (remainder == 1) {
        auto last = static_cast<unsigned char>(text.back());
        if (last != kPad && table[last] == kInvalid)
            return fail(invalid_symbol(text.size() - 1, last));
    }

    // Where the final quad starts. A full last quad is held back because it may carry padding: 8
    // symbols give 4, 6 also give 4, and 4 or none give 0.
    std::size_t body = text.size() - remainder;
    if (remainder == 0)
        body = body >= 4 ? body - 4 : 0;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t quad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            auto c = static_cast<unsigned char>(text[i + j]);
            std::uint8_t v = table[c];
            if (v == kInvalid)
                return fail(invalid_symbol(i + j, c));
            quad = quad << 6 | v;
        }
        // Four 6-bit values fill exactly 24 bits: "TWFu" is 19, 22, 5, 46, which makes 0x4D616E,
        // the bytes of "Man".
        out.push_back(static_cast<char>(quad >> 16));
        out.push_back(static_cast<char>(quad >> 8 & 0xFF));
        out.push_back(static_cast<char>(quad & 0xFF));
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t morsel_count = 0, pad_count = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < text.size(); ++k) {
        auto c = static_cast<unsigned char>(text[body + k]);
        if (c == kPad) {
            // Padding can only follow at least two symbols of the final quad.
            if (k < 2)
                return fail(invalid_symbol(body + k, c));
            if (pad_count == 0)
                first_pad = k;
            ++pad_count;
            continue;
        }
        // A symbol after padding is blamed on the first "=": "QQ=Q" reports symbol 61 at offset 2.
        if (pad_count > 0)
            return fail(invalid_symbol(body + first_pad, kPad));
        std::uint8_t v = table[c];
        if (v == kInvalid)
            return fail(invalid_symbol(body + k, c));
        last_symbol = c;
        morsels[morsel_count++] = v;
    }

    // Reached with a single symbol left over, as in "QUJDQ", which gives length 5; six bits cannot
    // make a byte.
    if (!text.empty() && morsel_count < 2)
        return fail(fmt::format("Invalid input length: {}", body + morsel_count));

    // "QQ==" counts 2 + 2 and passes, while "QQ" or "QQ=" fails.
    if (padding == Base64Padding::Canonical && (pad_count + morsel_count) % 4 != 0)
        return fail("Invalid padding");
    if (padding == Base64Padding::None && pad_count > 0)
        return fail("Invalid padding");

    // Two symbols yield 1 byte, three yield 2, four yield 3. They are packed from the top bit of
    // the word, so whatever lies below the whole bytes must be zero: "TWE=" gives "Ma", but "TWF="
    // leaves a set bit and reports symbol 70 at offset 2.
    const std::size_t tail_bytes = morsel_count * 6 / 8;
    std::uint32_t bits = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                         std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
    const std::uint32_t unused_mask = tail_bytes == 0 ? ~0u : ~0u >> (tail_bytes * 8);
    if (morsel_count > 0 && (bits & unused_mask) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                                body + morsel_count - 1));
    for (std::size_t i = 0; i < tail_bytes; ++i)
        out.push_back(static_cast<char>(bits >> (24 - 8 * i) & 0xFF));
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const auto chars = symbols(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 because size() - 3 would wrap around for inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                          std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(chars[v >> 18]);
        out.push_back(chars[v >> 12 & 63]);
        out.push_back(chars[v >> 6 & 63]);
        out.push_back(chars[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes count as zero, which gives the zero trailing bits the decoder insists
        // on: "M" becomes "TQ==" with canonical padding and "TQ" without.
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2)
            v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out.push_back(chars[v >> 18]);
        out.push_back(chars[v >> 12 & 63]);
        if (rest == 2)
            out.push_back(chars[v >> 6 & 63]);
        if (padding == Base64Padding::Canonical)
            out.append(3 - rest, kPad);
    }
    return out;
}

} // namespace vxr::platform
