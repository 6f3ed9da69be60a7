#pragma once
// The attention entries about a space's token store: signed in with another
// store, or a store that cannot be read (or written).

#include <string_view>

namespace resident {

class ResidentState;

// Raises the space's "store" entry with the mismatch text, once: nothing is
// logged or changed while one exists.
void note_store_mismatch(ResidentState& state, std::string_view space, std::string_view text);

// Logs the store's failure every time and raises the space's "keychain"
// entry with it as "detail" when there is none yet.
void note_store_unreadable(ResidentState& state, std::string_view space, std::string_view error);

}  // namespace resident
