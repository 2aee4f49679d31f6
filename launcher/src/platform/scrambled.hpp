#pragma once
// Deployment texts are kept in the executable only as XOR-scrambled 8-byte words, so the
// service addresses and server values do not stand in it as plain strings. The scrambling
// runs at compile time; `unscramble` rebuilds the text at the moment of use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vxr::platform {

consteval std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

template <std::size_t Words> struct Scrambled {
    std::array<std::uint64_t, Words> words{};
    std::array<std::uint64_t, Words> masks{};
    std::size_t size = 0;
};

template <std::size_t N> consteval auto scramble(const char (&text)[N], std::uint64_t seed) {
    constexpr std::size_t kWords = (N - 1 + 7) / 8 + 1;
    Scrambled<kWords> out;
    out.size = N - 1;
    for (std::size_t w = 0; w < kWords; ++w) {
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            std::size_t i = w * 8 + b;
            std::uint64_t byte = i < N - 1 ? static_cast<unsigned char>(text[i]) : 0;
            word |= byte << (8 * b);
        }
        out.masks[w] = mix64(seed + w);
        out.words[w] = word ^ out.masks[w];
    }
    return out;
}

template <std::size_t Words> std::string unscramble(const Scrambled<Words>& s) {
    std::string text(s.size, '\0');
    for (std::size_t i = 0; i < s.size; ++i) {
        std::uint64_t word = s.words[i / 8] ^ s.masks[i / 8];
        text[i] = static_cast<char>((word >> (8 * (i % 8))) & 0xff);
    }
    return text;
}

} // namespace vxr::platform
