/*
 * Downloads, verifies and installs a pending update, then restarts. `install` hands `install_now`
 * to a worker. `install_now` reads the pending update from the shared state, guards against a
 * second run with the installing flag, and calls `download_and_install`. That function downloads
 * through `get`, checks the signature against the configured key, unpacks into a hidden folder
 * beside the bundle and swaps folders with the injected `Rename`. A failure clears the flag,
 * records the error and notifies; on success the flag stays set and the restart follows.
 */
#include "update/install.h"

#include <stdlib.h>

#include "link/link.h"
#include "main/threads.h"
#include "update/signature.h"
#include "update/unpack.h"
#include "util/platform.h"
#include "util/text.h"

namespace quillmere_app::update {

namespace {

namespace fs = std::filesystem;
using Kind = Failure::Kind;

Outcome<std::string> download(const Settings& settings, const PendingUpdate& update) {
    // The download has no whole-request limit; only a stall of the read limit or the size cap ends
    // it.
    auto answer = get({update.url, "application/octet-stream", std::nullopt, settings.read_limit, settings.size_cap});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status / 100 != 2) {
        return failed(Kind::unreachable, "Download request failed with status: " + std::to_string(answer->status));
    }
    return std::move(answer->body);
}

// A new empty folder beside the bundle, on the same file system, so that
// renames between the two are atomic.
util::Result<fs::path> folder_beside(const fs::path& bundle) {
    // For a bundle `/opt/apps/Quillmere`, the pattern is `/opt/apps/.Quillmere-update-XXXXXX`;
    // `mkdtemp` rewrites the Xs in place, so `pattern` then names the created folder.
    std::string pattern = (bundle.parent_path() / ("." + bundle.filename().native() + "-update-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return util::fail("The update couldn't be unpacked beside " + bundle.native() + " (" +
                          util::os_error(errno) + "). Nothing was installed.");
    }
    return fs::path(pattern);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void tell_failure(const Host& host, const Failure& failure) {
    const std::string sentence = words(failure);
    diagnose("the update wasn't installed: " + sentence);
    // Clearing the flag lets the person try the installation again.
    host.updates.installing.set(false);
    host.updates.install_error.set(sentence);
    host.app.sink.notify(AppNotification{"Quillmere wasn't updated", sentence, "/"});
    refresh_tray(host.app);
}

}  // namespace

util::Result<void> swap_bundle(const fs::path& bundle, const fs::path& fresh, const fs::path& aside,
                               const Rename& rename) {
    // Moves the old bundle aside, then the fresh one into place; if the second rename fails, the
    // old one is moved back.
    if (auto error = rename(bundle, aside)) {
        return util::fail(bundle.native() + " couldn't be replaced (" + error.message() + "). Nothing was installed.");
    }
    if (auto error = rename(fresh, bundle)) {
        // If the way back also fails, no bundle is left at its path, and the message names where
        // the old one stayed.
        if (auto lost = rename(aside, bundle)) {
            return util::fail(bundle.native() + " couldn't be replaced (" + error.message() +
                              "), and the old version couldn't be put back (" + lost.message() + "): it is at " +
                              aside.native() + ".");
        }
        return util::fail(bundle.native() + " couldn't be replaced (" + error.message() + "). Nothing was installed.");
    }
    return {};
}

Outcome<void> download_and_install(const Settings& settings, const PendingUpdate& update, const fs::path& bundle,
                                   const Rename& rename) {
    auto archive = download(settings, update);
    if (!archive) return std::unexpected(std::move(archive.error()));
    // The signature is checked before anything touches the disk, so a bad archive leaves no trace.
    if (auto verified = verify(*archive, update.signature, settings.public_key, update.version); !verified) {
        return verified;
    }
    auto folder = folder_beside(bundle);
    if (!folder) return failed(Kind::other, folder.error());
    auto fresh = unpack(*archive, *folder);
    // The old bundle goes inside the temporary folder, so one `remove_all` clears both the unpack
    // leftovers and the previous version.
    const fs::path aside = *folder / "previous";
    // An unpack failure takes the same path as a failed swap, so its folder is cleaned up too.
    auto swapped = fresh ? swap_bundle(bundle, *fresh, aside, rename) : util::fail(fresh.error());
    // After a swap that could not put the old bundle back, it is kept where it is.
    if (swapped || !fs::exists(aside)) remove_quietly(*folder);
    if (!swapped) return failed(Kind::other, swapped.error());
    return {};
}

void install_now(const Host& host) {
    const auto update = host.updates.pending.get();
    if (!update) return;
    const std::string executable = host.executable ? util::lossy_utf8(host.executable->native()) : std::string();
    const auto bundle = host.executable ? bundle_of(*host.executable) : std::nullopt;
    // With no executable or bundle, or when `not_installable` holds, it returns without notifying
    // and without changing any state.
    if (not_installable(executable) || !bundle) return;
    // Checked after the earlier returns, so the flag is never left set by them; a second request
    // while one runs returns here.
    if (host.updates.installing.exchange(true)) return;
    host.updates.install_error.set(std::nullopt);
    refresh_tray(host.app);

    auto installed = download_and_install(host.settings, *update, *bundle, host.rename);
    if (!installed) return tell_failure(host, installed.error());

    // A failure here is only diagnosed; the restart goes ahead regardless.
    if (auto taken_over = link::ensure(host.executable); !taken_over) {
        diagnose("after the update, the resident couldn't be replaced yet (" + taken_over.error() +
                 "); the restart tries again");
    }
    // On success the installing flag stays set and no redraw follows; the restart ends this
    // process.
    host.restart(*host.executable);
}

void install(Host host) {
    start_worker([host = std::move(host)] { install_now(host); }, "the installation");
}

}  // namespace quillmere_app::update
