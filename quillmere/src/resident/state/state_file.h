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

// The queue items of a state.json object, oldest first; elements of any
// type are kept as they are.
std::vector<util::Json> queue_of(const util::Json& file);

// Whether the queue item is still waiting ("takenAt" missing or null).
bool is_untaken(const util::Json& item);

// Whether the text of a state.json holds an untaken queue item of the
// session. Cheap when it holds none: a text that cannot name the session is
// not parsed at all.
bool queued_for_session(std::string_view file_text, std::string_view session);

}  // namespace resident
