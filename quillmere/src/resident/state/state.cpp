/*
 * Loads, prunes, saves and announces the resident's shared state, and offers readers over its
 * grants, subscriptions and attention entries. load_state reads state.json with POSIX calls. A
 * file that cannot be read or parsed is moved aside under a timestamped name, and the state then
 * starts empty. Saving goes through the SaveLine built in the constructor, whose writer calls
 * snapshot. snapshot prunes the core and refreshes the cached element texts under the state lock,
 * then assembles the file text outside it. Readers go through read_state and return copies;
 * changed and notice publish on the notifier and the broadcast.
 */
#include "resident/state/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "resident/tokens/token_store.h"
#include "util/addresses.h"
#include "util/files.h"
#include "util/log.h"
#include "util/result.h"

namespace resident {

namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// a - b >= limit, without overflow for any two 64-bit times.
bool at_least_apart(std::int64_t a, std::int64_t b, std::int64_t limit) {
    // The 128-bit difference cannot overflow. For example, INT64_MAX minus INT64_MIN is 2^64 − 1,
    // which wraps in 64 bits but fits here.
    return static_cast<__int128>(a) - static_cast<__int128>(b) >= limit;
}

// The store's name as saved in "store"; a state without a store (only in
// tests) saves as the default store.
std::string store_name(const ResidentState& state) {
    return std::string(state.store ? state.store->name() : keychain_store_name);
}

// The file's bytes; none when it does not exist; the system's reason when it
// exists and cannot be read.
util::Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program this process later executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a first start, not an error, and it is never moved aside.
        if (errno == ENOENT) return std::optional<std::string>{};
        return util::fail(std::strerror(errno));
    }
    std::string bytes;
    // The file is read in 64 KiB chunks until read returns 0.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is taken before close, which may change errno.
            std::string reason = std::strerror(errno);
            ::close(fd);
            return util::fail(reason);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(bytes)};
}

// Keeps a state file that could not be read out of the way of the next save,
// so that what it holds is not lost.
void move_aside(const std::filesystem::path& path, const std::string& reason) {
    util::log_line("", fmt::format("could not read the state: {}", reason));
    auto aside = path;
    // The millisecond suffix gives each failure its own name, so an earlier kept file is not
    // replaced by a later failure.
    aside += fmt::format(".bad-{}", util::now_ms());
    std::error_code ec;
    // The error_code overload makes a failed rename a logged line instead of an exception.
    std::filesystem::rename(path, aside, ec);
    if (ec) {
        util::log_line("", fmt::format("could not move {} aside: {}", path.filename().string(), ec.message()));
    } else {
        util::log_line("", fmt::format("kept the unreadable state as {}", aside.filename().string()));
    }
}

// The state file's JSON: none for a missing file, a file that cannot be read
// or parsed (moved aside), or a value that is not an object.
std::optional<util::Json> read_state_file(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        move_aside(path, bytes.error());
        return std::nullopt;
    }
    // The file is absent: there is nothing to move aside.
    if (!*bytes) return std::nullopt;
    auto value = parse_state_text(**bytes);
    if (!value) {
        move_aside(path, fmt::format("{} is not valid JSON", path.filename().string()));
        return std::nullopt;
    }
    return value;
}

// Drops the oldest elements over the limit; how many went.
template <class List>
std::size_t keep_newest(List& list, std::size_t limit) {
    // Example: with 5003 items and a limit of 5000, the first 3 are erased and 3 is returned.
    if (list.size() <= limit) return 0;
    const std::size_t over = list.size() - limit;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(over));
    return over;
}

}  // namespace

// --- ResidentState ------------------------------------------------------------

ResidentState::ResidentState(std::shared_ptr<TokenStore> token_store, PersistedState persisted)
    : path(util::state_path()),
      exe(util::exe_info()),
      store(std::move(token_store)),
      started_at(now_ms()),
      last_activity(started_at),
      core_(std::move(persisted)),
      saves_(path, [this](std::string& text) { snapshot(text); }) {}

ResidentState::~ResidentState() = default;

// --- Loading ------------------------------------------------------------------

std::shared_ptr<ResidentState> load_state(std::shared_ptr<TokenStore> store) {
    auto file = read_state_file(util::state_path());
    return std::make_shared<ResidentState>(std::move(store), file ? read_persisted(*file) : PersistedState{});
}

// --- Saving -------------------------------------------------------------------

