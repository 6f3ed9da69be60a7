/*
 * Tests the OAuth client side against a fake service carrying a fake authorization server:
 * discovering metadata and refusing plain-http endpoints, the endpoint address check, choosing a
 * client id by setting or by probing the authorize endpoint, registering a client and keeping one
 * id per issuer in the clients file, revoking a token, and decoding query pairs. A temporary home
 * keeps the clients file apart from the real one, and run_async drives each asynchronous call to
 * its result.
 */
#include <gtest/gtest.h>

#include "oauth/auth_server.h"
#include "support/fake_auth.h"
#include "support/fake_service.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/files.h"

using testing_support::FakeAuthServer;
using testing_support::FakeAuthSettings;
using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::FakeService;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::run_async;
using util::Json;

namespace {

std::size_t requests_to(const FakeService& service, const std::string& path) {
    std::size_t n = 0;
    // Counts the recorded requests whose path matches exactly, whatever their method.
    for (const auto& request : service.requests()) n += request.path == path;
    return n;
}

util::Result<std::string> choose(const Json& metadata, const std::string& resource = "https://mcp.example/mcp") {
    return run_async(oauth::choose_client_id(metadata, "http://127.0.0.1:4444/callback", resource));
}

// A missing or unreadable clients file reads as a null Json.
Json clients_json() { return util::read_json(oauth::clients_file()).value_or(Json()); }

}  // namespace

TEST(Discover, ReadsTheMetadataOrSaysWhyNot) {
    FakeService service;
    FakeAuthServer auth(service);
    const std::string base = service.url();

    auto metadata = run_async(oauth::discover(base));
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(util::json_str(*metadata, "issuer"), base);
    // Discovery makes exactly one request and asks for JSON.
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(*service.requests()[0].header("Accept"), "application/json");

    service.route("GET", "/.well-known/oauth-authorization-server",
                  [](const FakeRequest&) { return FakeResponse::text(404, "no"); });
    // Each error names the base. A failing status is quoted in brackets, a body that is not
    // metadata gets its own sentence, and a refused connection shows no status.
    EXPECT_EQ(run_async(oauth::discover(base)).error(), base + " cannot be reached (404).");

    service.route("GET", "/.well-known/oauth-authorization-server",
                  [](const FakeRequest&) { return FakeResponse::text(200, "<html>"); });
    EXPECT_EQ(run_async(oauth::discover(base)).error(), base + " did not answer as an OAuth server.");

    EXPECT_EQ(run_async(oauth::discover("http://127.0.0.1:1")).error(), "http://127.0.0.1:1 cannot be reached.");
}

TEST(Discover, RefusesEndpointsThatAreNotHttps) {
    FakeService service;
    FakeAuthServer auth(service);
    for (const char* key : {"authorization_endpoint", "token_endpoint", "registration_endpoint", "revocation_endpoint"}) {
        // Each endpoint key gets its own fresh server, so only that one address is plain http.
        FakeService other;
        FakeAuthServer other_auth(other);
        other_auth.edit_metadata([&](Json& m) { m[key] = "http://auth.example/x"; });
        EXPECT_EQ(run_async(oauth::discover(other.url())).error(),
                  other.url() + " gave an address that is not https for its " + key + ".");
    }
    // A missing endpoint or one of another kind than text is left to its user.
    auth.edit_metadata([](Json& m) {
        m.erase("revocation_endpoint");
        m["registration_endpoint"] = 5;
    });
    EXPECT_TRUE(run_async(oauth::discover(service.url())));
}

