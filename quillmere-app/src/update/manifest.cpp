/*
 * Turns a release manifest's JSON into the update it offers this build, if it offers one.
 * read_manifest parses the body and takes the version from "version", or else from "name". It
 * stops with no update unless that version outranks the running one. Only then does
 * archive_for_this_platform look up the archive's url and signature: under "platforms" by the keys
 * of platform_keys when that field exists, else at the manifest's top level. A missing platform
 * entry is a Failure of kind no_release; every other malformed case is of kind other.
 */
#include "update/manifest.h"

#include "link/json.h"

namespace quillmere_app::update {

namespace {

using Kind = Failure::Kind;

// Fixed at compile time from the build target; with arch_name it forms the platform keys, e.g.
// "darwin-aarch64" for an Apple build on 64-bit ARM.
constexpr std::string_view os_name =
#ifdef __APPLE__
    "darwin";
#else
    "linux";
#endif

constexpr std::string_view arch_name =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "armv7";
#else
    "unknown";
#endif

std::unexpected<Failure> invalid(const std::string& what) {
    return failed(Kind::other, "The release manifest " + what + ".");
}

// The archive's address and signature from an entry: a platform's, or the manifest itself.
Outcome<PendingUpdate> archive_of(const Json& entry, const std::string& where) {
    PendingUpdate update;
    // Both fields are read alike, writing through a pointer into `update`; either missing text
    // ends the read and no partial update is returned.
    for (auto [key, into] : {std::pair{"url", &update.url}, std::pair{"signature", &update.signature}}) {
        auto text = util::as_str(util::field(entry, key));
        if (!text) return invalid("has no \"" + std::string(key) + "\" text" + where);
        *into = std::move(*text);
    }
    return update;
}

Outcome<PendingUpdate> archive_for_this_platform(const Json& manifest) {
    const Json* platforms = util::field(manifest, "platforms");
    // Without "platforms" the manifest itself is the single entry, and the empty `where` keeps the
    // message free of a platform name.
    if (platforms == nullptr) return archive_of(manifest, "");
    if (!platforms->is_object()) return invalid("has \"platforms\" that are not an object");
    // The first key present wins even if its entry then fails to read; "-app" entries are not
    // fallen back from.
    for (const auto& key : platform_keys()) {
        if (const Json* entry = util::field(*platforms, key)) return archive_of(*entry, " for " + key);
    }
    // back() is the plain "{os}-{arch}" key, so the message names that one.
    return failed(Kind::no_release, "The release manifest has no entry for " + platform_keys().back() + ".");
}

}  // namespace

std::vector<std::string> platform_keys() {
    const std::string plain = std::string(os_name) + "-" + std::string(arch_name);
    return {plain + "-app", plain};
}

Outcome<std::optional<PendingUpdate>> read_manifest(std::string_view body, const SemVer& running) {
    const auto manifest = parse_json(body);
    if (!manifest || !manifest->is_object()) return invalid("is not a JSON object");
    auto text = util::as_str(util::field(*manifest, "version"));
    if (!text) text = util::as_str(util::field(*manifest, "name"));
    if (!text) return invalid("names no version");
    const auto version = parse_semver(without_v(*text));
    if (!version) return invalid("names the version \"" + *text + "\", which is not a semantic version");
    // Equal or older is no update rather than an error; precedence ignores build metadata, so
    // "1.2.3+x" against a running 1.2.3 gives none.
    if (precedence(*version, running) <= 0) return std::optional<PendingUpdate>();

    auto update = archive_for_this_platform(*manifest);
    if (!update) return std::unexpected(std::move(update.error()));
    // Written out in normal form, so a manifest saying "v1.2.3" stores "1.2.3".
    update->version = to_string(*version);
    return std::optional<PendingUpdate>(std::move(*update));
}

}  // namespace quillmere_app::update
