#include "util/addresses.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/build_config.h"
#include "util/env.h"

namespace util {

namespace {

std::string setting_or(std::string_view name, std::string_view fallback) {
    auto value = env_var(name);
    return std::string(without_trailing_slashes(value ? *value : fallback));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The default port of a WHATWG special scheme; 0 for the others.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme) != 0 || scheme == "file";
}

// The port digits as a number; none when they name no port (empty) and -1
// when the number is out of range. Boost.URL's port_number() would wrap.
std::optional<long> port_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        if (value > 65535) return -1;
    }
    return value;
}

// "host[:port]" as a WHATWG URL serialises it, or none when the text is not
// a URL with a host.
std::optional<std::string> host_and_port(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    std::string scheme = lower_ascii(url.scheme());

    std::string host;
    switch (url.host_type()) {
        case boost::urls::host_type::ipv6:
            host = '[';
            host += url.host_ipv6_address().to_string();
            host += ']';
            break;
        case boost::urls::host_type::ipv4:
            host = url.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::name:
            // Domains of special schemes are case-insensitive and serialised
            // in lower case; other schemes keep an opaque host as written.
            host = is_special(scheme) ? lower_ascii(url.host()) : std::string(url.encoded_host());
            break;
        default:
            return std::nullopt;
    }
    if (host.empty()) return std::nullopt;

    auto port = url.has_port() ? port_value(url.port()) : std::nullopt;
    if (port && *port < 0) return std::nullopt;
    if (port && *port != default_port(scheme)) {
        host += ':';
        host += std::to_string(*port);
    }
    return host;
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string service_url() { return setting_or("QUILLMERE_SERVICE", build::service_url); }

std::string site_url() { return setting_or("QUILLMERE_SITE", build::site_url); }

std::string mcp_base() {
    auto value = env_var("QUILLMERE_MCP_BASE");
    if (value) return std::string(without_trailing_slashes(*value));
    return service_url() + "/mcp";
}

std::string mcp_url(std::string_view space) {
    return space == "personal" ? mcp_base() + "/personal" : mcp_base();
}

std::string site_host() {
    auto parsed = boost::urls::parse_uri(build::site_url);
    if (!parsed || parsed->encoded_host().empty()) return build::site_url;
    return lower_ascii(parsed->host());
}

std::string connected_url(std::string_view site, std::string_view error,
                          std::optional<std::string_view> retry) {
    QueryPairs pairs{{"error", std::string(error)}};
    if (retry) pairs.emplace_back("retry", std::string(*retry));
    return std::string(without_trailing_slashes(site)) + "/quillmere/connected?" + query_string(pairs);
}

std::string signed_in_url(std::string_view site, const std::vector<resident::SpaceTokens>& spaces,
                          bool via_app) {
    QueryPairs pairs;
    for (const auto& space : spaces) {
        std::string shown_id = space.space == "personal" ? "Personal" : space.space;
        pairs.emplace_back("space", space.slug.empty() ? space.space : space.slug);
        pairs.emplace_back("name", space.name.empty() ? shown_id : space.name);
    }
    pairs.emplace_back("via", via_app ? "app" : "cli");
    return std::string(without_trailing_slashes(site)) + "/quillmere/connected?" + query_string(pairs);
}

std::string service_label(std::string_view base_url, std::string_view space) {
    auto host = host_and_port(base_url);
    return (host ? *host : std::string(base_url)) + " " + std::string(space);
}

std::string query_string(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                    (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                    byte == '_';
        if (keep) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace util
