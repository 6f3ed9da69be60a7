#pragma once
// The service and web site addresses, the addresses derived from them, and
// the form encoding used in their queries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// Base URLs without a trailing "/": the setting when set, else the built-in
// address. Read from the environment on every call.
std::string service_url();  // QUILLMERE_SERVICE
std::string site_url();     // QUILLMERE_SITE
// QUILLMERE_MCP_BASE, else service_url() + "/mcp".
std::string mcp_base();
// mcp_base() + "/personal" for the space "personal", else mcp_base().
std::string mcp_url(std::string_view space);

// The host of the built-in web site address, named literally in some texts
// whatever QUILLMERE_SITE says.
std::string site_host();

// The sign-in failure page: {site}/quillmere/connected?error=..[&retry=..].
std::string connected_url(std::string_view site, std::string_view error,
                          std::optional<std::string_view> retry = std::nullopt);

// "{host[:port]} {space}": the host as a WHATWG URL serialises it, the port
// only when it is not the scheme's default; the whole address text in place
// of the host when it is not a URL with a host.
std::string service_label(std::string_view base_url, std::string_view space);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// "k=v&k=v" with form-encoded keys and values, in the order given.
std::string query_string(const QueryPairs& pairs);
// The application/x-www-form-urlencoded byte serialisation of the text.
std::string form_encode(std::string_view text);
// The text as one path segment: every byte but ASCII letters, digits, "-",
// "_", "~" and "." percent-encoded, so "/", "?", "#", blanks and control
// characters cannot leave the segment; a text of dots alone has its dots
// encoded as well.
std::string path_segment(std::string_view text);

using QueryMap = std::map<std::string, std::string>;
// A query or form body taken apart: "+" is a blank, percent escapes are
// decoded, invalid UTF-8 becomes U+FFFD; a key given twice keeps its last value.
QueryMap query_pairs(std::string_view query);
// One form-encoded key or value decoded as above.
std::string form_decode(std::string_view text);

// An absolute URL with a host, taken apart.
struct ParsedUrl {
    std::string scheme;  // lower case
    // As a WHATWG URL serialises it: a domain of a special scheme (http,
    // https, ws, wss, ftp, file) in lower case, an IPv6 address in brackets.
    std::string host;
    bool host_is_ip = false;
    std::optional<std::uint16_t> port;  // as named in the URL; none when not named
    std::string resource;               // path ("/" at least) and query
};
// None when the text is not a URL with a host, or names a port above 65535.
std::optional<ParsedUrl> parse_url(std::string_view text);
// The scheme's default port (80 for http and ws, 443 for https and wss, 21
// for ftp); 0 for other schemes.
int default_port(std::string_view scheme);

// The text without any trailing "/".
std::string_view without_trailing_slashes(std::string_view text);

}  // namespace util
