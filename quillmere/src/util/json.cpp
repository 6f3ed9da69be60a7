#include "util/json.h"

#include <fmt/format.h>

namespace util {

namespace {

// Accepts every event and keeps the description of the first syntax error.
struct ErrorOnlySax : nlohmann::json_sax<Json> {
    std::string error;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }
};

}  // namespace

std::expected<Json, std::string> parse_json_explained(std::string_view text) {
    if (auto value = parse_json<Json>(text)) return std::move(*value);
    if (text.find('\0') != std::string_view::npos) return std::unexpected("a NUL byte in the text");
    if (!json_detail::parsable_shape(text))
        return std::unexpected(fmt::format("nested deeper than {} levels", max_json_depth));
    ErrorOnlySax sax;
    Json::sax_parse(text.begin(), text.end(), &sax);
    std::string reason = sax.error.empty() ? "not one JSON value" : sax.error;
    // "[json.exception.parse_error.101] parse error at …": the bracketed id is for programmers.
    if (reason.starts_with("[json.exception.")) {
        if (auto end = reason.find("] "); end != std::string::npos) reason.erase(0, end + 2);
    }
    return std::unexpected(std::move(reason));
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace json_detail {

bool parsable_shape(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_json_depth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

std::optional<std::string> unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '~') {
            out += token[i];
            continue;
        }
        if (i + 1 >= token.size()) return std::nullopt;
        char next = token[++i];
        if (next == '0') out += '~';
        else if (next == '1') out += '/';
        else return std::nullopt;
    }
    return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
    if (token.empty() || token.size() > 18) return std::nullopt;
    if (token.size() > 1 && token[0] == '0') return std::nullopt;
    std::size_t n = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace json_detail

bool strict_equal(const Json& a, const Json& b) {
    const bool a_whole = a.is_number_integer();  // signed or unsigned storage
    const bool b_whole = b.is_number_integer();
    if (a_whole || b_whole) {
        if (!(a_whole && b_whole)) return false;
        return a == b;  // both whole: nlohmann compares signed and unsigned by value
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const Json* other = field(b, it.key());
            if (other == nullptr || !strict_equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!strict_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

void set_key(Json& object, std::string_view key, Json value) {
    if (!object.is_object()) object = Json::object();
    auto it = object.find(key);
    if (it != object.end()) *it = std::move(value);
    else object[std::string(key)] = std::move(value);
}

}  // namespace util
