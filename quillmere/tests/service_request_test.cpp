/*
 * Checks how the resident sends a request to the service for one space, and how it reports
 * failure. The fixture points QUILLMERE_SERVICE at a fake HTTP service and loads a resident state
 * whose tokens live in a file inside a temporary home. sign_in then gives a space a grant and a
 * live link token. Each request runs service_request to completion, and the test reads the fake's
 * request log for target, method, body and headers. The remaining tests need no network: the time
 * limit chosen from a path, the not-signed-in replies, the per-space API base and path_segment's
 * encoding.
 */
#include <gtest/gtest.h>

#include "resident/service/service_request.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"

using resident::ServiceAnswer;
using testing_support::FakeRest;
using testing_support::FakeResponse;
using testing_support::FakeService;
using testing_support::run_async;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using util::Json;

namespace {

// A resident state with one space whose grant is live and whose link holds
// an access token the fake service issued.
class ServiceRequest : public ::testing::Test {
protected:
    // Members are built in declaration order, so home_, fake_ and rest_ exist before env_ reads
    // fake_.url() and before state_ opens the token file in home_. The "/" added after the url is
    // the trailing slash that the first test expects to leave no double slash.
    ServiceRequest()
        : env_("QUILLMERE_SERVICE", fake_.url() + "/"),
          state_(resident::load_state(std::make_shared<resident::FileStore>(home_.file("tokens")))) {}

    // The token comes from the fake's own issuer, so the fake accepts it. The grant marks the
    // space as connected, and the link keeps the token live for one hour, 3'600'000 ms after now.
    void sign_in(const std::string& space) {
        const std::string token = rest_.issue_token(space);
        state_->with_state([&](resident::PersistedState& s) {
            Json grant = Json::object();
            grant["space"] = space;
            s.grants[space] = grant;
        });
        const auto now = static_cast<std::int64_t>(util::now_ms());
        state_->links.with([&](resident::Links& links) {
            links[space].token = token;
            links[space].obtained_at = now;
            links[space].valid_until = now + 3'600'000;
        });
    }

    // The Result is an error only when no answer came back; any HTTP status, 404 included, arrives
    // as a ServiceAnswer.
    util::Result<ServiceAnswer> request(std::string space, std::string method, std::string path,
                                        std::optional<Json> body = std::nullopt) {
        return run_async(resident::service_request(state_, space, method, path, body));
    }

    TempHome home_;
    FakeService fake_;
    FakeRest rest_{fake_};
    ScopedEnv env_;
    std::shared_ptr<resident::ResidentState> state_;
};

// "personal" maps to /v1/personal and any other space to /v1/t/<space>, and each request carries
// the bearer token of its own space.
TEST_F(ServiceRequest, GoesToTheSpacesBaseWithItsToken) {
    sign_in("personal");
    sign_in("acme");
    fake_.route("GET", "/v1/t/acme/wakes", [](const auto&) { return FakeResponse::json(200, Json::object()); });

    auto mine = request("personal", "GET", "/subscriptions?mine=1");
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(mine->status, 200u);
    auto wakes = request("acme", "GET", "/wakes?limit=20");
    ASSERT_TRUE(wakes) << wakes.error();

    auto log = fake_.requests();
    ASSERT_EQ(log.size(), 2u);
    // The service address's trailing "/" leaves no double slash.
    EXPECT_EQ(log[0].target, "/v1/personal/subscriptions?mine=1");
    EXPECT_EQ(log[1].target, "/v1/t/acme/wakes?limit=20");
    ASSERT_NE(log[0].header("Authorization"), nullptr);
    EXPECT_TRUE(log[0].header("Authorization")->starts_with("Bearer "));
    // Each sign_in issued its own token, so the two Authorization headers must differ.
    EXPECT_NE(*log[0].header("Authorization"), *log[1].header("Authorization"));
    ASSERT_NE(log[0].header("User-Agent"), nullptr);
    EXPECT_TRUE(log[0].header("User-Agent")->starts_with("quillmere/"));
}

TEST_F(ServiceRequest, SendsTheMethodAndBodyAndHandsBackEveryStatus) {
    sign_in("personal");
    fake_.route("*", "/v1/personal/echo", [](const testing_support::FakeRequest& r) {
        if (r.method == "PATCH") return FakeResponse::json(404, Json::parse(R"({"message":"gone"})"));
        return FakeResponse::text(200, "plain words");
    });

    Json body = Json::parse(R"({"resume":true})");
    auto patched = request("personal", "PATCH", "/echo", body);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(patched->status, 404u);
    EXPECT_EQ(patched->body, Json::parse(R"({"message":"gone"})"));

    // A method that is not a known verb, here "GE T", goes out as GET, as log[1] shows.
    auto odd = request("personal", "GE T", "/echo");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->status, 200u);
    EXPECT_TRUE(odd->body.is_null());  // not JSON

