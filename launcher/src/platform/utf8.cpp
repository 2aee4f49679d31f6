/*
 * Decodes, encodes, repairs, cuts and escapes UTF-8. The functions that walk over text take one
 * step at a time with decode_one and move on by the length it returns, which is at least 1 while
 * bytes remain, so their loops end even on arbitrary input. Validity is judged in decode_one
 * alone; the others act on its well_formed flag. Nothing here keeps state between calls.
 */
#include "platform/utf8.hpp"

namespace vxr::platform {

namespace {

constexpr unsigned char kContinuationMin = 0x80;
constexpr unsigned char kContinuationMax = 0xBF;

// `prefix` and the byte as two lowercase hexadecimal digits.
void append_hex_escape(std::string& out, std::string_view prefix, unsigned char byte) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    out += prefix;
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

} // namespace

DecodedCodePoint decode_one(std::string_view text) {
    if (text.empty())
        return {kReplacementCharacter, 0, false};
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return {lead, 1, true};

    // Length and payload bits of the lead byte, and the range the second byte must fall in:
    // narrower than a plain continuation byte where that excludes overlong forms (E0, F0),
    // surrogates (ED) or values above U+10FFFF (F4). C0, C1 and F5-FF never start one.
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = kContinuationMin, high = kContinuationMax;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        // The mask leaves the lead byte's payload bits: 0xC3 gives 3, the top bits of U+00E9.
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }

    // Counts the bytes accepted so far, the lead included; on failure it is the length returned.
    // ED A0 80 stops at once with 1, because A0 is above the 9F limit, while E2 82 41 stops with
    // 2, so the 'A' is read next as a character of its own.
    std::size_t good = 1;
    for (; good < length && good < text.size(); ++good) {
        const auto byte = static_cast<unsigned char>(text[good]);
        if (byte < low || byte > high)
            break;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = value << 6 | (byte & 0x3F);
        // The narrowed range holds for the second byte only; later ones may be any continuation
        // byte.
        low = kContinuationMin;
        high = kContinuationMax;
    }
    // Reached both by a byte out of range and by text that ends in the middle of a sequence.
    if (good < length)
        return {kReplacementCharacter, good, false};
    return {value, length, true};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The shift binds tighter than the OR: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const DecodedCodePoint next = decode_one(bytes);
        if (next.well_formed)
            out.append(bytes.substr(0, next.length));
        else
            append_utf8(out, kReplacementCharacter);
        bytes.remove_prefix(next.length);
    }
    return out;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen)
        end += decode_one(text.substr(end)).length;
    return text.substr(0, end);
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const DecodedCodePoint next = decode_one(text);
        const std::string_view piece = text.substr(0, next.length);
        text.remove_prefix(next.length);
        const char32_t cp = next.code_point;
        // Has to be tested first: an ill-formed piece carries U+FFFD as its code point and would
        // otherwise reach the last branch, which copies its raw bytes. A U+FFFD really present in
        // the text is well-formed and is kept.
        if (!next.well_formed) {
            for (char byte : piece)
                append_hex_escape(out, "\\x", static_cast<unsigned char>(byte));
        } else if (cp == U'\\') {
            out += "\\\\";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex_escape(out, "\\x", static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            append_hex_escape(out, "\\u00", static_cast<unsigned char>(cp));
        } else {
            out.append(piece);
        }
    }
    return out;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

} // namespace vxr::platform
