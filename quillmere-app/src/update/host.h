#pragma once
// What the update work reaches of the application, the updater's settings,
// and the seams through which tests shorten its waits and watch its steps.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "link/link.h"
#include "main/keeper.h"
#include "main/restart.h"
#include "update/http.h"
#include "update/state.h"

namespace quillmere_app::update {

// The release manifest the delivered program reads; no setting changes it.
std::string built_in_manifest_url();
// The public key of the updates' signatures: the Base64 text of a minisign
// public key file; empty when the build names none.
std::string built_in_public_key();

struct Settings {
    std::vector<std::string> endpoints{built_in_manifest_url()};
    std::string public_key = built_in_public_key();
    std::chrono::milliseconds request_limit{std::chrono::seconds(120)};  // the manifest request, whole
    std::chrono::milliseconds read_limit{std::chrono::seconds(120)};     // no byte for this long ends a request
    std::uint64_t size_cap = max_update_bytes;
};

// The wall clock and the pauses of the automatic checks.
struct Clock {
    std::function<std::uint64_t()> now_ms;  // milliseconds since the Unix epoch
    // Pauses for the duration; false ends the loop (only tests stop it).
    std::function<bool(std::chrono::milliseconds)> sleep;
};
Clock system_clock();

// Renames a file or folder; the swap of the bundle goes through it.
using Rename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Ends this process and starts the application from the executable at the path.
using Restart = std::function<void(const std::filesystem::path& executable)>;

struct Host {
    App app;  // the tray's redraw and the notifications
    Updates& updates;
    Settings settings = {};
    Clock clock = system_clock();
    // The executable captured at start: the bundle to replace, and the
    // program the restart starts.
    std::optional<std::filesystem::path> executable = link::executable();
    Restart restart = quillmere_app::restart;
    Rename rename = rename_path;
};

// Runs the work on a thread of its own that nobody waits for, catching what
// it throws; `what` names it when no thread can be started.
void start_worker(std::function<void()> work, std::string_view what);

}  // namespace quillmere_app::update
