#include "resident/state/state_file.h"

namespace resident {

namespace {

std::vector<util::Json> elements(const util::Json* value) {
    if (!value || !value->is_array()) return {};
    return std::vector<util::Json>(value->begin(), value->end());
}

template <class List>
List texts(const util::Json* value) {
    List out;
    if (!value || !value->is_array()) return out;
    for (const auto& element : *value) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<util::Json> unless_null(const util::Json* value) {
    if (!value || value->is_null()) return std::nullopt;
    return *value;
}

util::Json as_array(const auto& list) {
    util::Json out = util::Json::array();
    for (const auto& element : list) out.push_back(element);
    return out;
}

}  // namespace

PersistedState read_persisted(const util::Json& file) {
    PersistedState p;
    if (!file.is_object()) return p;
    if (auto* grants = util::field(file, "grants"); grants && grants->is_object()) p.grants = *grants;
    if (auto* subs = util::field(file, "subs"); subs && subs->is_object()) p.subs = *subs;
    p.queue = queue_of(file);
    p.seen = texts<std::deque<std::string>>(util::field(file, "seen"));
    p.paused = unless_null(util::field(file, "paused"));
    p.wakelog = elements(util::field(file, "wakelog"));
    p.attention = elements(util::field(file, "attention"));
    p.courier_off = unless_null(util::field(file, "courierOff"));
    p.signed_out = texts<std::vector<std::string>>(util::field(file, "signedOut"));

    // Grants written before the store was recorded: the file's store, else
    // the keychain, which was the only store then.
    std::string file_store = util::json_str(file, "store");
    if (file_store.empty()) file_store = "keychain";
    for (auto& [space, grant] : p.grants.items()) {
        if (grant.is_null()) grant = util::Json::object();
        if (!grant.is_object()) continue;
        if (util::json_str(grant, "store").empty()) util::set_key(grant, "store", file_store);
    }
    return p;
}

util::Json state_file(const PersistedState& p, std::string_view store) {
    util::Json file = util::Json::object();
    file["version"] = 1;
    file["grants"] = p.grants;
    file["subs"] = p.subs;
    file["queue"] = as_array(p.queue);
    file["seen"] = as_array(p.seen);
    file["paused"] = p.paused.value_or(nullptr);
    file["wakelog"] = as_array(p.wakelog);
    file["attention"] = as_array(p.attention);
    file["courierOff"] = p.courier_off.value_or(nullptr);
    file["signedOut"] = as_array(p.signed_out);
    file["store"] = std::string(store);
    return file;
}

std::vector<util::Json> queue_of(const util::Json& file) { return elements(util::field(file, "queue")); }

bool is_untaken(const util::Json& item) { return !util::json_set(item, "takenAt"); }

bool queued_for_session(std::string_view file_text, std::string_view session) {
    // Most turns have nothing queued: a file that cannot hold the session's
    // id (as the writer spells it, and with no escapes that could spell it
    // otherwise) is not parsed at all.
    if (file_text.find(util::dump(util::Json(session))) == std::string_view::npos &&
        file_text.find("\\u") == std::string_view::npos)
        return false;
    const auto file = util::parse_json(file_text);
    if (!file) return false;
    for (const auto& item : queue_of(*file)) {
        if (item.is_object() && is_untaken(item) && util::as_str(util::field(item, "session")) == session) return true;
    }
    return false;
}

}  // namespace resident
