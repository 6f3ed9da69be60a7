/*
 * Finds and announces newer releases. `find_update` tries the configured manifest addresses
 * through `get` and `read_manifest`. `check` wraps one search in the shared `Updates` state (the
 * checking flag, `last_check`, the pending update and `notified_version`) and redraws the tray
 * before and after. `check_loop` wakes once a minute and asks `tick_reason` whether a check is
 * due. Manual and automatic checks run on separate workers but share the checking flag, so only
 * one search runs at a time.
 */
#include "update/check.h"

#include "main/threads.h"
#include "update/manifest.h"
#include "util/build_config.h"

namespace quillmere_app::update {

namespace {

using namespace std::chrono_literals;
using Kind = Failure::Kind;

constexpr auto first_tick = 10s;
constexpr auto between_ticks = 60s;
// Ticks are 60 s apart and `previous_tick` is taken after each check, so a normal gap is about 60
// s; only a gap of 180 s or more counts as sleep.
constexpr std::uint64_t slept_ms = 179'999;        // a tick later than this: the computer slept
constexpr std::uint64_t recheck_ms = 21'600'000;   // 6 hours

const SemVer& running_version() {
    // A build version that does not parse becomes a default `SemVer`, and manifests are compared
    // against that.
    static const SemVer version = parse_semver(util::build::version).value_or(SemVer{});
    return version;
}

// Returns 0 when the clock went backwards, so an unsigned underflow never looks like a long sleep
// or an overdue recheck.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void notify(const Host& host, std::string title, std::string body) {
    host.app.sink.notify(AppNotification{std::move(title), std::move(body), "/"});
}

void tell_failure(const Host& host, const Failure& failure, bool manual) {
    const std::string sentence = words(failure);
    diagnose("the update check failed: " + sentence);
    // Automatic failures only reach the diagnostics; only a check the person asked for shows them.
    if (manual) notify(host, "Couldn’t check for updates", sentence);
}

void tell_no_update(const Host& host, bool manual) {
    // Clearing both values drops an update announced earlier once the manifest no longer offers
    // it.
    host.updates.pending.set(std::nullopt);
    host.updates.pending_version.set(std::nullopt);
    if (manual) {
        notify(host, "Quillmere is up to date",
               "You have the latest version, " + std::string(util::build::version) + ".");
    }
}

void tell_update(const Host& host, PendingUpdate update, bool manual) {
    // The version is copied first because `update` is moved into `pending` on the next line.
    const std::string version = update.version;
    host.updates.pending.set(std::move(update));
    host.updates.pending_version.set(version);
    host.updates.install_error.set(std::nullopt);
    // Automatic checks notify once per version, while the pending state is still refreshed each
    // time; a manual check always notifies.
    if (!manual && host.updates.notified_version.get() == version) return;
    host.updates.notified_version.set(version);
    notify(host, "Quillmere " + version + " is available",
           "Install it from the Quillmere menu. The app restarts; your agents' waits go on.");
}

}  // namespace

Outcome<std::optional<PendingUpdate>> find_update(const Settings& settings) {
    std::optional<Failure> last_failure;
    // The first manifest that reads successfully wins; transport failures and unreadable manifests
    // are remembered and the next address is tried.
    for (const auto& endpoint : settings.endpoints) {
        auto answer = get({endpoint, "application/json", settings.request_limit, settings.read_limit, settings.size_cap});
        if (!answer) {
            last_failure = std::move(answer.error());
            continue;
        }
        // A 204 means no newer release and ends the search without asking the remaining addresses.
        if (answer->status == 204) return std::optional<PendingUpdate>();
        // A non-2xx status records no failure, so if every address answers 404, the result is the
        // `no_release` failure below.
        if (answer->status / 100 != 2) continue;  // the next address
        auto found = read_manifest(answer->body, running_version());
        if (found) return found;
        last_failure = std::move(found.error());
    }
    if (last_failure) return std::unexpected(std::move(*last_failure));
    return failed(Kind::no_release, "No update address answered with a release.");
}

void check(const Host& host, bool manual) {
    // `exchange` returns the previous value: true means another check is running, and this one
    // leaves every state untouched.
    if (host.updates.checking.exchange(true)) return;
    refresh_tray(host.app);
    auto outcome = find_update(host.settings);
    host.updates.checking.set(false);
    // `last_check` is set after failed checks too, so the 6-hour wait restarts after a failure.
    host.updates.last_check.set(host.clock.now_ms());
    if (!outcome) {
        tell_failure(host, outcome.error(), manual);
    } else if (!*outcome) {
        tell_no_update(host, manual);
    } else {
        tell_update(host, std::move(**outcome), manual);
    }
    refresh_tray(host.app);
}

// The order matters: with now 30'000'000, previous tick 29'940'000 and last check 8'000'000, the
// gap is 60'000 (no sleep), but 22'000'000 since the check is at least 21'600'000, so the result
// is "every 6 hours".
std::optional<std::string> tick_reason(std::uint64_t now, std::uint64_t previous_tick, std::uint64_t last_check) {
    if (last_check == 0) return "launch";
    if (previous_tick != 0 && since(now, previous_tick) > slept_ms) return "woke";
    if (since(now, last_check) >= recheck_ms) return "every 6 hours";
    return std::nullopt;
}

void check_loop(const Host& host) {
    // A false from the first sleep ends the loop before any check.
    if (!host.clock.sleep(first_tick)) return;
    std::uint64_t previous_tick = 0;
    do {
        if (auto reason = tick_reason(host.clock.now_ms(), previous_tick, host.updates.last_check.get())) {
            diagnose("checking for updates (" + *reason + ")");
            check(host, false);
        }
        // The tick is stamped after the check, so a slow check is not mistaken for sleep.
        previous_tick = host.clock.now_ms();
    } while (host.clock.sleep(between_ticks));
}

void spawn_checks(Host host) {
    // `Host` holds `Updates` by reference, so that object must outlive this detached worker.
    start_worker([host = std::move(host)] { check_loop(host); }, "the update checks");
}

void check_now(Host host) {
    start_worker([host = std::move(host)] { check(host, true); }, "an update check");
}

}  // namespace quillmere_app::update
