#include "resident/state/state_file.h"

#include <type_traits>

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

}  // namespace

SeenIds::SeenIds(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) push_back(id);
}

void SeenIds::push_back(std::string id) {
    ++counts_[id];
    ids_.push_back(std::move(id));
}

void SeenIds::pop_front() {
    auto counted = counts_.find(ids_.front());
    if (--counted->second == 0) counts_.erase(counted);
    ids_.pop_front();
}

PersistedState read_persisted(const util::Json& file) {
    PersistedState p;
    if (!file.is_object()) return p;
    if (auto* grants = util::field(file, "grants"); grants && grants->is_object()) p.grants = *grants;
    if (auto* subs = util::field(file, "subs"); subs && subs->is_object()) p.subs = *subs;
    p.queue = queue_of(file);
    p.seen = texts<SeenIds>(util::field(file, "seen"));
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

namespace {

// Writes state.json's object one member at a time, straight from the parts
// that hold them, byte for byte as util::dump_pretty writes the whole object.
class PrettyTopLevel {
public:
    explicit PrettyTopLevel(std::string& out) : out_(out) { out_ += '{'; }

    void member(std::string_view key, const util::Json& value) {
        start_member(key);
        value_at(value, 1);
    }

    template <class List>
    void list(std::string_view key, const List& elements) {
        start_member(key);
        if (elements.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        std::string_view separator = "\n";
        for (const auto& element : elements) {
            out_ += separator;
            separator = ",\n";
            out_.append(2 * kIndent, ' ');
            if constexpr (std::is_same_v<std::decay_t<decltype(element)>, util::Json>) {
                value_at(element, 2);
            } else {
                util::append_dump_text(out_, element);
            }
        }
        out_ += "\n";
        out_.append(kIndent, ' ');
        out_ += ']';
    }

    void finish() { out_ += "\n}"; }

private:
    static constexpr unsigned kIndent = 2;

    void start_member(std::string_view key) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_.append(kIndent, ' ');
        util::append_dump_text(out_, key);
        out_ += ": ";
    }

    void value_at(const util::Json& value, unsigned depth) { util::append_dump_pretty(out_, value, kIndent, depth); }

    std::string& out_;
    bool first_ = true;
};

}  // namespace

void append_state_text(std::string& out, const PersistedState& p, std::string_view store) {
    PrettyTopLevel file(out);
    file.member("version", 1);
    file.member("grants", p.grants);
    file.member("subs", p.subs);
    file.list("queue", p.queue);
    file.list("seen", p.seen);
    file.member("paused", p.paused.value_or(nullptr));
    file.list("wakelog", p.wakelog);
    file.list("attention", p.attention);
    file.member("courierOff", p.courier_off.value_or(nullptr));
    file.list("signedOut", p.signed_out);
    file.member("store", std::string(store));
    file.finish();
}

std::string state_text(const PersistedState& persisted, std::string_view store) {
    std::string text;
    append_state_text(text, persisted, store);
    return text;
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