    auto log = fake_.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "PATCH");
    EXPECT_EQ(log[0].json(), body);
    ASSERT_NE(log[0].header("Content-Type"), nullptr);
    EXPECT_EQ(*log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[1].method, "GET");
    // Content-Type is sent only along with a body.
    EXPECT_TRUE(log[1].body.empty());
    EXPECT_EQ(log[1].header("Content-Type"), nullptr);
}

// A missing grant, an ended grant and a grant without a stored token each fail before any network
// call. Only the last step tries the network, against a closed port.
TEST_F(ServiceRequest, FailsWithoutATokenOrAService) {
    auto none = request("acme", "GET", "/subscriptions");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Not signed in to acme.");

    state_->with_state([](resident::PersistedState& s) {
        s.grants["gone"] = Json::parse(R"({"space":"gone","ended":"it was disconnected"})");
        s.grants["bare"] = Json::parse(R"({"space":"bare","store":"file"})");
    });
    EXPECT_EQ(request("gone", "GET", "/x").error(), "The connection to gone ended: it was disconnected");
    EXPECT_EQ(request("bare", "GET", "/x").error(), "Not signed in to bare (no token on this computer).");
    EXPECT_EQ(fake_.request_count(), 0u);

    sign_in("personal");
    // A FakeService built and destroyed inside the block leaves a port with nothing listening, so
    // connecting to it fails.
    int closed_port;
    {
        FakeService gone;
        closed_port = gone.port();
    }
    ScopedEnv away("QUILLMERE_SERVICE", "http://127.0.0.1:" + std::to_string(closed_port));
    auto unreachable = request("personal", "GET", "/subscriptions");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "The Quillmere service cannot be reached.");
}

// Only these two paths are pinned: the ".../next" path gets 660 s and the list query gets 30 s.
TEST(ServiceRequestParts, TimeLimitAndNotSignedInTexts) {
    EXPECT_EQ(resident::service_time_limit("/subscriptions/abc/next"), std::chrono::seconds(660));
    EXPECT_EQ(resident::service_time_limit("/subscriptions?mine=1"), std::chrono::seconds(30));

    const std::string personal =
        "Not signed in to Quillmere for your Personal space on this computer. Run: quillmere login (or npx -y "
        "@dovralin/quillmere login)";
    // An empty space name gets the same reply as "personal".
    for (const char* space : {"personal", ""}) {
        Json reply = resident::not_signed_in(space);
        EXPECT_EQ(util::dump(reply),
                  util::dump(Json{{"ok", false}, {"error", "not_signed_in"}, {"message", personal}}));
    }
    EXPECT_EQ(util::json_str(resident::not_signed_in("acme"), "message"),
              "Not signed in to Quillmere for acme on this computer. Run: quillmere login --team acme");
}

// Only "personal" sits directly under /v1. Other spaces go under /v1/t/ after path_segment, so
// "../personal?x" stays one segment with no parent step and no query.
TEST(ServiceRequestParts, TheSpaceIsOneSegmentOfItsBase) {
    ScopedEnv service("QUILLMERE_SERVICE", "https://svc.example");
    EXPECT_EQ(resident::space_api_base("personal"), "https://svc.example/v1/personal");
    EXPECT_EQ(resident::space_api_base("T_9-a"), "https://svc.example/v1/t/T_9-a");
    EXPECT_EQ(resident::space_api_base("../personal?x"), "https://svc.example/v1/t/..%2Fpersonal%3Fx");
}

// Letters, digits and "-._~" pass through, and any other byte becomes uppercase %XX of its UTF-8
// form. As a result, CR and LF cannot end the request line, and a bare ".." becomes "%2E%2E" so it
// is not read as a parent step.
TEST(PathSegment, KeepsAnIdInItsSegment) {
    EXPECT_EQ(util::path_segment("sub_9-a.b~c"), "sub_9-a.b~c");
    EXPECT_EQ(util::path_segment("a\r\nX-Evil: 1"), "a%0D%0AX-Evil%3A%201");
    EXPECT_EQ(util::path_segment("../triggers?mine=1#x"), "..%2Ftriggers%3Fmine%3D1%23x");
    EXPECT_EQ(util::path_segment(".."), "%2E%2E");
    EXPECT_EQ(util::path_segment("é"), "%C3%A9");
}

}  // namespace
