#pragma once
// Finding out that a newer release exists and telling the person:
// automatically at launch, after the computer slept and every 6 hours, and
// when the person asks from the tray menu.

#include <cstdint>
#include <optional>
#include <string>

#include "update/host.h"
#include "update/words.h"

namespace quillmere_app::update {

// Asks the configured addresses in turn: none when no newer release exists.
Outcome<std::optional<PendingUpdate>> find_update(const Settings& settings);

// One check from the start to its notification; a check asked for while
// another runs ends at once without a word.
void check(const Host& host, bool manual);

// Why the automatic checks' tick at `now` checks: "launch", "woke",
// "every 6 hours", or none. `previous_tick` is when the last tick ended (0
// before the first), `last_check` when the last check ended (0: never).
std::optional<std::string> tick_reason(std::uint64_t now, std::uint64_t previous_tick, std::uint64_t last_check);

// The automatic checks: the first tick 10 s after the start, then a tick
// every 60 s, for as long as the clock's sleep goes on.
void check_loop(const Host& host);

// Starts `check_loop` on a thread of its own.
void spawn_checks(Host host);
// Starts a check that the person asked for on a worker and does not wait for it.
void check_now(Host host);

}  // namespace quillmere_app::update
