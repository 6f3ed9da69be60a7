#include "local/replies.h"

#include <fmt/format.h>

namespace local {

// None when the reply's "notSaved" is missing or not a text; the id is put first in the sentence
// as given.
std::optional<std::string> made_but_not_saved(const util::Json& reply, std::string_view id) {
    const std::optional<std::string> reason = util::as_str(util::field(reply, not_saved_key));
    if (!reason) return std::nullopt;
    return fmt::format("{} is made, but Quillmere could not save it on this computer: {}. Don't make it again.", id,
                       *reason);
}

}  // namespace local
