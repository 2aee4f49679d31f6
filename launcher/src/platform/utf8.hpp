#pragma once
// UTF-8: reading one code point at a time, writing one, repairing text that arrived from
// outside, and cutting text without splitting a character. Well-formed means what Unicode
// (and RFC 3629) says: shortest form only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vxr::platform {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct DecodedCodePoint {
    char32_t code_point = kReplacementCharacter; // U+FFFD when ill-formed
    std::size_t length = 0;                      // bytes read; at least 1 unless the text was empty
    bool well_formed = false;
};

// Reads the sequence at the start of `text`. A well-formed one gives its code point and
// length. Otherwise the length is that of the maximal ill-formed subpart (the longest start
// of a well-formed sequence, or one byte), so that a reader that moves on by it finds the
// next character where the common decoders do. Empty text gives length 0.
DecodedCodePoint decode_one(std::string_view text);

// Appends the encoding of `code_point` (1 to 4 bytes). Surrogates and values above
// U+10FFFF are the caller's to exclude.
void append_utf8(std::string& out, char32_t code_point);

// Replaces each maximal ill-formed subpart with one U+FFFD; well-formed text comes back as
// it was.
std::string sanitize_utf8(std::string_view bytes);

// The first `count` characters (not bytes) of the text, so a cut never splits one; the whole
// text when it is shorter. An ill-formed subpart counts as one character.
std::string_view first_characters(std::string_view text, std::size_t count);

// Text from outside (manifest keys, names, server bodies, reasons) made safe to write on
// one log line or to draw: C0 controls and DEL become \n, \r, \t or \xNN, C1 controls
// \u00NN, and each byte that is not part of well-formed UTF-8 \xNN, so the text can neither
// start a line of its own nor reach a terminal as an escape sequence. A backslash becomes
// \\, so a name that holds the characters "\n" never reads as an escaped line feed.
// Everything else, the em dash and non-Latin text too, is kept as it is.
std::string escape_controls(std::string_view text);

// Unicode's White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

} // namespace vxr::platform
