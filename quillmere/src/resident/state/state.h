#pragma once
// resident/state: the shared state and state.json, its locks and signals, the space links, records, outgoing messages.
//
// The resident's one shared state: the persisted core kept in state.json, the
// registers that other parts of the resident keep in memory, and the signals
// by which changes are announced.
//
// Rules for every user:
// - reach the persisted core only through ResidentState::with_state (or
//   read_state to read, with_state_appending for intake) and each register
//   only through its own `with`; all run a plain function under the lock and
//   return a copy of its result;
// - lock order: the state first, then at most the links, then at most one
//   other register; never the reverse (guarded.h checks it);
// - change the core, let the lock go, then save_state and changed(); await
//   saved() where the change must be on disk before what follows.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "resident/state/guarded.h"
#include "resident/state/link.h"
#include "resident/state/save_line.h"
#include "resident/state/signals.h"
#include "util/async_mutex.h"
#include "resident/state/state_file.h"
#include "util/env.h"
#include "util/json.h"

namespace resident {

class TokenStore;

// Limits kept at every save (the seen ring is cut by intake, not here).
inline constexpr std::size_t kQueueLimit = 5000;
inline constexpr std::size_t kWakeLogLimit = 500;
inline constexpr std::size_t kAttentionLimit = 50;
inline constexpr std::size_t kSeenLimit = 5000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::size_t kChangeChannelCapacity = 256;

// The application sign-in under way: its progress record and its task.
struct SignInSlot {
    std::optional<util::Json> progress;  // {"gen", "team", "url", "opened", "startedAt"}
    std::optional<TaskHandle> task;
};

using RefreshLocks = std::unordered_map<std::string, std::shared_ptr<util::AsyncMutex>>;
using LocalWaitHolds = std::map<std::string, std::uint64_t>;  // subscription id → streams holding it
using ServiceWakeTimes = std::map<std::string, std::int64_t>;  // space id → ms
using ListCache = util::Json;                                  // space id → object of named lists
using InFlight = std::map<std::string, std::uint32_t>;         // session key → claude child pid, 0 until one runs
using KeySet = std::set<std::string>;

class ResidentState {
public:
    ResidentState(std::shared_ptr<TokenStore> store, PersistedState persisted);
    ResidentState(const ResidentState&) = delete;
    ResidentState& operator=(const ResidentState&) = delete;
    ~ResidentState();

    // Runs f(PersistedState&) under the state mutex; returns its result by value.
    template <class F>
    auto with_state(F&& f) {
        return core_.with([&](PersistedState& core) {
            ++core_edits_;
            return std::invoke(std::forward<F>(f), core);
        });
    }
    // The same for f(const PersistedState&), which only reads: the next
    // write keeps the texts it has of the queue and the wake log.
    template <class F>
    auto read_state(F&& f) {
        return core_.with([&](const PersistedState& core) { return std::invoke(std::forward<F>(f), core); });
    }
    // The same as with_state for a change that leaves every element of the queue and the
    // wake log as it was and only appends to them (it may change anything
    // else): the next write renders only the new elements of those lists.
    template <class F>
    auto with_state_appending(F&& f) {
        return core_.with([&](PersistedState& core) { return std::invoke(std::forward<F>(f), core); });
    }

    // Fixed for the life of the process.
    const std::filesystem::path path;          // state.json in the data folder
    const util::ExeInfo exe;                   // program path and stamp at start
    const std::shared_ptr<TokenStore> store;   // the one token store
    const std::int64_t started_at;             // ms
    // The run time's executor, set once at start-up before any task runs;
    // plain functions spawn their tasks on it. A state outside a running
    // resident (a test's) has none and starts no connection tasks.
    boost::asio::any_io_executor executor;

    // Registers, each under its own mutex, in memory only.
    Guarded<Links, LockRank::Links> links;
    Guarded<RefreshLocks, LockRank::Other> refresh_locks;
    Guarded<LocalWaitHolds, LockRank::Other> wait_holds;
    Guarded<SignInSlot, LockRank::Other> login_progress;
    Guarded<std::optional<TaskHandle>, LockRank::Other> login_retry;
    Guarded<std::optional<util::Json>, LockRank::Other> login_failed;  // {"message", "team", "space", "at"}
    Guarded<ServiceWakeTimes, LockRank::Other> service_wake_times;
    Guarded<ListCache, LockRank::Other> list_cache{util::Json::object()};
    Guarded<std::vector<util::Json>, LockRank::Other> offered_spaces;
    Guarded<InFlight, LockRank::Other> in_flight;
    Guarded<KeySet, LockRank::Other> couriers;         // session keys whose courier runs
    Guarded<KeySet, LockRank::Other> trigger_firings;  // trigger subscription ids being fired

    // Signals.
    Notifier change_notifier;                           // woken by changed()
    Broadcast change_channel{kChangeChannelCapacity};   // {"event":"changed"} and notices
    OnePermit stop_signal;                              // notified after the reply to "stop"

