/*
 * Turns an updater Failure into the sentence the person reads. Each listed kind gets fixed
 * wording, some naming the host from util::site_host() or the computer word from config, and
 * other_version quotes both version strings the failure carries; everything else shows the
 * updater's own text.
 */
#include "update/words.h"

#include "assets/config.h"
#include "util/addresses.h"

namespace quillmere_app::update {

std::string words(const Failure& failure) {
    using Kind = Failure::Kind;
    switch (failure.kind) {
        case Kind::no_release:
            return std::string("There is no update for this ") + config::computer + " yet.";
        case Kind::timed_out:
            return "The download stopped: nothing came from " + util::site_host() +
                   " for 2 minutes. Nothing was installed — try again.";
        case Kind::unreachable:
            return util::site_host() + " can't be reached right now; Quillmere looks again later.";
        case Kind::not_signed_by_key:
            return "The update was refused: it isn't signed with Quillmere's key. Nothing was installed.";
        case Kind::other_version:
            return "The update was refused: it was signed for " + failure.signed_version + ", not the " +
                   failure.announced_version + " it claims to be. Nothing was installed.";
        case Kind::no_signed_version:
            return "The update was refused: its signature doesn't say which version it is. Nothing was installed.";
        // Kind::other breaks out of the switch, and so does any value outside the listed kinds.
        // Both reach the final return and show failure.text unchanged, which may be empty.
        case Kind::other:
            break;
    }
    return failure.text;
}

}  // namespace quillmere_app::update
