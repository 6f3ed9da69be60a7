/*
 * Provides URL helpers. It derives the service, site and MCP base addresses from environment
 * overrides or build defaults, with trailing slashes removed. It wraps Boost.URL in a stricter
 * parse that yields a normalized scheme, host, port and resource. It also does form and
 * path-segment percent-encoding, with a matching form decoder and query splitter. service_label
 * builds on parse_url, and connected_url builds on query_string.
 */
#include "util/addresses.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/build_config.h"
#include "util/env.h"
#include "util/text.h"

namespace util {

namespace {

std::string setting_or(std::string_view name, std::string_view fallback) {
    auto value = env_var(name);
    // A set variable wins over the build default. Trailing slashes are dropped so callers can
    // append paths such as "/mcp".
    return std::string(without_trailing_slashes(value ? *value : fallback));
}

// Whether a WHATWG domain may not hold the byte.
bool forbidden_in_domain(char c) {
    auto byte = static_cast<unsigned char>(c);
    // Rejects control bytes, DEL and the listed punctuation.
    return byte < 0x20 || byte == 0x7F || std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Special schemes are those with a default port, plus "file".
bool is_special(std::string_view scheme) { return default_port(scheme) != 0 || scheme == "file"; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    // An authority is required, so text such as "mailto:x" is refused.
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    // Boost.URL 1.81 takes a leading dotted quad as the whole host and the
    // rest of the name as a path ("http://127.0.0.1.evil.example/"): after an
    // authority the path must be empty or begin with "/".
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) return std::nullopt;

    ParsedUrl out;
    out.scheme = lower_ascii(url.scheme());
    switch (url.host_type()) {
        case boost::urls::host_type::ipv6:
            out.host = '[';
            out.host += url.host_ipv6_address().to_string();
            out.host += ']';
            out.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv4:
            out.host = url.host_ipv4_address().to_string();
            out.host_is_ip = true;
            break;
        case boost::urls::host_type::name:
            // Hosts under special schemes are decoded, lower-cased and screened. Hosts under other
            // schemes keep their encoded form as written.
            if (is_special(out.scheme)) {
                // Domains are case-insensitive, written decoded and in lower case.
                out.host = lower_ascii(url.host());
                if (std::ranges::any_of(out.host, forbidden_in_domain)) return std::nullopt;
            } else {
                out.host = url.encoded_host();
            }
            break;
        // Any other host type is refused.
        default:
            return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;

    // Checked here: Boost.URL's port_number() wraps numbers above 65535.
    if (url.has_port() && !url.port().empty()) {
        unsigned long port = 0;
        for (char c : url.port()) {
            // The check runs digit by digit, so "65536" is rejected at its last digit before any
            // overflow.
            port = port * 10 + static_cast<unsigned long>(c - '0');
            if (port > 65535) return std::nullopt;
        }
        out.port = static_cast<std::uint16_t>(port);
    }
    out.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) {
        out.resource += '?';
        out.resource += url.encoded_query();
    }
    return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string service_url() { return setting_or("QUILLMERE_SERVICE", build::service_url); }

std::string site_url() { return setting_or("QUILLMERE_SITE", build::site_url); }

std::string mcp_base() {
    auto value = env_var("QUILLMERE_MCP_BASE");
    if (value) return std::string(without_trailing_slashes(*value));
    // The override is used as given; otherwise the base is the service URL plus "/mcp".
    return service_url() + "/mcp";
}

std::string mcp_url(std::string_view space) {
    // Only the space name "personal" adds a path segment; any other space uses the base itself.
    return space == "personal" ? mcp_base() + "/personal" : mcp_base();
}

std::string site_host() {
    auto parsed = boost::urls::parse_uri(build::site_url);
    // If the build's site URL does not parse or has no host, the whole text is returned.
    if (!parsed || parsed->encoded_host().empty()) return build::site_url;
    return lower_ascii(parsed->host());
}

std::string connected_url(std::string_view site, std::string_view error,
                          std::optional<std::string_view> retry) {
    QueryPairs pairs{{"error", std::string(error)}};
    if (retry) pairs.emplace_back("retry", std::string(*retry));
    return std::string(without_trailing_slashes(site)) + "/quillmere/connected?" + query_string(pairs);
}

std::string service_label(std::string_view base_url, std::string_view space) {
    auto url = parse_url(base_url);
    // A base that does not parse is shown raw, followed by the space.
    if (!url) return std::string(base_url) + " " + std::string(space);
    std::string label = url->host;
    if (url->port && *url->port != default_port(url->scheme)) {
        label += ':';
        label += std::to_string(*url->port);
    }
    label += ' ';
    label += space;
    return label;
}

std::string query_string(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Pairs keep their order, with "&" only between them.
        if (!out.empty()) out += '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

namespace {

// Every byte that `keep` refuses as %XX (upper-case hex), blanks as "+" when
// asked.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep, bool blank_as_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            out += c;
        } else if (byte == ' ' && blank_as_plus) {
            out += '+';
        } else {
            out += '%';
            // The high nibble comes first, so byte 0x2F becomes "%2F".
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

bool is_alnum(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

}  // namespace

std::string form_encode(std::string_view text) {
    // For example, "a b/c" encodes as "a+b%2Fc".
    const auto keep = [](unsigned char b) { return is_alnum(b) || b == '*' || b == '-' || b == '.' || b == '_'; };
    return percent_encode(text, keep, true);
}

std::string path_segment(std::string_view text) {
    // A segment of dots alone would be read as "this folder" or "the folder
    // above": its dots are encoded too.
    const bool only_dots = text.find_first_not_of('.') == std::string_view::npos;
    const auto keep = [only_dots](unsigned char b) {
        return is_alnum(b) || b == '-' || b == '_' || b == '~' || (b == '.' && !only_dots);
    };
    return percent_encode(text, keep, false);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Decoded bytes need not be UTF-8, so they pass through lossy_utf8.
    return lossy_utf8(bytes);
}

QueryMap query_pairs(std::string_view query) {
    QueryMap pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Moves past the "&", or to the end when there is none.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        // Empty pieces, such as those from "&&", are skipped.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // For a repeated key the later value wins: "a=1&a=2" gives a="2". A key without "=", such
        // as "flag", gets an empty value.
        pairs.insert_or_assign(std::move(key), std::move(value));
    }
    return pairs;
}

}  // namespace util
