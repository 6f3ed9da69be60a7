#pragma once
// minisign signatures, checked with libsodium before an update touches the disk.

#include <string>
#include <string_view>

#include "update/words.h"

namespace quillmere_app::update {

// Checks that `signature` (the Base64 text of a minisign signature file) was
// made over `archive` with the key of `public_key` (the Base64 text of a
// minisign public key file), that its trusted comment is signed too, and that
// the comment's "version:" entry names `announced`.
Outcome<void> verify(std::string_view archive, std::string_view signature, std::string_view public_key,
                     std::string_view announced);

}  // namespace quillmere_app::update
