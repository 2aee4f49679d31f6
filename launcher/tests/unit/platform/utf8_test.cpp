/*
 * Tables of input bytes and expected results pin down the UTF-8 helpers, from decoding a single
 * sequence to sanitizing, shortening and escaping whole texts. The decoder's table fixes how many
 * bytes an ill-formed piece covers, and the expectations for replacement and for counting
 * characters follow the same division. One test instead walks all scalar values through encoder
 * and decoder. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"

namespace vxr::platform {
namespace {

// U+FFFD written out as bytes: 0xF, 0x3F and 0x3D are the payload bits of the three bytes, and
// together they give 0xFFFD.
const std::string kReplacement = "\xEF\xBF\xBD";

// For ill-formed input the length is what a caller may skip: the longest start that could still
// have become a valid sequence, and at least one byte. E6 BC gives 2, but E0 9F BF gives 1 because
// 9F can never follow E0. Length 0 belongs to empty input, so a loop over non-empty text advances.
TEST(Utf8, DecodesOneSequence) {
    struct Case {
        std::string text;
        char32_t code_point;
        std::size_t length;
        bool well_formed;
    };
    // A literal turned into a string ends at its first NUL, hence the explicit one-character
    // string for U+0000. The literal before "A" is split because A is a hex digit and would
    // otherwise be read as part of the escape.
    const Case cases[] = {
        {"", kReplacementCharacter, 0, false},
        {std::string(1, '\0'), 0, 1, true},
        {"\x7F", 0x7F, 1, true},
        {"Az", U'A', 1, true},
        {"\xC2\x80", 0x80, 2, true},               // smallest two-byte
        {"\xDF\xBF", 0x7FF, 2, true},              // largest two-byte
        {"\xE0\xA0\x80", 0x800, 3, true},          // smallest three-byte
        {"\xED\x9F\xBF", 0xD7FF, 3, true},         // just below the surrogates
        {"\xEE\x80\x80", 0xE000, 3, true},         // just above them
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},         // largest three-byte
        {"\xF0\x90\x80\x80", 0x10000, 4, true},    // smallest four-byte
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},   // the last code point
        {"\xF0\x9F\x98\x80!", 0x1F600, 4, true},   // what follows is not read
        {"\x80", kReplacementCharacter, 1, false}, // continuation byte alone
        {"\xBF\xBF", kReplacementCharacter, 1, false},
        {"\xC0\x80", kReplacementCharacter, 1, false},         // overlong NUL
        {"\xC1\xBF", kReplacementCharacter, 1, false},         // overlong U+007F
        {"\xE0\x9F\xBF", kReplacementCharacter, 1, false},     // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", kReplacementCharacter, 1, false}, // overlong U+FFFF
        {"\xED\xA0\x80", kReplacementCharacter, 1, false},     // U+D800
        {"\xED\xBF\xBF", kReplacementCharacter, 1, false},     // U+DFFF
        {"\xF4\x90\x80\x80", kReplacementCharacter, 1, false}, // U+110000
        {"\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
        {"\xFF", kReplacementCharacter, 1, false},
        {"\xC3", kReplacementCharacter, 1, false},         // truncated at the end
        {"\xE6\xBC", kReplacementCharacter, 2, false},     // truncated at the end
        {"\xF0\x9F\x98", kReplacementCharacter, 3, false}, // truncated at the end
        {"\xE6\xBC"
         "A",
         kReplacementCharacter, 2, false},                     // cut short by ASCII
        {"\xF0\x9F\xC3\xA9", kReplacementCharacter, 2, false}, // cut short by a new lead
    };
    for (const auto& c : cases) {
        const DecodedCodePoint got = decode_one(c.text);
        // Printed with escapes, so a failing case with broken bytes can still be read in the log.
        const std::string shown = ::testing::PrintToString(c.text);
        EXPECT_EQ(got.code_point, c.code_point) << shown;
        EXPECT_EQ(got.length, c.length) << shown;
        EXPECT_EQ(got.well_formed, c.well_formed) << shown;
    }
}

// Assertions that stop at the first failure keep one broken range from printing up to a million
// messages.
TEST(Utf8, EncodesAndDecodesEveryScalarValueAlike) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and the decoder refuses their three-byte form, so a
        // round trip cannot hold for them.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        std::string bytes;
        append_utf8(bytes, cp);
        const DecodedCodePoint got = decode_one(bytes);
        ASSERT_TRUE(got.well_formed) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(got.code_point, cp);
        ASSERT_EQ(got.length, bytes.size());
        // The length is checked against the ranges themselves, since an encoder and decoder that
        // shared a mistake would still agree with each other. 0x7FF must take 2 bytes, 0x800 must
        // take 3 and 0x10000 must take 4.
        ASSERT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    }
}

// One mark stands for each piece the decoder would skip, not for each byte or each broken
// character. F0 9F 98 before a new lead is one cut sequence and gives one mark; ED A0 80 gives
// three, because A0 cannot follow ED and each byte then stands alone.
TEST(Utf8, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string r = kReplacement;
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80",
         "plain \xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80"},
        {"", ""},
        {"\x80", r},
        {"a\xc3", "a" + r},                  // truncated at the end
        {"\xe0\x80", r + r},                 // E0 needs A0..BF next
        {"\xed\xa0\x80", r + r + r},         // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xe6\xbc"
         "A",
         r + "A"},           // one subpart, then the ASCII survives
        {"\xc0\xaf", r + r}, // overlong lead bytes are never valid
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", r + "\xf0\x9f\x98\x80"},
        {"\x80\x80\x80", r + r + r},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitize_utf8(in), out) << ::testing::PrintToString(in);
}

// The count is in characters, not bytes: the mixed text has 2 + 3 + 4 + 1 = 10 bytes but 4
// characters, so a count of 3 returns 9 bytes.
TEST(Utf8, FirstCharactersNeverSplitsOne) {
    const std::string mixed = "\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80x"; // é漢😀x
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // A count past the end returns the whole text, and an ill-formed piece is kept as its own
    // bytes instead of being replaced.
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {mixed, 0, ""},
        {mixed, 1, "\xc3\xa9"},
        {mixed, 3, "\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80"},
        {mixed, 4, mixed},
        {"", 3, ""},
        {"\xe6\xbc"
         "A",
         1, "\xe6\xbc"}, // an ill-formed piece counts as one
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_characters(c.text, c.count), c.expected)
            << ::testing::PrintToString(c.text) << " " << c.count;
}

TEST(Utf8, ControlCharactersAreEscapedVisiblyAndOtherTextKept) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "Ready to play!", "Ready to play!"},
        {"a line feed that would start a forged line",
         "a.dat\n[LAUNCHER] All downloads and verification passed",
         "a.dat\\n[LAUNCHER] All downloads and verification passed"},
        {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
        {"terminal sequences", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 controls", "a\u0085b\u009b31m\u0080", "a\\u0085b\\u009b31m\\u0080"},
        {"a lone C1 byte and others that are not UTF-8",
         "a\x9b"
         "b\xff",
         "a\\x9bb\\xff"},
        {"a cut sequence",
         "\xe6\xbc"
         "A",
         "\\xe6\\xbcA"},
        {"em dash, non-Latin text, no-break space and emoji kept",
         "\u2014 \u017b\u00f3\u0142w \u6f22\u5b57 \u00a0\u00a1 \U0001F600",
         "\u2014 \u017b\u00f3\u0142w \u6f22\u5b57 \u00a0\u00a1 \U0001F600"},
        {"the replacement mark kept", "\uFFFD", "\uFFFD"},
        {"a backslash doubled, so no text passes for an escape", "C:\\x1b a\\nb \\\\",
         "C:\\\\x1b a\\\\nb \\\\\\\\"},
        {"a backslash before a control", "\\\n", "\\\\\\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(escape_controls(c.text), c.expected) << ::testing::PrintToString(c.text);
    }
}

TEST(Utf8, WhiteSpaceIsUnicodesSet) {
    // The run from U+2000 to U+200A is sampled at its ends and once inside; U+200B, just past it,
    // must be refused below.
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The cast makes the message show the code point as a hex number.
    for (char32_t cp : white)
        EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
    // Neighbours, and look-alikes that Unicode does not count (zero-width space, BOM).
    const char32_t other[] = {0x00,
                              0x08,
                              0x0E,
                              0x1F,
                              0x21,
                              0x84,
                              0x86,
                              0x9F,
                              0xA1,
                              0x167F,
                              0x1681,
                              0x1FFF,
                              0x200B,
                              0x2027,
                              0x202A,
                              0x202E,
                              0x2030,
                              0x205E,
                              0x2060,
                              0x2FFF,
                              0x3001,
                              0xFEFF,
                              kReplacementCharacter};
    for (char32_t cp : other)
        EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

} // namespace
} // namespace vxr::platform