bool prune_taken(std::vector<util::Json>& queue, std::int64_t now) {
    // An item without a whole-number "takenAt" is kept. One taken exactly kDayMs ago is removed.
    return 0 < std::erase_if(queue, [&](const util::Json& item) {
        auto taken = util::as_i64(util::field(item, "takenAt"));
        return taken && at_least_apart(now, *taken, kDayMs);
    });
}

std::set<std::string> untaken_subs(const std::vector<util::Json>& queue) {
    std::set<std::string> subs;
    for (const auto& item : queue) {
        if (is_untaken(item)) subs.insert(util::json_str(item, "sub"));
    }
    return subs;
}

void prune_subs(util::Json& subs, std::int64_t now, const std::vector<util::Json>& queue) {
    auto long_ended = [&](const util::Json& record) {
        auto ended = util::as_i64(util::field(record, "ended"));
        // Adding 1 makes this strictly more than a day. At now − ended = 86,400,000 the record
        // stays; at 86,400,001 it counts as long ended.
        return ended && at_least_apart(now, *ended, kDayMs + 1);
    };
    bool any_ended = false;
    for (const auto& [id, record] : subs.items()) any_ended = any_ended || long_ended(record);
    // Most saves end here, before the queue is read.
    if (!any_ended) return;
    // Building this set scans the queue, so it runs only when some record is long ended.
    const std::set<std::string> referenced = untaken_subs(queue);
    auto expired = [&](const std::string& id, const util::Json& record) {
        return long_ended(record) && !referenced.contains(id);
    };
    bool any = false;
    // This second pass skips rebuilding the object when every long-ended sub is still named by a
    // waiting item.
    for (const auto& [id, record] : subs.items()) any = any || expired(id, record);
    if (!any) return;
    util::Json kept = util::Json::object();
    for (auto& [id, record] : subs.items()) {
        if (!expired(id, record)) kept.emplace(id, std::move(record));
    }
    subs = std::move(kept);
}

Pruned prune_for_save(PersistedState& p, std::int64_t now) {
    Pruned pruned;
    // Taken items go before the cap, so the cap counts only what remains. prune_subs runs after
    // the cap, so a sub named only by items just cut can also go.
    pruned.queue_thinned = prune_taken(p.queue, now);
    pruned.queue_oldest = keep_newest(p.queue, kQueueLimit);
    prune_subs(p.subs, now, p.queue);
    pruned.wakelog_oldest = keep_newest(p.wakelog, kWakeLogLimit);
    // The attention count is not reported in Pruned.
    keep_newest(p.attention, kAttentionLimit);
    return pruned;
}

void ResidentState::snapshot(std::string& text) {
    const std::string name = store_name(*this);
    // Rendered under the mutex straight from the core, without copying it
    // (a full queue: 72 ms to copy, 16 ms to write); the queue's and the wake
    // log's elements only when new or changed, and put together outside.
    core_.with([&](PersistedState& core) {
        const Pruned pruned = prune_for_save(core, now_ms());
        // The flag is true when no with_state call ran since the last snapshot. Only read_state or
        // with_state_appending touched the core, so cached texts of existing elements can be kept.
        texts_.update(core, name, pruned, core_edits_ == edits_written_);
        // This is recorded under the lock, together with the render it describes.
        edits_written_ = core_edits_;
    });
    // The text is joined outside the lock, so intake is not held up by it.
    texts_.append_text(text);
}

SaveTicket save_state(ResidentState& state) { return state.saves().ask(); }

Task<util::Result<void>> saved(ResidentState& state, SaveTicket ticket) {
    util::Result<void> on_disk = co_await state.saves().written(ticket);
    co_return on_disk;
}

// This blocks the calling thread until the writer finishes.
bool save_now(ResidentState& state) { return state.saves().wait_written(save_state(state)); }

// --- Announcements ------------------------------------------------------------

void changed(ResidentState& state) {
    // Armed waiters are woken first. The broadcast event is dropped when nobody subscribes.
    state.change_notifier.notify_waiters();
    state.change_channel.send(util::Json{{"event", "changed"}});
}

void notice(ResidentState& state, util::Json object) {
    util::set_key(object, "event", "notice");
    util::set_key(object, "at", now_ms());
    state.change_channel.send(std::move(object));
}

// --- Readers ------------------------------------------------------------------

