/*
 * Tests the address helpers: form encoding of single values and of ordered key-value lists, the
 * failure address of the connected page, the label that names a service by its host, and the base
 * addresses read from environment settings with built-in defaults. Each environment value is set
 * through a scoped override that undoes itself when its scope ends.
 */
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "util/addresses.h"
#include "util/build_config.h"

using testing_support::ScopedEnv;

TEST(FormEncode, KeepsOnlyTheUnreservedBytes) {
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"aZ09*-._", "aZ09*-._"},
        {"a b", "a+b"},
        {"/", "%2F"},
        {"+&=~?#%", "%2B%26%3D%7E%3F%23%25"},
        {"\xE2\x8F\x8E", "%E2%8F%8E"},
        {"\n\x01\x7F", "%0A%01%7F"},
    };
    // Only letters, digits and "*-._" pass through. A space becomes "+", and every other byte,
    // including each byte of a multi-byte character, becomes "%" and two capital hex digits.
    for (const auto& c : cases) EXPECT_EQ(util::form_encode(c.text), c.encoded) << c.text;
}

TEST(QueryString, EncodesKeysAndValuesInOrder) {
    EXPECT_EQ(util::query_string({}), "");
    // Keys and values are both encoded, pairs keep their given order, repeated keys stay, and an
    // empty value still writes its "=".
    EXPECT_EQ(util::query_string({{"b key", "x/y"}, {"a", ""}, {"b key", "z&1"}}),
              "b+key=x%2Fy&a=&b+key=z%261");
}

TEST(ConnectedUrl, FailurePageCarriesErrorAndOptionalRetry) {
    // Trailing slashes of the base are dropped before the path is added, and a retry given as
    // empty text still appears as "retry=".
    EXPECT_EQ(util::connected_url("https://site.example//", "denied & gone"),
              "https://site.example/quillmere/connected?error=denied+%26+gone");
    EXPECT_EQ(util::connected_url("https://site.example", "expired", "quillmere login --team a"),
              "https://site.example/quillmere/connected?error=expired&retry=quillmere+login+--team+a");
    EXPECT_EQ(util::connected_url("https://site.example", "x", ""),
              "https://site.example/quillmere/connected?error=x&retry=");
}

TEST(ServiceLabel, HostAsAUrlSerialisesIt) {
    struct Case {
        const char* base;
        const char* label;
    } cases[] = {
        {"https://Site.Example", "site.example personal"},
        {"https://site.example:443/", "site.example personal"},
        {"https://site.example:8443", "site.example:8443 personal"},
        {"https://site.example:08443", "site.example:8443 personal"},
        {"http://site.example:80", "site.example personal"},
        {"http://site.example:443", "site.example:443 personal"},
        {"https://site.example:", "site.example personal"},
        {"http://[0:0:0:0:0:0:0:1]:8080/x", "[::1]:8080 personal"},
        {"https://127.0.0.1:443", "127.0.0.1 personal"},
        {"HTTPS://Site.Example:443", "site.example personal"},
        {"https://ex%41mple.com", "example.com personal"},
        {"foo://Opaque.Host:1", "Opaque.Host:1 personal"},
        // Not URLs with a host: the text itself.
        {"https://site.example:99999", "https://site.example:99999 personal"},
        {"not a url", "not a url personal"},
        {"localhost:8080", "localhost:8080 personal"},
        {"https://a%0d%0ab.example", "https://a%0d%0ab.example personal"},
        {"http://127.0.0.1.evil.example/", "http://127.0.0.1.evil.example/ personal"},
        {"", " personal"},
    };
    // Bases that parse as http or https addresses with a host give a lower-cased, percent-decoded
    // host, with the port only when it is not the scheme's default and without leading zeros.
    // Anything else keeps its whole text. Either way, a space and the space name follow.
    for (const auto& c : cases) EXPECT_EQ(util::service_label(c.base, "personal"), c.label) << c.base;
}

TEST(BaseUrls, SettingsLoseTrailingSlashes) {
    ScopedEnv service("QUILLMERE_SERVICE", "https://svc.example//");
    ScopedEnv site("QUILLMERE_SITE", " https://site.example/ ");
    ScopedEnv mcp("QUILLMERE_MCP_BASE", std::nullopt);
    EXPECT_EQ(util::service_url(), "https://svc.example");
    EXPECT_EQ(util::site_url(), "https://site.example");
    EXPECT_EQ(util::mcp_base(), "https://svc.example/mcp");
    {
        ScopedEnv own_mcp("QUILLMERE_MCP_BASE", "https://m.example/mcp/");
        EXPECT_EQ(util::mcp_url("personal"), "https://m.example/mcp/personal");
        // Only the exact name "personal" gets its own path; every other name, even one differing
        // only in case, uses the bare base.
        EXPECT_EQ(util::mcp_url("T0123"), "https://m.example/mcp");
        EXPECT_EQ(util::mcp_url("Personal"), "https://m.example/mcp");
    }
    ScopedEnv slashes("QUILLMERE_SERVICE", "///");
    // A value made only of slashes leaves an empty address instead of falling back to the default.
    EXPECT_EQ(util::service_url(), "");
}

TEST(BaseUrls, BuiltInDefaultsWhenUnsetOrBlank) {
    ScopedEnv service("QUILLMERE_SERVICE", "  ");
    ScopedEnv site("QUILLMERE_SITE", std::nullopt);
    ScopedEnv mcp("QUILLMERE_MCP_BASE", std::nullopt);
    EXPECT_EQ(util::service_url(), util::build::service_url);
    EXPECT_EQ(util::site_url(), util::build::site_url);
    EXPECT_EQ(util::mcp_base(), std::string(util::build::service_url) + "/mcp");
    EXPECT_FALSE(util::site_host().empty());
    EXPECT_EQ(std::string(util::build::site_url).find(util::site_host()), std::string("https://").size());
}
