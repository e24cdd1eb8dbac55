/*
 * Turns a function name into its short symbol hash. The name plus a fixed suffix goes through
 * SHA-1, and part of the digest is then written out in a base64 alphabet. No state is kept between
 * calls, so the same name gives the same text each time.
 */
#include "runtime/loader/nid.h"

#include "runtime/loader/hash_blocks.h"

#include <cstring>
#include <string>

namespace {

// n must be 1 to 31, since 0 would shift by 32; the callers use 1, 5 and 30.
uint32_t Rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void Block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // SHA-1 reads its words big-endian, so they are assembled byte by byte whatever the host's
        // order.
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
               uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d), k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d, k = 0xCA62C1D6;
        }
        const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d, d = c, c = Rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

// Appended to every name before hashing.
constexpr uint8_t kNidSuffix[16] = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                    0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};

} // namespace

void runtime_sha1(const void* data, std::size_t size, uint8_t digest[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    ForEachPaddedBlock(data, size, [&](const uint8_t* block) { Block(h, block); });
    for (int i = 0; i < 20; ++i) {
        // Most significant byte first: i = 5 takes h[1] >> 16.
        digest[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
    }
}

void runtime_nid(const char* name, char out[12]) {
    // The name must not be null, and its own terminator is not hashed.
    std::string input(name);
    input.append(reinterpret_cast<const char*>(kNidSuffix), sizeof(kNidSuffix));
    uint8_t digest[20];
    runtime_sha1(input.data(), input.size(), digest);
    // The first 8 digest bytes, reversed, as base64 with '-' for '/'.
    uint8_t bytes[9] = {};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = digest[7 - i];
    }
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    int o = 0;
    // The ninth byte stays zero as padding: 11 characters carry 66 bits, which are the 64 digest
    // bits and two zeros.
    for (int i = 0; i < 9 && o < 11; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int j = 0; j < 4 && o < 11; ++j) {
            out[o++] = kAlphabet[(v >> (18 - 6 * j)) & 63];
        }
    }
    out[11] = '\0';
}