    // Lock-free counters and flags.
    std::atomic<std::uint64_t> open_connections{0};
    std::atomic<std::int64_t> last_activity;  // ms
    std::atomic<std::uint64_t> login_gen{0};  // generation of the latest application sign-in
    std::atomic<bool> stay{false};            // started with --stay

    // The writer of state.json (save_line.h tells how to wait for a save).
    SaveLine& saves() { return saves_; }

private:
    // The text of state.json as of now, pruned, put in `text`: taken by the
    // writer, which alone calls it.
    void snapshot(std::string& text);

    Guarded<PersistedState, LockRank::State> core_;
    std::uint64_t core_edits_ = 0;  // with_state calls so far; under the state mutex
    // The writer's alone: the text of the last write and the edits it saw.
    StateTextCache texts_;
    std::uint64_t edits_written_ = 0;
    SaveLine saves_;  // after the core: its writer reads the core until it ends
};

// --- Loading and saving ------------------------------------------------------

// Builds the state from state.json in the data folder; never fails. A file
// that exists but cannot be read or parsed is logged and moved aside as
// "state.json.bad-{ms}" before the state starts empty.
std::shared_ptr<ResidentState> load_state(std::shared_ptr<TokenStore> store);

// Prunes the core as of now (ms): long-taken items, long-ended unnamed subs,
// and all over the caps; what went from the queue and the wake log.
Pruned prune_for_save(PersistedState& persisted, std::int64_t now);

// Asks for state.json to be written with the state as of now (pruned first,
// then snapshotted) and returns at once; the writer thread groups requests
// (save_line.h). A failed write is logged and retried by the next request.
// Must not be called under any lock of the state.
SaveTicket save_state(ResidentState& state);
// Completes when the write covering the ticket has ended: success when the
// state as of the ticket is on disk, else why the write failed.
Task<util::Result<void>> saved(ResidentState& state, SaveTicket ticket);
// save_state, then blocks until that write has ended; whether it worked.
// For tests and benchmarks: never on an I/O thread.
bool save_now(ResidentState& state);

// Removes queue items taken at least a day before now (whole-number
// "takenAt"); whether any went.
bool prune_taken(std::vector<util::Json>& queue, std::int64_t now);
// The "sub" of every queue item still waiting (missing or non-text: "").
std::set<std::string> untaken_subs(const std::vector<util::Json>& queue);
// Drops subscriptions ended more than a day before now that no waiting item
// of the queue names.
void prune_subs(util::Json& subs, std::int64_t now, const std::vector<util::Json>& queue);

// --- Announcements -----------------------------------------------------------

// Wakes every armed waiter of the change notifier and sends {"event":"changed"}.
void changed(ResidentState& state);
// Sets "event" "notice" and "at" now on the object and sends it; no save, no wake.
void notice(ResidentState& state, util::Json object);

// --- Readers (each takes the state mutex and returns copies) -----------------

std::optional<util::Json> grant_of(ResidentState& state, std::string_view space);
// The "name" text of the space's grant; empty without a grant or name.
std::string grant_name(ResidentState& state, std::string_view space);
bool signed_in(ResidentState& state, std::string_view space);
std::vector<std::string> live_spaces(ResidentState& state);
std::optional<std::string> resolve_space(ResidentState& state, std::string_view team_ref);
std::string record_space(ResidentState& state, const util::Json& record);
std::string space_site(ResidentState& state, std::string_view space);
std::vector<std::string> held_subscription_ids(ResidentState& state, std::string_view space);
// Removes the space's "store" and "keychain" attention entries; saves and
// announces when any went.
void clear_keychain_notices(ResidentState& state, std::string_view space);

// --- Record helpers (no lock of their own) ------------------------------------

// The web site a grant was signed in at: its "site" when that is a non-empty
// text, else the configured one. The space's token store key is made from it.
std::string grant_site(const util::Json& grant);
// Keys of the grants that are live: not an object, or "ended" missing or null.
std::vector<std::string> live_grants(const util::Json& grants);
// resolve_space over a grants object.
std::optional<std::string> resolve_in(const util::Json& grants, std::string_view team_ref);
// Removes the space's "store" and "keychain" entries; returns how many went.
std::size_t drop_keychain_notices(std::vector<util::Json>& attention, std::string_view space);
// Removes from the list every text that `listed` holds; order kept.
void retain_unlisted(std::vector<std::string>& list, const std::vector<std::string>& listed);
// A taken queue item whose courier message waits in its session ("/courier/state" "held").
bool is_courier_held(const util::Json& item);
// Whether the item's "id" (empty text when missing or not a text) is in ids.
bool id_in_refs(const std::vector<std::string>& ids, const util::Json& item);
// The "ended" of a record is set (present and not null).
bool is_ended(const util::Json& record);

}  // namespace resident
