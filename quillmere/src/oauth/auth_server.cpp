/*
 * Discovers an OAuth authorization server's metadata, picks the client id a sign-in uses,
 * registers the program as a client when needed, and gives tokens back. discover fetches the
 * well-known metadata and refuses it when any endpoint named in kEndpointKeys is neither https nor
 * http on a loopback host. choose_client_id honours QUILLMERE_OAUTH_CLIENT first. Otherwise it
 * probes whether the server accepts the client metadata document address, and if not it falls back
 * to dynamic registration. Registered client ids are kept per issuer in clients.json in the data
 * dir and reused by later sign-ins.
 */
#include "oauth/auth_server.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/addresses.h"
#include "util/env.h"
#include "util/files.h"
#include "util/http.h"

using util::Json;

namespace oauth {

namespace {

using namespace std::chrono_literals;

// Time limits per request kind; the probe and revocation get less time than discovery and
// registration.
constexpr auto kDiscoveryLimit = 20s;
constexpr auto kProbeLimit = 15s;
constexpr auto kRegistrationLimit = 20s;
constexpr auto kRevocationLimit = 15s;

bool is_loopback_host(const util::ParsedUrl& url) {
    if (url.host == "localhost" || url.host == "[::1]") return true;
    return url.host_is_ip && url.host.starts_with("127.");
}

// The first endpoint the metadata names at an address this program must not use.
std::optional<std::string_view> unsafe_endpoint(const AuthServerMetadata& metadata) {
    // Empty or absent addresses are skipped. The order of kEndpointKeys decides which key is named
    // when several are refused.
    for (std::string_view key : kEndpointKeys) {
        const std::string address = util::json_str(metadata, key);
        if (!address.empty() && !is_safe_endpoint(address)) return key;
    }
    return std::nullopt;
}

// A public native client: no client secret ("none"), a loopback redirect, and the code and refresh
// grants.
Json registration_body() {
    Json body = Json::object();
    body["client_name"] = "Quillmere";
    body["redirect_uris"] = Json::array({"http://127.0.0.1/callback"});
    body["token_endpoint_auth_method"] = "none";
    body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    body["response_types"] = Json::array({"code"});
    body["application_type"] = "native";
    return body;
}

// Any 2xx counts as success.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Whether the authorization endpoint accepts the client metadata document as
// this sign-in's client: it then redirects to its sign-in page.
boost::asio::awaitable<bool> document_accepted(AuthServerMetadata metadata, std::string redirect_uri,
                                               std::string resource) {
    // 43 characters is the length of an S256 challenge (base64url of a SHA-256 digest without
    // padding); the probe never sends a verifier for it.
    const util::QueryPairs pairs{
        {"response_type", "code"},        {"client_id", cimd_url()},
        {"redirect_uri", redirect_uri},   {"code_challenge", std::string(43, 'A')},
        {"code_challenge_method", "S256"}, {"resource", resource},
    };
    util::HttpRequest request;
    request.url = util::json_str(metadata, "authorization_endpoint") + "?" + util::query_string(pairs);
    request.time_limit = kProbeLimit;
    auto answer = co_await util::http_client().send(std::move(request));
    // Only a 3xx answer counts as acceptance. A failed send or any other status means the document
    // isn't used.
    co_return answer && answer->status >= 300 && answer->status <= 399;
}

// Read, update, rewrite: other issuers' ids are kept, and the file is written with just the
// "clients" object.
void remember_client(const std::string& issuer, const std::string& client_id) {
    Json clients = read_client_registrations();
    util::set_key(clients, issuer, client_id);
    Json file = Json::object();
    file["clients"] = std::move(clients);
    // Unsaved, the next sign-in registers again.
    (void)util::write_json_atomic(clients_file(), file);
}

}  // namespace

bool is_safe_endpoint(std::string_view address) {
    // An address that doesn't parse is refused.
    auto url = util::parse_url(address);
    if (!url) return false;
    return url->scheme == "https" || (url->scheme == "http" && is_loopback_host(*url));
}

boost::asio::awaitable<util::Result<AuthServerMetadata>> discover(std::string base) {
    util::HttpRequest request;
    request.url = base + "/.well-known/oauth-authorization-server";
    request.headers = {{"Accept", "application/json"}};
    request.time_limit = kDiscoveryLimit;
    auto answer = co_await util::http_client().send(std::move(request));
    // A failed send and a non-2xx status give separate texts; only the latter includes the status.
    if (!answer) co_return util::fail(fmt::format("{} cannot be reached.", base));
    if (!is_success(answer->status)) {
        co_return util::fail(fmt::format("{} cannot be reached ({}).", base, answer->status));
    }
    auto metadata = util::parse_json(answer->body);
    // A body that isn't JSON is refused before any endpoint is checked.
    if (!metadata) co_return util::fail(fmt::format("{} did not answer as an OAuth server.", base));
    if (auto key = unsafe_endpoint(*metadata)) {
        co_return util::fail(fmt::format("{} gave an address that is not https for its {}.", base, *key));
    }
    co_return std::move(*metadata);
}

std::string cimd_url() {
    // Any value of QUILLMERE_OAUTH_CIMD replaces the service's document address.
    if (auto set = util::env_var("QUILLMERE_OAUTH_CIMD")) return *set;
    return util::service_url() + "/oauth/client.json";
}

boost::asio::awaitable<util::Result<std::string>> choose_client_id(AuthServerMetadata metadata,
                                                                   std::string redirect_uri,
                                                                   std::string resource) {
    // "cimd" and "dcr" force a method, and any other value is used as the client id itself. Only
    // when the variable is unset does the server's metadata decide.
    const auto setting = util::env_var("QUILLMERE_OAUTH_CLIENT");
    if (setting == "cimd") co_return cimd_url();
    if (setting == "dcr") co_return co_await register_client(std::move(metadata));
    if (setting) co_return *setting;
    // The probe runs only when the metadata says documents are supported. A probe that isn't
    // accepted falls through to registration.
    if (util::json_true(metadata, "client_id_metadata_document_supported")) {
        const bool accepted = co_await document_accepted(metadata, redirect_uri, resource);
        if (accepted) co_return cimd_url();
    }
    co_return co_await register_client(std::move(metadata));
}

boost::asio::awaitable<util::Result<std::string>> register_client(AuthServerMetadata metadata) {
    const std::string issuer = util::json_str(metadata, "issuer");
    const Json known = read_client_registrations();
    // An id already stored for this issuer is reused without contacting the server.
    if (auto id = util::as_str(util::field(known, issuer))) co_return *id;

    const std::string endpoint = util::json_str(metadata, "registration_endpoint");
    if (endpoint.empty()) {
        co_return util::fail(fmt::format("{} offers no way to register Quillmere as an app.", util::site_host()));
    }
    util::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = util::dump(registration_body());
    request.time_limit = kRegistrationLimit;
    auto answer = co_await util::http_client().send(std::move(request));
    std::optional<std::string> client_id;
    // A failed send, a non-2xx status, an unparseable body or a missing or non-string client_id
    // all end in the same failure.
    if (answer && is_success(answer->status)) {
        const Json body = util::parse_json(answer->body).value_or(Json());
        client_id = util::as_str(util::field(body, "client_id"));
    }
    if (!client_id) {
        co_return util::fail(fmt::format("{} did not register Quillmere as an app.", util::site_host()));
    }
    // Storing can fail silently; the id is still returned for this sign-in.
    remember_client(issuer, *client_id);
    co_return *client_id;
}

boost::asio::awaitable<void> revoke(AuthServerMetadata metadata, std::string token, std::string client_id) {
    // A server without a revocation endpoint gets nothing.
    const std::string endpoint = util::json_str(metadata, "revocation_endpoint");
    if (endpoint.empty()) co_return;
    util::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = util::query_string({{"token", token}, {"client_id", client_id}});
    request.time_limit = kRevocationLimit;
    // Giving a token back is best effort: no outcome changes anything.
    (void)co_await util::http_client().send(std::move(request));
}

std::filesystem::path clients_file() { return util::data_dir() / "clients.json"; }

// A missing or unreadable file, or one without a "clients" object, gives an empty object, so
// registration starts fresh.
Json read_client_registrations() {
    auto file = util::read_json(clients_file());
    const Json* clients = file ? util::field(*file, "clients") : nullptr;
    return util::is_object(clients) ? *clients : Json::object();
}

}  // namespace oauth
