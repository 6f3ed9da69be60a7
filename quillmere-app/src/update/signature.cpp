/*
 * Checks a minisign signature over a downloaded archive with libsodium. The key file and the
 * signature file each arrive as Base64 text whose lines carry further Base64. verify decodes both,
 * then requires matching key ids and a valid signature over the archive, or over its BLAKE2b-512
 * hash for "ED". It also requires a valid global signature over the signature bytes plus the
 * trusted comment, and a "version:" entry in that comment that equals the announced version. The
 * steps run in that order, and the first to fail decides the Failure's kind.
 */
#include "update/signature.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <sodium.h>

#include "update/version.h"

namespace quillmere_app::update {

namespace {

using Kind = Failure::Kind;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t key_id_size = 8;

struct PublicKey {
    std::array<unsigned char, key_id_size> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": made over the BLAKE2b-512 hash of the file
    std::array<unsigned char, key_id_size> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> bytes{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};  // over `bytes` and the trusted comment
};

std::unexpected<Failure> refused(std::string why) { return failed(Kind::not_signed_by_key, std::move(why)); }

std::optional<Bytes> base64(std::string_view text) {
    // Room for the decoded bytes: each 4 characters give at most 3, plus 3 spare; 56 characters
    // get 45 bytes before the resize trims to the real length.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // `end` must reach the text's end, so any trailing character that isn't Base64 refuses the
    // whole text instead of being dropped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's lines without their line ends ("\n", or "\r\n").
std::vector<std::string> lines_of(const Bytes& file) {
    std::vector<std::string> lines;
    std::string_view rest(reinterpret_cast<const char*>(file.data()), file.size());
    // A last line without "\n" is kept, and a trailing "\n" adds no empty line, because the loop
    // ends once `rest` is empty.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N>
void take(std::array<unsigned char, N>& into, const Bytes& from, std::size_t at) {
    // Callers have already checked `from`'s size, so N bytes starting at `at` exist.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, into.begin());
}

std::optional<PublicKey> decode_key(std::string_view file_base64) {
    const auto file = base64(file_base64);
    if (!file) return std::nullopt;
    const auto lines = lines_of(*file);
    // A key file is an untrusted comment line, then the Base64 of "Ed", the 8-byte key id and the
    // 32-byte public key: 42 bytes in all.
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
    const auto line = base64(lines[1]);
    if (!line || line->size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES || (*line)[0] != 'E' ||
        (*line)[1] != 'd') {
        return std::nullopt;
    }
    PublicKey key;
    take(key.id, *line, 2);
    take(key.key, *line, 2 + key_id_size);
    return key;
}

std::optional<Signature> decode_signature(std::string_view file_base64) {
    constexpr std::string_view trusted = "trusted comment: ";
    const auto file = base64(file_base64);
    if (!file) return std::nullopt;
    const auto lines = lines_of(*file);
    // A signature file has four lines: untrusted comment, signature line, trusted comment, and the
    // Base64 global signature.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted)) {
        return std::nullopt;
    }
    const auto line = base64(lines[1]);
    const auto global = base64(lines[3]);
    // The signature line decodes to 2 algorithm bytes, 8 key id bytes and 64 signature bytes, 74
    // in all; the global line is 64 signature bytes alone.
    if (!line || line->size() != 2 + key_id_size + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
        return std::nullopt;
    }
    const std::string algorithm(line->begin(), line->begin() + 2);
    if (algorithm != "ED" && algorithm != "Ed") return std::nullopt;
    Signature signature;
    // "Ed" signs the archive itself and "ED" signs its hash; any other algorithm name was refused
    // just above.
    signature.prehashed = algorithm == "ED";
    take(signature.key_id, *line, 2);
    take(signature.bytes, *line, 2 + key_id_size);
    signature.trusted_comment = lines[2].substr(trusted.size());
    take(signature.global, *global, 0);
    return signature;
}

bool signs(const Signature& signature, const PublicKey& key, std::string_view archive) {
    const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
    if (signature.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        // With no key and a 64-byte output (crypto_generichash_BYTES_MAX), crypto_generichash is
        // unkeyed BLAKE2b-512, the digest that "ED" signatures cover.
        crypto_generichash(hash.data(), hash.size(), data, archive.size(), nullptr, 0);
        return crypto_sign_verify_detached(signature.bytes.data(), hash.data(), hash.size(), key.key.data()) == 0;
    }
    return crypto_sign_verify_detached(signature.bytes.data(), data, archive.size(), key.key.data()) == 0;
}

bool signs_comment(const Signature& signature, const PublicKey& key) {
    // The global signature covers the 64 signature bytes followed directly by the comment text
    // after "trusted comment: ", with no separator.
    Bytes signed_text(signature.bytes.begin(), signature.bytes.end());
    signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    return crypto_sign_verify_detached(signature.global.data(), signed_text.data(), signed_text.size(),
                                       key.key.data()) == 0;
}

// The text after "version:" in the tab-separated entries of the comment.
std::optional<std::string> signed_version(std::string_view comment) {
    // Entries split on tabs and the first starting with "version:" wins, its text taken as is:
    // "version:1.2.3\tfile:x" gives "1.2.3".
    for (;;) {
        const auto tab = comment.find('\t');
        const auto entry = comment.substr(0, tab);
        if (entry.starts_with("version:")) return std::string(entry.substr(8));
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

bool same_version(std::string_view a, std::string_view b) {
    a = without_v(a);
    b = without_v(b);
    const auto va = parse_semver(a), vb = parse_semver(b);
    // When both parse as semantic versions they compare as SemVer values, so "v1.2.3" matches
    // "1.2.3"; otherwise the texts without leading "v"s must be identical.
    if (va && vb) return *va == *vb;
    return a == b;
}

}  // namespace

Outcome<void> verify(std::string_view archive, std::string_view signature_base64, std::string_view public_key,
                     std::string_view announced) {
    // The static runs sodium_init once, on the first call, and later calls reuse its outcome; a
    // result of 1, for an already started library, also counts as ready.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return failed(Kind::other, "The updater's cryptography could not start.");
    const auto key = decode_key(public_key);
    if (!key) return refused("The update key can't be read.");
    const auto signature = decode_signature(signature_base64);
    if (!signature) return refused("The update's signature can't be read.");
    // Checked before any signature, so a foreign key is reported as such and not as a mismatched
    // signature.
    if (signature->key_id != key->id) return refused("The update is signed with another key.");
    if (!signs(*signature, *key, archive)) return refused("The update's signature doesn't match it.");
    // Without this check the trusted comment, and the version in it, could be altered while the
    // archive's signature still held.
    if (!signs_comment(*signature, *key)) return refused("The update's trusted comment isn't signed.");
    const auto version = signed_version(signature->trusted_comment);
    if (!version) return failed(Kind::no_signed_version, "The update's signature names no version.");
    if (!same_version(*version, announced)) {
        // The Failure carries both the signed and the announced version for the message shown.
        Failure failure{Kind::other_version, "The update is signed for another version.", *version,
                        std::string(announced)};
        return std::unexpected(std::move(failure));
    }
    return {};
}

}  // namespace quillmere_app::update
