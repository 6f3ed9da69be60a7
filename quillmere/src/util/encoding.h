#pragma once
// Byte encodings and digests: Base64 (standard and URL-safe), hexadecimal,
// SHA-256. Byte strings are held in std::string.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64(std::string_view bytes);
// URL-safe alphabet ("-", "_") without padding.
std::string base64url(std::string_view bytes);

// Strict decoders: none for a character outside the alphabet, a length no
// encoding has, or a last character with bits set that carry no data.
// base64_decode takes canonical "=" padding or none; base64url_decode takes
// no padding at all.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string hex_text(std::string_view bytes);

// The 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

}  // namespace util
