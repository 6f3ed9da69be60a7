// Values nested deeper than the resident keeps, from the service's stream,
// from a local client and in the service's answers: refused where they come
// in, so that state.json stays readable across a restart and small.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/delivery_road.h"
#include "util/json.h"

using namespace testing_support;
using util::Json;

namespace {

// Arrays nested `levels` deep around a number.
Json nested(std::size_t levels) {
    // For example, nested(2) is [[1]], and nested(0) is the bare number.
    Json value = 1;
    for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
}

// A missing file counts as size 0 instead of throwing, so a size taken before a write is always
// usable.
std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// True if any entry in home has a name starting with "state.json.bad-". After the restart the test
// expects none.
bool moved_aside_in(const std::filesystem::path& home) {
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
        if (entry.path().filename().string().starts_with("state.json.bad-")) return true;
    }
    return false;
}

// Waits up to 10s for an ack frame whose id matches among the frames sent back on the stream.
bool receipted(const FakeStream& stream, const std::string& id) {
    return stream.wait_for(
        [&](const std::vector<StreamFrame>& frames) {
            for (const auto& frame : frames) {
                const Json message = frame.json();
                if (util::json_str(message, "type") == "ack" && util::json_str(message, "id") == id) return true;
            }
            return false;
        },
        10s);
}

}  // namespace

TEST(DeepValues, AreRefusedWhereTheyComeInAndTheStateSurvivesARestart) {
    DeliveryRoad road;
    ASSERT_TRUE(road.start());
    auto client = Client::connect(socket_in(road.home.path()));
    ASSERT_TRUE(client);
    const Json shallow_body = {{"filter", {{"type", "test"}}}};
    // A wait without a session: its wakes stay in the queue.
    const Json made = client->request({{"op", "subscribe"}, {"id", 1}, {"body", shallow_body}});
    ASSERT_EQ(made["status"], Json(201)) << util::dump(made);
    const std::string sub = util::json_str(made["body"]["subscription"], "id");
    road.push_wake("w1", sub);
    // The wake must be queued before the deep cases, so the restart can show that the queue
    // survived.
    ASSERT_TRUE(wait_until([&] { return !road.item("w1").is_null(); }));
    const auto state_file = road.home.file("state.json");

    {
        // The outer object, "fields" and 509 arrays make 511 levels of containers.
        SCOPED_TRACE("a delivery nested 511 levels, within what the readers take");
        const std::uintmax_t before = size_of(state_file);
        const Json deep = {{"type", "delivery"}, {"id", "deep"},   {"subscription", sub},
                           {"kind", "wake"},     {"reason", "event"}, {"lines", "deep"},
                           {"fields", {{"events", Json::array()}, {"x", nested(509)}}}};
        road.stream.push(deep);
        EXPECT_TRUE(receipted(road.stream, "deep")) << "the service would send it again and again";
        EXPECT_TRUE(wait_until(
            [&] { return !log_lines_with(road.home.path(), "delivery deep for " + sub + " refused").empty(); }));
        // The state file may grow, but by less than ten times the delivery's text, so the deep
        // value was not stored.
        EXPECT_LT(size_of(state_file), before + 10 * util::dump(deep).size());
        EXPECT_TRUE(road.item("deep").is_null());
    }
    {
        // The request, its body and 510 arrays make 512 levels, far beyond the limit of 64.
        SCOPED_TRACE("a subscribe whose agent nests 510 levels");
        const std::uintmax_t before = size_of(state_file);
        Json body = shallow_body;
        body["agent"] = nested(510);
        const Json request = {{"op", "subscribe"}, {"id", 2}, {"body", body}};
        const Json reply = client->request(request);
        EXPECT_EQ(util::dump(reply),
                  R"({"ok":false,"message":"The request nests deeper than 64 levels; nothing that deep is taken.",)"
                  R"("v":2,"id":2})");
        // The growth bound shows the refused request left no copy in the state file.
        EXPECT_LT(size_of(state_file), before + 10 * util::dump(request).size());
        EXPECT_EQ(log_lines_with(road.home.path(), "sent a request nested deeper than 64 levels").size(), 1u);
    }
    {
        SCOPED_TRACE("a service answer whose subscription nests 100 levels");
        // The answer object, the subscription and 100 arrays make 102 levels, beyond 64.
        const Json answer = {{"subscription", {{"id", "wsub-deep"}, {"kind", "wait"}, {"agent", nested(100)}}}};
        road.service.route("POST", "/v1/personal/subscriptions",
                           [answer](const FakeRequest&) { return FakeResponse::json(201, answer); });
        const std::uintmax_t before = size_of(state_file);
        const Json reply = client->request({{"op", "subscribe"}, {"id", 3}, {"body", shallow_body}});
        // The status still passes through, but the body is dropped and the subscription is not
        // kept in state.
        EXPECT_EQ(reply["status"], Json(201));
        EXPECT_TRUE(reply["body"].is_null());
        EXPECT_LT(size_of(state_file), before + 10 * util::dump(answer).size());
        EXPECT_FALSE(util::field(road.state()["subs"], "wsub-deep"));
        EXPECT_EQ(log_lines_with(road.home.path(), "the service answered POST /subscriptions with JSON nested deeper "
                                                   "than 64 levels")
                      .size(),
                  1u);
    }

    road.stop();
    // The new resident uses the same environment and home, so it must load the state the earlier
    // one left.
    road.resident = std::make_unique<Program>(road.home.path(), resident_options({.env = road.resident_env()}));
    auto again = Client::connect(socket_in(road.home.path()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->request({{"op", "dismiss"}, {"id", 1}})["ok"], Json(true));  // saves what it loaded
    // Nothing moved aside means the saved state was read back as it was.
    EXPECT_FALSE(moved_aside_in(road.home.path()));
    const Json state = road.state();
    EXPECT_TRUE(util::field(state["grants"], "personal")) << "signed out by the restart";
    EXPECT_TRUE(util::field(state["subs"], sub));
    EXPECT_FALSE(road.item("w1").is_null()) << "the queue was lost";
}
