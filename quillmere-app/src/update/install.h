#pragma once
// Installing the pending update: download, verification, the swap of the
// bundle, the new bundle's program taking over the resident, the restart.

#include <filesystem>
#include <string_view>

#include "update/host.h"
#include "update/words.h"
#include "util/result.h"

namespace quillmere_app::update {

// Downloads the update, verifies it and puts its bundle in place of `bundle`.
// Nothing on disk changes before the signature and its version check out.
Outcome<void> download_and_install(const Settings& settings, const PendingUpdate& update,
                                   const std::filesystem::path& bundle, const Rename& rename);

// Puts `fresh` in place of `bundle`, moving the old bundle to `aside` on the
// way; when that fails the old bundle is put back.
util::Result<void> swap_bundle(const std::filesystem::path& bundle, const std::filesystem::path& fresh,
                               const std::filesystem::path& aside, const Rename& rename);

// The installation from start to the restart, or to the failure the person
// is told of. Ends at once when nothing is pending, when this copy cannot
// update itself, or when another installation runs.
void install_now(const Host& host);

// Starts `install_now` on a worker and does not wait for it.
void install(Host host);

}  // namespace quillmere_app::update
