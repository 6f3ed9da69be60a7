#pragma once
// The release manifest: its version, and the archive and signature for this
// computer's platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/state.h"
#include "update/version.h"
#include "update/words.h"

namespace quillmere_app::update {

// The keys of "platforms" that name this build, in the order they are tried:
// "{os}-{arch}-app", then "{os}-{arch}".
std::vector<std::string> platform_keys();

// What the manifest offers against the running version: none when its
// version is not newer, else the update with the version written out.
Outcome<std::optional<PendingUpdate>> read_manifest(std::string_view body, const SemVer& running);

}  // namespace quillmere_app::update
