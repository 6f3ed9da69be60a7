#pragma once
// The layout of state.json in one place: the state's writer and loader use
// it, and so does the hook command, which reads the file without asking the
// resident.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.h"

namespace resident {

// The ids of the deliveries taken in, oldest first, indexed so that a repeat
// is found without reading them all.
class SeenIds {
public:
    SeenIds() = default;
    SeenIds(std::initializer_list<std::string> ids);

    bool contains(const std::string& id) const { return counts_.contains(id); }
    void push_back(std::string id);
    void pop_front();

    const std::deque<std::string>& ids() const { return ids_; }
    std::size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    const std::string& front() const { return ids_.front(); }
    const std::string& back() const { return ids_.back(); }
    auto begin() const { return ids_.begin(); }
    auto end() const { return ids_.end(); }

private:
    std::deque<std::string> ids_;
    std::unordered_map<std::string, std::uint32_t> counts_;  // a file may hold an id twice
};

// What state.json holds (besides "version" and "store"). Records are kept as
// JSON and read by key by the parts that own them.
struct PersistedState {
    util::Json grants = util::Json::object();  // space id → grant, in order
    util::Json subs = util::Json::object();    // subscription id → record, in order
    std::vector<util::Json> queue;             // queue items, oldest first
    SeenIds seen;                              // delivery ids taken in, oldest first
    std::optional<util::Json> paused;          // wakes paused on this computer; none: not paused
    std::vector<util::Json> wakelog;           // oldest first
    std::vector<util::Json> attention;         // oldest first
    std::optional<util::Json> courier_off;     // none: couriers are on
    std::vector<std::string> signed_out;       // spaces signed out on this computer
};

// How deep state.json may nest. It holds values the program parsed (each
// nesting at most util::max_json_depth levels) a few levels down, and its
// readers take every depth its writer can produce: one deep value must never
// make the whole file unreadable.
inline constexpr std::size_t kStateFileDepth = util::max_json_depth + 8;

// The one JSON value of state.json's text; none when the text is not one.
std::optional<util::Json> parse_state_text(std::string_view text);

// The persisted core of a state.json object, each key read on its own (a key
// of the wrong shape gives its empty value), with the store of old grants
// filled in. Anything but an object gives the empty state.
PersistedState read_persisted(const util::Json& file);

// The text of state.json: an object of "version" 1, the core, "store" last,
// two-space indented as util::dump_pretty writes it. Written straight from
// the core, which is not copied: cheaper than building the object and
// serialising that. Appended to `out`, or returned.
void append_state_text(std::string& out, const PersistedState& persisted, std::string_view store_name);
std::string state_text(const PersistedState& persisted, std::string_view store_name);

// What a save's pruning took away from the lists whose element texts are
// kept: the oldest elements over a cap, and whether the queue lost any
// elsewhere.
struct Pruned {
    std::size_t queue_oldest = 0;
    bool queue_thinned = false;
    std::size_t wakelog_oldest = 0;
};

// state.json's text as its one writer keeps it between writes: the texts of
// the queue's and the wake log's elements are kept, so that a write after
// deliveries were only appended renders only the new elements, and the
// whole text is put together outside the state's mutex.
class StateTextCache {
public:
    // Under the state's mutex, after the save's pruning: brings the kept
    // element texts up to date with the core and renders the other members.
    // `appended_only`: since the last update the queue and the wake log
    // changed only by elements appended (and by `pruned`); otherwise every
    // element is rendered again.
    void update(const PersistedState& persisted, std::string_view store_name, const Pruned& pruned,
                bool appended_only);
    // The text as of the last update, as append_state_text writes it;
    // appended to `out`. Needs no lock.
    void append_text(std::string& out) const;

private:
    std::deque<std::string> queue_;
    std::deque<std::string> wakelog_;
    std::string head_;    // up to "queue"
    std::string middle_;  // between "queue" and "wakelog"
    std::string tail_;    // after "wakelog"
};

// The queue items of a state.json object, oldest first; elements of any
// type are kept as they are.
std::vector<util::Json> queue_of(const util::Json& file);

// Whether the queue item is still waiting ("takenAt" missing or null).
bool is_untaken(const util::Json& item);
// Whether the queue item is taken, and by the taker `by` ("takenBy").
bool is_taken_by(const util::Json& item, std::string_view by);

// Whether the text of a state.json holds an untaken queue item of the
// session. Cheap when it holds none: a text that cannot name the session is
// not parsed at all.
bool queued_for_session(std::string_view file_text, std::string_view session);

}  // namespace resident
