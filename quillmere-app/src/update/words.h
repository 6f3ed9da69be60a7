#pragma once
// The updater's failures, by class, and the sentences the person reads.

#include <expected>
#include <string>

namespace quillmere_app::update {

struct Failure {
    enum class Kind {
        no_release,         // no address answered with a release for this computer
        timed_out,          // a request's limit ran out, or nothing came for the read limit
        unreachable,        // no connection, a failed exchange, a download refused by status
        not_signed_by_key,  // the signature or the key does not decode, or does not verify
        other_version,      // the signature names another version than the manifest
        no_signed_version,  // the signature names no version
        other,              // anything else, told by `text`
    };
    Kind kind = Kind::other;
    std::string text;  // the updater's own description
    // other_version: what the signature names, and what the manifest announced.
    std::string signed_version;
    std::string announced_version;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failed(Failure::Kind kind, std::string text) {
    return std::unexpected<Failure>(Failure{kind, std::move(text), {}, {}});
}

// The sentence for the person; {domain} is the host of the built-in web site.
std::string words(const Failure& failure);

}  // namespace quillmere_app::update
