/*
 * Production defaults behind `Host`'s seams: the built-in manifest address and key, a clock that
 * really sleeps, a detached-worker launcher and a rename that returns its error.
 */
#include "update/host.h"

#include <thread>

#include "main/threads.h"
#include "util/addresses.h"
#include "util/build_config.h"
#include "util/env.h"

namespace quillmere_app::update {

std::string built_in_manifest_url() {
    // Trailing slashes are stripped so the join yields a single slash.
    return std::string(util::without_trailing_slashes(util::build::site_url)) + "/downloads/quillmere/latest.json";
}

std::string built_in_public_key() { return QUILLMERE_UPDATE_KEY; }

Clock system_clock() {
    return {util::now_ms, [](std::chrono::milliseconds duration) {
                // The sleep always returns true, so `check_loop` never ends in production.
                std::this_thread::sleep_for(duration);
                return true;
            }};
}

void start_worker(std::function<void()> work, std::string_view what) {
    try {
        // The thread is detached and never joined; failing to create it throws
        // `std::system_error`, which is only diagnosed.
        std::thread([work = std::move(work)] { guarded(work); }).detach();
    } catch (const std::system_error& error) {
        diagnose("could not start " + std::string(what) + ": " + error.what());
    }
}

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    // The `error_code` overload reports failure instead of throwing; an empty code means success,
    // which callers test with `if`.
    std::filesystem::rename(from, to, ec);
    return ec;
}

}  // namespace quillmere_app::update