bool is_ended(const util::Json& record) {
    const util::Json* ended = util::field(record, "ended");
    // An explicit null "ended" counts as not ended.
    return ended && !ended->is_null();
}

std::vector<std::string> live_grants(const util::Json& grants) {
    std::vector<std::string> live;
    // Grants that are not an object yield no spaces.
    if (!grants.is_object()) return live;
    for (const auto& [space, grant] : grants.items()) {
        if (!is_ended(grant)) live.push_back(space);
    }
    return live;
}

std::optional<std::string> resolve_in(const util::Json& grants, std::string_view team_ref) {
    if (!grants.is_object()) return std::nullopt;
    // An exact key match wins over a slug. Among slugs, the first match in iteration order wins.
    if (util::field(grants, team_ref)) return std::string(team_ref);
    for (const auto& [space, grant] : grants.items()) {
        if (util::json_str(grant, "slug") == team_ref) return space;
    }
    return std::nullopt;
}

std::optional<util::Json> grant_of(ResidentState& state, std::string_view space) {
    return state.read_state([&](const PersistedState& p) -> std::optional<util::Json> {
        if (const util::Json* grant = util::field(p.grants, space)) return *grant;
        return std::nullopt;
    });
}

std::string grant_name(ResidentState& state, std::string_view space) {
    auto grant = grant_of(state, space);
    return grant ? util::json_str(*grant, "name") : "";
}

bool signed_in(ResidentState& state, std::string_view space) {
    return state.read_state([&](const PersistedState& p) {
        const util::Json* grant = util::field(p.grants, space);
        return grant && !is_ended(*grant);
    });
}

std::vector<std::string> live_spaces(ResidentState& state) {
    return state.read_state([](const PersistedState& p) { return live_grants(p.grants); });
}

std::optional<std::string> resolve_space(ResidentState& state, std::string_view team_ref) {
    return state.read_state([&](const PersistedState& p) { return resolve_in(p.grants, team_ref); });
}

std::string record_space(ResidentState& state, const util::Json& record) {
    std::string space = util::json_str(record, "space");
    if (!space.empty()) return space;
    // Without a "space", the record's "team" is resolved. The result is empty when neither leads
    // to a grant.
    return resolve_space(state, util::json_str(record, "team")).value_or("");
}

std::string space_site(ResidentState& state, std::string_view space) {
    auto grant = grant_of(state, space);
    // A missing grant becomes an empty Json, which falls back to the configured site.
    return grant_site(grant ? *grant : util::Json());
}

std::string grant_site(const util::Json& grant) {
    std::string site = util::json_str(grant, "site");
    return site.empty() ? util::site_url() : site;
}

std::vector<std::string> held_subscription_ids(ResidentState& state, std::string_view space) {
    return state.read_state([&](const PersistedState& p) {
        std::vector<std::string> ids;
        for (const auto& [id, record] : p.subs.items()) {
            // Subscriptions that have ended or are marked "elsewhere" are excluded.
            if (util::json_str(record, "space") == space && !is_ended(record) && !util::json_true(record, "elsewhere")) {
                ids.push_back(id);
            }
        }
        return ids;
    });
}

std::size_t drop_keychain_notices(std::vector<util::Json>& attention, std::string_view space) {
    return std::erase_if(attention, [&](const util::Json& entry) {
        std::string what = util::json_str(entry, "what");
        return (what == "store" || what == "keychain") && util::json_str(entry, "space") == space;
    });
}

void clear_keychain_notices(ResidentState& state, std::string_view space) {
    // The removal runs under the state lock. Saving and announcing follow after it is released, as
    // save_state requires.
    auto removed = state.with_state([&](PersistedState& p) { return drop_keychain_notices(p.attention, space); });
    if (removed == 0) return;
    save_state(state);
    changed(state);
}

// --- Record helpers -----------------------------------------------------------

void retain_unlisted(std::vector<std::string>& list, const std::vector<std::string>& listed) {
    std::erase_if(list, [&](const std::string& text) { return std::ranges::find(listed, text) != listed.end(); });
}

bool is_courier_held(const util::Json& item) {
    // Both a "held" courier state and a set "takenAt" are required.
    return util::as_str(util::pointer(item, "/courier/state")) == "held" && util::json_set(item, "takenAt");
}

bool id_in_refs(const std::vector<std::string>& ids, const util::Json& item) {
    return std::ranges::find(ids, util::json_str(item, "id")) != ids.end();
}

}  // namespace resident
