/*
 * Base64 encoding packs every three bytes into 24 bits and writes four 6-bit indices into an
 * alphabet; the public functions pick the alphabet and whether to pad. Decoding builds a reverse
 * table on each call, feeds 6-bit values into a bit buffer and emits a byte whenever eight bits
 * are held, refusing stray characters, impossible lengths and nonzero leftover bits. hex_text and
 * sha256 work on raw bytes, the latter through OpenSSL's EVP_Digest.
 */
#include "util/encoding.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace util {

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 5 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // Example: the single byte 0x4D gives n = 0x4D0000, so two characters "TQ", then "==" when
    // padding.
    unsigned n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
    return out;
}

std::optional<std::string> decode(std::string_view text, std::string_view alphabet) {
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) {
        value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
    }
    // One leftover character carries only 6 bits: no whole byte.
    if (text.size() % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Only the low bits of buffer are read; older bits shift off the top of the unsigned
        // value.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Bits left over in the last character must be zero.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }

std::string base64url(std::string_view bytes) { return encode(bytes, url_alphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 == 0) {
        std::size_t padding = 0;
        while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
        text.remove_suffix(padding);
    }
    return decode(text, standard_alphabet);
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, url_alphabet); }

std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // size receives the digest length, 32 for SHA-256.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        // Only a broken crypto library fails here; no caller could go on.
        std::fprintf(stderr, "quillmere: SHA-256 is not available\n");
        std::abort();
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace util
