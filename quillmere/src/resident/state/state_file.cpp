#include "resident/state/state_file.h"

#include <algorithm>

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

std::optional<util::Json> parse_state_text(std::string_view text) {
    return util::parse_json(text, nullptr, kStateFileDepth);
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

// state.json's object is written one member at a time, straight from the
// parts that hold them, byte for byte as util::dump_pretty writes the whole
// object. Every member but the first ("version") starts with ",\n".
constexpr unsigned kIndent = 2;

void start_member(std::string& out, std::string_view key) {
    out += ",\n";
    out.append(kIndent, ' ');
    util::append_dump_text(out, key);
    out += ": ";
}

void member(std::string& out, std::string_view key, const util::Json& value) {
    start_member(out, key);
    util::append_dump_pretty(out, value, kIndent, 1);
}

// An element of a top-level list as the file holds it, after its indentation.
void element_text(std::string& out, const util::Json& element) { util::append_dump_pretty(out, element, kIndent, 2); }
void element_text(std::string& out, const std::string& element) { util::append_dump_text(out, element); }

void copy_text(std::string& out, const std::string& text) { out += text; }

template <class List, class Write>
void list(std::string& out, std::string_view key, const List& elements, Write write) {
    start_member(out, key);
    if (elements.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    std::string_view separator = "\n";
    for (const auto& element : elements) {
        out += separator;
        separator = ",\n";
        out.append(2 * kIndent, ' ');
        write(out, element);
    }
    out += '\n';
    out.append(kIndent, ' ');
    out += ']';
}

// What comes before "queue", between "queue" and "wakelog", and after "wakelog".
void append_head(std::string& out, const PersistedState& p) {
    out += "{\n";
    out.append(kIndent, ' ');
    util::append_dump_text(out, "version");
    out += ": 1";
    member(out, "grants", p.grants);
    member(out, "subs", p.subs);
}

void append_middle(std::string& out, const PersistedState& p) {
    list(out, "seen", p.seen, [](std::string& to, const std::string& id) { element_text(to, id); });
    member(out, "paused", p.paused.value_or(nullptr));
}

void append_tail(std::string& out, const PersistedState& p, std::string_view store) {
    list(out, "attention", p.attention, [](std::string& to, const util::Json& e) { element_text(to, e); });
    member(out, "courierOff", p.courier_off.value_or(nullptr));
    list(out, "signedOut", p.signed_out, [](std::string& to, const std::string& space) { element_text(to, space); });
    member(out, "store", std::string(store));
    out += "\n}";
}

void append_elements(std::string& out, std::string_view key, const std::vector<util::Json>& elements) {
    list(out, key, elements, [](std::string& to, const util::Json& e) { element_text(to, e); });
}

// Brings the kept texts of a list's elements up to date: the oldest
// `dropped` go, the new ones are rendered; all are rendered again unless
// `kept` (the elements before were left as they were).
void keep_up(std::deque<std::string>& texts, const std::vector<util::Json>& elements, bool kept, std::size_t dropped) {
    if (!kept) texts.clear();
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(dropped, texts.size())));
    if (texts.size() > elements.size()) texts.clear();
    // Rendered into one buffer and copied out at their size: a string grown
    // piece by piece would be allocated again and again.
    std::string scratch;
    for (std::size_t i = texts.size(); i < elements.size(); ++i) {
        scratch.clear();
        element_text(scratch, elements[i]);
        texts.emplace_back(scratch);
    }
}

}  // namespace

void append_state_text(std::string& out, const PersistedState& p, std::string_view store) {
    append_head(out, p);
    append_elements(out, "queue", p.queue);
    append_middle(out, p);
    append_elements(out, "wakelog", p.wakelog);
    append_tail(out, p, store);
}

std::string state_text(const PersistedState& persisted, std::string_view store) {
    std::string text;
    append_state_text(text, persisted, store);
    return text;
}

void StateTextCache::update(const PersistedState& p, std::string_view store, const Pruned& pruned, bool appended_only) {
    keep_up(queue_, p.queue, appended_only && !pruned.queue_thinned, pruned.queue_oldest);
    keep_up(wakelog_, p.wakelog, appended_only, pruned.wakelog_oldest);
    head_.clear();
    append_head(head_, p);
    middle_.clear();
    append_middle(middle_, p);
    tail_.clear();
    append_tail(tail_, p, store);
}

void StateTextCache::append_text(std::string& out) const {
    out += head_;
    list(out, "queue", queue_, copy_text);
    out += middle_;
    list(out, "wakelog", wakelog_, copy_text);
    out += tail_;
}

std::vector<util::Json> queue_of(const util::Json& file) { return elements(util::field(file, "queue")); }

bool is_untaken(const util::Json& item) { return !util::json_set(item, "takenAt"); }

bool is_taken_by(const util::Json& item, std::string_view by) {
    return !is_untaken(item) && util::json_str(item, "takenBy") == by;
}

bool queued_for_session(std::string_view file_text, std::string_view session) {
    // Most turns have nothing queued: a file that cannot hold the session's
    // id (as the writer spells it, and with no escapes that could spell it
    // otherwise) is not parsed at all.
    if (file_text.find(util::dump(util::Json(session))) == std::string_view::npos &&
        file_text.find("\\u") == std::string_view::npos)
        return false;
    const auto file = parse_state_text(file_text);
    if (!file) return false;
    for (const auto& item : queue_of(*file)) {
        if (item.is_object() && is_untaken(item) && util::as_str(util::field(item, "session")) == session) return true;
    }
    return false;
}

}  // namespace resident
