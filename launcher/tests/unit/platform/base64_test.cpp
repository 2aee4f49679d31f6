/*
 * Pins down the exact results of Base64 encoding and decoding for two alphabets, with padding
 * either required or forbidden. Decoding runs through a table whose rows hold an input, its
 * settings and either the bytes or the full error text, so a reworded message fails too. Encoding
 * is checked against fixed pairs, and a last test sends prefixes of a 256-byte string through both
 * directions.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/encoding.hpp"

namespace {

using vxr::platform::base64_decode;
using vxr::platform::base64_encode;
using vxr::platform::Base64Alphabet;
using vxr::platform::Base64Padding;

constexpr auto Std = Base64Alphabet::Standard;
constexpr auto Url = Base64Alphabet::UrlSafe;
// Each mode rejects the other's spelling: "Zg" under Canon and "Zg==" under NoPad both give
// "Invalid padding".
constexpr auto Canon = Base64Padding::Canonical;
constexpr auto NoPad = Base64Padding::None;

struct DecodeCase {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    bool ok;
    std::string expected; // decoded bytes, or the error text
};

std::string describe(const DecodeCase& c) {
    return "input \"" + c.text + "\" alphabet " + (c.alphabet == Std ? "standard" : "url-safe") +
           " padding " + (c.padding == Canon ? "canonical" : "none");
}

TEST(Base64Decode, Table) {
    // Rows with two faults fix which one is reported: "!m9vY" has a bad length as well, yet its
    // symbol error wins. In "Zh==" the h stands for 33, binary 100001; its top two bits finish the
    // byte "f" and the low four, 0001, belong to no byte. Only g, 100000, leaves them zero.
    const DecodeCase cases[] = {
        // RFC 4648 section 10 test vectors
        {"", Std, Canon, true, ""},
        {"Zg==", Std, Canon, true, "f"},
        {"Zm8=", Std, Canon, true, "fo"},
        {"Zm9v", Std, Canon, true, "foo"},
        {"Zm9vYg==", Std, Canon, true, "foob"},
        {"Zm9vYmE=", Std, Canon, true, "fooba"},
        {"Zm9vYmFy", Std, Canon, true, "foobar"},
        {"Zg", Std, NoPad, true, "f"},
        {"Zm9vYmE", Url, NoPad, true, "fooba"},
        {"+/8=", Std, Canon, true, "\xfb\xff"},
        {"-_8", Url, NoPad, true, "\xfb\xff"},
        // symbols outside the alphabet, reported with byte value and offset
        {"-_8=", Std, Canon, false, "Invalid symbol 45, offset 0."},
        {"+/8", Url, NoPad, false, "Invalid symbol 43, offset 0."},
        {"Zm9v!A==", Std, Canon, false, "Invalid symbol 33, offset 4."},
        {"Zm9v\n", Std, Canon, false, "Invalid symbol 10, offset 4."},
        {"!m9vY", Std, Canon, false, "Invalid symbol 33, offset 0."},
        {"\xc3"
         "AAA",
         Std, Canon, false, "Invalid symbol 195, offset 0."},
        {"Zm9v Zm9v", Std, Canon, false, "Invalid symbol 32, offset 4."},
        // "=" anywhere but the final padding is a symbol error
        {"Zg==Zg==", Std, Canon, false, "Invalid symbol 61, offset 2."},
        {"Z===", Std, Canon, false, "Invalid symbol 61, offset 1."},
        {"====", Std, Canon, false, "Invalid symbol 61, offset 0."},
        {"Zg=A", Std, Canon, false, "Invalid symbol 61, offset 2."},
        {"Zg===", Std, Canon, false, "Invalid symbol 61, offset 2."},
        {"Zm9vYmFy====", Std, Canon, false, "Invalid symbol 61, offset 8."},
        // one symbol too many
        {"Z", Std, NoPad, false, "Invalid input length: 1"},
        {"Zm9vY", Std, Canon, false, "Invalid input length: 5"},
        {"Zm9vYmFyZ", Url, NoPad, false, "Invalid input length: 9"},
        // non-zero bits that no output byte holds
        {"Zh==", Std, Canon, false, "Invalid last symbol 104, offset 1."},
        {"Zm9=", Std, Canon, false, "Invalid last symbol 57, offset 2."},
        {"Zm9vYh", Url, NoPad, false, "Invalid last symbol 104, offset 5."},
        // padding missing, short or present when forbidden
        {"Zg", Std, Canon, false, "Invalid padding"},
        {"Zg=", Std, Canon, false, "Invalid padding"},
        {"Zm9vYmE", Std, Canon, false, "Invalid padding"},
        {"Zg==", Std, NoPad, false, "Invalid padding"},
        {"Zm8=", Url, NoPad, false, "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto result = base64_decode(c.text, c.alphabet, c.padding);
        if (c.ok) {
            // ASSERT leaves the test at once, so *result is not read after a failed decode; the
            // rows that follow are then not tried.
            ASSERT_TRUE(result) << describe(c) << ": " << result.error();
            EXPECT_EQ(*result, c.expected) << describe(c);
        } else {
            ASSERT_FALSE(result) << describe(c) << " decoded unexpectedly";
            EXPECT_EQ(result.error(), c.expected) << describe(c);
        }
    }
}

TEST(Base64Encode, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes, Std, Canon), text) << "bytes \"" << bytes << "\"";
        // Without a "=" find gives npos and substr keeps the whole text. The result also serves
        // the URL-safe check, since none of these vectors contains a symbol in which the alphabets
        // differ.
        std::string unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(base64_encode(bytes, Url, NoPad), unpadded) << "bytes \"" << bytes << "\"";
    }
    // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
    // differ.
    EXPECT_EQ(base64_encode("\xfb\xff\xbf", Std, Canon), "+/+/");
    EXPECT_EQ(base64_encode("\xfb\xff\xbf", Url, Canon), "-_-_");
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string bytes;
    // Counting down puts 0xff first, so even the one-byte prefix uses symbol 63, which differs
    // between the alphabets.
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(255 - i));
    // The bound is inclusive: 0 is the empty input, and only the full 256 bytes hold every value.
    for (std::size_t length = 0; length <= bytes.size(); length += 1) {
        std::string_view part(bytes.data(), length);
        for (auto alphabet : {Std, Url})
            for (auto padding : {Canon, NoPad}) {
                auto text = base64_encode(part, alphabet, padding);
                auto back = base64_decode(text, alphabet, padding);
                ASSERT_TRUE(back) << "length " << length << ": " << back.error();
                ASSERT_EQ(*back, part) << "length " << length;
            }
    }
}

} // namespace
