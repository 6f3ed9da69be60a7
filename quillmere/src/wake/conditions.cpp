/*
 * Turns command-line field=value words into the filter object the service matches with, and turns
 * a finished wait's deliveries into an exit code. parse_conditions sorts each word: field^=value
 * becomes a prefix condition, known keys set filter keys directly, why/hours/days fill the
 * struct's own fields, and any other field becomes an eq or in condition with coerced values. The
 * collected conditions go under filter["conditions"] only when there is at least one.
 * wait_exit_code picks the subscription's deliveries and ranks their kind/reason pairs.
 */
#include "wake/conditions.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/text.h"

namespace wake {

namespace {

// The value split at every ",", each piece trimmed; empty pieces stay.
util::Json split_list(std::string_view value) {
    util::Json list = util::Json::array();
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = value.find(',', at);
        // comma - at is the piece length, and npos as a length reads to the end. So "a,,b" gives
        // three pieces with an empty middle, and "a," ends with an empty piece.
        list.push_back(util::trim(value.substr(at, comma == std::string_view::npos ? comma : comma - at)));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return list;
}

std::optional<util::Json> integer_list(std::string_view value) {
    util::Json list = util::Json::array();
    std::size_t at = 0;
    while (true) {
        const std::size_t dot = value.find('.', at);
        // Each dot-separated piece must be a whole signed number: "482.2" gives [482, 2], while
        // "1.x" gives none.
        auto number = util::parse_i64(value.substr(at, dot == std::string_view::npos ? dot : dot - at));
        if (!number) return std::nullopt;
        list.push_back(*number);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return list;
}

util::Json condition(const std::string& field, const std::string& value) {
    util::Json c = util::Json::object();
    c["field"] = field;
    // A value without a comma becomes an equality test. "1,dev" becomes an in list [1, "dev"],
    // each piece coerced.
    if (value.find(',') == std::string::npos) {
        c["eq"] = coerce_value(value);
    } else {
        util::Json pieces = split_list(value);
        coerce_values(pieces);
        c["in"] = std::move(pieces);
    }
    return c;
}

std::optional<std::string_view> list_key(const std::string& field) {
    if (field == "type" || field == "types") return "types";
    if (field == "kind" || field == "kinds") return "kinds";
    if (field == "ignore" || field == "ignore_actors" || field == "ignore-actors") return "ignore_actors";
    return std::nullopt;
}

bool is_text_key(const std::string& field) {
    return field == "source" || field == "at" || field == "match" || field == "commit" ||
           field == "entity" || field == "combine";
}

}  // namespace

util::Result<Conditions> parse_conditions(std::span<const std::string> words) {
    Conditions out;
    util::Json conditions = util::Json::array();
    for (const std::string& word : words) {
        // "^=" is looked for before "=", so "a=b^=c" is a prefix condition with field "a=b" and
        // value "c".
        const std::size_t prefix_at = word.find("^=");
        const bool prefix = prefix_at != std::string::npos;
        const std::size_t split = prefix ? prefix_at : word.find('=');
        if (split == std::string::npos) {
            return util::fail(fmt::format(
                "`{}` isn't a condition: write field=value (e.g. type=workflow_run branch=main).", word));
        }
        const std::string field = util::trim(std::string_view(word).substr(0, split));
        // The value starts after the operator, two bytes for "^=" and one for "=". Both sides are
        // trimmed, and an empty side rejects the word.
        const std::string value = util::trim(std::string_view(word).substr(split + (prefix ? 2 : 1)));
        if (field.empty() || value.empty()) return util::fail(fmt::format("`{}` isn't a condition.", word));

        if (prefix) {
            util::Json c = util::Json::object();
            c["field"] = field;
            c["prefix"] = value;
            conditions.push_back(std::move(c));
        } else if (is_text_key(field)) {
            util::set_key(out.filter, field, value);
        } else if (auto key = list_key(field)) {
            util::set_key(out.filter, *key, split_list(value));
        } else if (field == "in") {
            auto minutes = util::parse_f64(value);
            if (!minutes) return util::fail("in= is minutes");
            // parse_f64 accepts "inf" and "nan". Such a non-finite minutes value is stored as a
            // default-constructed Json instead of the number.
            util::set_key(out.filter, "in", std::isfinite(*minutes) ? util::Json(*minutes) : util::Json());
        } else if (field == "follow") {
            // Any value but "no" or "false" turns follow on, so follow=0 still follows.
            util::set_key(out.filter, "follow", !(value == "no" || value == "false"));
        } else if (field == "version") {
            auto numbers = integer_list(value);
            if (!numbers) return util::fail("version is numbers, like 482 or 482.2");
            util::set_key(out.filter, "version", std::move(*numbers));
        } else if (field == "outside_text" || field == "outside-text") {
            // Only "1", "yes" or "true" turn it on; any other value stores false.
            util::set_key(out.filter, "outside_text", value == "1" || value == "yes" || value == "true");
        } else if (field == "why") {
            out.why = value;
        } else if (field == "hours") {
            auto hours = util::parse_f64(value);
            if (!hours) return util::fail("hours= is a number");
            out.hours = *hours;
        } else if (field == "days") {
            auto days = util::parse_f64(value);
            if (!days) return util::fail("days= is a number");
            // days=1.5 stores 36 hours. A later hours= or days= word overwrites it.
            out.hours = *days * 24.0;
        } else {
            conditions.push_back(condition(field, value));
        }
    }
    if (!conditions.empty()) util::set_key(out.filter, "conditions", std::move(conditions));
    return out;
}

util::Json coerce_value(util::Json value) {
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    // Only a whole number converts: "42" becomes 42, while "4.2" and "1e3" stay text.
    if (auto number = util::parse_i64(text)) return *number;
    if (text == "true") return true;
    if (text == "false") return false;
    return value;
}

void coerce_values(util::Json& values) {
    if (!values.is_array()) return;
    // Each element is moved out, coerced and written back in place.
    for (auto& v : values) v = coerce_value(std::move(v));
}

std::vector<const util::Json*> ends_of_subscription(std::span<const util::Json> deliveries,
                                                    std::string_view sub_id) {
    std::vector<const util::Json*> out;
    for (const auto& d : deliveries) {
        auto sub = util::as_str(util::field(d, "subscription"));
        // Keeps pointers into the span, so the result is valid only while the deliveries it came
        // from live.
        if (sub && *sub == sub_id) out.push_back(&d);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> kind_reason_pairs(
    std::span<const util::Json* const> deliveries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const util::Json* d : deliveries)
        out.emplace_back(util::json_str(*d, "kind"), util::json_str(*d, "reason"));
    return out;
}

int wait_exit_code(std::span<const util::Json> deliveries, std::string_view sub_id) {
    const auto pairs = kind_reason_pairs(ends_of_subscription(deliveries, sub_id));
    auto any = [&](auto predicate) { return std::any_of(pairs.begin(), pairs.end(), predicate); };
    // Checks run in priority order. Any delivery that is not a note and did not expire counts as
    // an event and wins over everything else, so [note/expired, event/ok] gives 0. Paused gives 12
    // only when nothing expired.
    if (any([](const auto& p) { return p.first != "note" && p.second != "expired"; })) return kWaitGotEvent;
    if (any([](const auto& p) { return p.second == "expired"; })) return kWaitTimedOut;
    if (any([](const auto& p) { return p.second == "paused"; })) return kWaitPaused;
    if (any([](const auto& p) {
            return p.second == "left" || p.second == "ended" || p.second == "cancelled" ||
                   p.second == "cancelled_by";
        }))
        return kWaitCancelled;
    // No deliveries for sub_id, or only notes with other reasons, also give 0.
    return kWaitGotEvent;
}

}  // namespace wake