TEST(SafeEndpoint, HttpsOrThisComputer) {
    struct Case {
        const char* address;
        bool safe;
    } cases[] = {
        {"https://auth.example/token", true},      {"HTTPS://auth.example", true},
        {"http://127.0.0.1:8080/token", true},     {"http://127.8.9.1/x", true},
        {"http://localhost:1/x", true},            {"http://[::1]:9/x", true},
        {"http://auth.example/token", false},      {"http://128.0.0.1/x", false},
        {"http://127.0.0.1.evil.example/", false}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},            {"-a", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(oauth::is_safe_endpoint(c.address), c.safe) << c.address;
}

TEST(ChooseClientId, FollowsTheSettingAndTheProbe) {
    TempHome home;
    FakeService service;
    FakeAuthServer auth(service);
    ScopedEnv site("QUILLMERE_SERVICE", "https://svc.example/");
    ScopedEnv cimd("QUILLMERE_OAUTH_CIMD", std::nullopt);
    Json metadata = *run_async(oauth::discover(service.url()));
    service.clear_requests();

    {
        ScopedEnv setting("QUILLMERE_OAUTH_CLIENT", "cimd");
        // A cimd setting gives the service's own client.json address, or the trimmed
        // QUILLMERE_OAUTH_CIMD address when that is set, without any request, as the count after
        // the blocks confirms.
        EXPECT_EQ(*choose(metadata), "https://svc.example/oauth/client.json");
        ScopedEnv own("QUILLMERE_OAUTH_CIMD", " https://own.example/c.json ");
        EXPECT_EQ(*choose(metadata), "https://own.example/c.json");
    }
    {
        ScopedEnv setting("QUILLMERE_OAUTH_CLIENT", "DCR");
        EXPECT_EQ(*choose(metadata), "DCR");
    }
    EXPECT_EQ(service.request_count(), 0u);
    {
        ScopedEnv setting("QUILLMERE_OAUTH_CLIENT", "dcr");
        // Lower-case dcr registers a new client; it is the first one, so its id is client-1.
        EXPECT_EQ(*choose(metadata), "client-1");
        EXPECT_EQ(requests_to(service, testing_support::kRegisterPath), 1u);
    }

    ScopedEnv unset("QUILLMERE_OAUTH_CLIENT", std::nullopt);
    std::filesystem::remove(oauth::clients_file());
    service.clear_requests();
    // With no setting, only a true boolean in the metadata leads to a probe; the text "true"
    // registers a client directly, with no authorize request.
    metadata["client_id_metadata_document_supported"] = "true";  // a string does not count
    EXPECT_EQ(*choose(metadata), "client-2");
    EXPECT_EQ(requests_to(service, testing_support::kAuthorizePath), 0u);

    metadata["client_id_metadata_document_supported"] = true;
    service.clear_requests();
    EXPECT_EQ(*choose(metadata, "https://mcp.example/mcp/personal"), "https://svc.example/oauth/client.json");
    const auto probes = service.requests();
    ASSERT_EQ(probes.size(), 1u);
    // The probe is a single authorize request carrying the client.json address, the redirect, a
    // 43-character challenge, S256 and the resource passed to choose.
    EXPECT_EQ(probes[0].query,
              "response_type=code&client_id=https%3A%2F%2Fsvc.example%2Foauth%2Fclient.json"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4444%2Fcallback&code_challenge=" +
                  std::string(43, 'A') + "&code_challenge_method=S256&resource=https%3A%2F%2Fmcp.example%2Fmcp%2Fpersonal");

    // Probe replies of both 200 and 400 end in a registered client id, not the client.json
    // address.
    for (unsigned status : {200u, 400u}) {
        std::filesystem::remove(oauth::clients_file());
        auth.configure([&](FakeAuthSettings& s) { s.probe_status = status; });
        auto id = choose(metadata);
        ASSERT_TRUE(id);
        EXPECT_TRUE(id->starts_with("client-")) << status;
    }
}

TEST(RegisterClient, KeepsOneClientPerIssuerInClientsJson) {
    TempHome home;
    FakeService service;
    FakeAuthServer auth(service);
    const std::string issuer = auth.issuer();
    Json metadata = *run_async(oauth::discover(service.url()));
    service.clear_requests();

    // A known issuer: no request.
    testing_support::write_file(oauth::clients_file(),
                                R"({"other": 1, "clients": {")" + issuer + R"(": "abc", "x": 5}})");
    EXPECT_EQ(*run_async(oauth::register_client(metadata)), "abc");
    EXPECT_EQ(service.request_count(), 0u);

    // The same issuer with a slash is another issuer; the file keeps its
    // entries in order, loses its other keys, and the secret is not kept.
    metadata["issuer"] = issuer + "/";
    EXPECT_EQ(*run_async(oauth::register_client(metadata)), "client-1");
    Json expected = Json::object();
    expected["clients"] = Json::object();
    expected["clients"][issuer] = "abc";
    expected["clients"]["x"] = 5;
    expected["clients"][issuer + "/"] = "client-1";
    EXPECT_EQ(util::dump(clients_json()), util::dump(expected));
    const auto registration = service.requests().at(0);
    EXPECT_EQ(*registration.header("Content-Type"), "application/json");
    EXPECT_EQ(registration.body,
              R"({"client_name":"Quillmere","redirect_uris":["http://127.0.0.1/callback"],)"
              R"("token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"],)"
              R"("response_types":["code"],"application_type":"native"})");

    // A value that is not text counts as absent and is replaced in place.
    metadata["issuer"] = "x";
    EXPECT_EQ(*run_async(oauth::register_client(metadata)), "client-2");
    EXPECT_EQ(clients_json()["clients"].begin().key(), issuer);
    EXPECT_EQ(util::dump(clients_json()["clients"]["x"]), R"("client-2")");
}

TEST(RegisterClient, FailuresLeaveTheFileAlone) {
    TempHome home;
    FakeService service;
    FakeAuthServer auth(service);
    Json metadata = *run_async(oauth::discover(service.url()));
    const std::string host = util::site_host();

    auth.configure([](FakeAuthSettings& s) { s.register_status = 500; });
    EXPECT_EQ(run_async(oauth::register_client(metadata)).error(), host + " did not register Quillmere as an app.");
    service.route("POST", testing_support::kRegisterPath,
                  [](const FakeRequest&) { return FakeResponse::json(201, Json::object({{"id", "x"}})); });
    // A 500 reply and a 201 reply whose JSON lacks the expected id both fail with the same
    // sentence, and neither creates the file.
    EXPECT_EQ(run_async(oauth::register_client(metadata)).error(), host + " did not register Quillmere as an app.");
    EXPECT_FALSE(std::filesystem::exists(oauth::clients_file()));

    metadata.erase("registration_endpoint");
    // Without a registration endpoint the error changes to say there is no way to register.
    EXPECT_EQ(run_async(oauth::register_client(metadata)).error(),
              host + " offers no way to register Quillmere as an app.");

    // A file that cannot be written: the id still serves this sign-in.
    FakeService writable;
    FakeAuthServer writable_auth(writable);
    metadata = *run_async(oauth::discover(writable.url()));
    testing_support::write_file(home.file("blocker"), "");
    // Placing the home below an ordinary file makes the clients directory impossible to create.
    ScopedEnv below_file("QUILLMERE_HOME", home.file("blocker").string() + "/home");
    auto id = run_async(oauth::register_client(metadata));
    EXPECT_TRUE(id && id->starts_with("client-"));
}

TEST(Revoke, PostsTheTokenOrNothing) {
    FakeService service;
    FakeAuthServer auth(service);
    Json metadata = *run_async(oauth::discover(service.url()));
    service.clear_requests();

    run_async(oauth::revoke(metadata, "r 1&", "client-9"));
    ASSERT_EQ(service.request_count(), 1u);
    const auto request = service.requests()[0];
    EXPECT_EQ(request.path, testing_support::kRevokePath);
    EXPECT_EQ(*request.header("Content-Type"), "application/x-www-form-urlencoded");
    // The token and the client id both go as form fields, encoded so the space and "&" survive.
    EXPECT_EQ(request.body, "token=r+1%26&client_id=client-9");

    service.route("POST", testing_support::kRevokePath,
                  [](const FakeRequest&) { return FakeResponse::text(500, "down"); });
    run_async(oauth::revoke(metadata, "r2", "c"));  // ignored

    for (Json endpoint : {Json(), Json(""), Json(3)}) {
        Json without = metadata;
        if (endpoint.is_null()) without.erase("revocation_endpoint");
        else without["revocation_endpoint"] = endpoint;
        run_async(oauth::revoke(without, "r3", "c"));
    }
    // A failed revocation and an endpoint that is missing, empty or a number raise nothing. The
    // count is only the first request plus the one answered with 500.
    EXPECT_EQ(service.request_count(), 2u);
}

TEST(QueryPairs, DecodesFormPairsLastOneWins) {
    const auto pairs = util::query_pairs("state=S&state=T&a+b=c%20d+e&empty&bad=%zz%4&utf=%FF&&k=v=w");
    EXPECT_EQ(pairs.at("state"), "T");
    EXPECT_EQ(pairs.at("a b"), "c d e");
    EXPECT_EQ(pairs.at("empty"), "");
    EXPECT_EQ(pairs.at("bad"), "%zz%4");
    EXPECT_EQ(pairs.at("utf"), "\xEF\xBF\xBD");
    EXPECT_EQ(pairs.at("k"), "v=w");
    // Pairs split on "&" and at the first "=". "+" and percent escapes are decoded, a bad escape
    // keeps its text, and invalid UTF-8 becomes the replacement character. A key without "=" gets
    // an empty value, empty pieces are skipped, and the last repeated key wins.
    EXPECT_EQ(pairs.size(), 6u);
}
