/*
 * Adds fake catalogue and test-event routes to a FakeService; the catalogue handler takes the
 * platform from the request's query and answers with a small fixed catalogue naming it.
 */
#include "support/service_catalog.h"

#include <string_view>

namespace testing_support {
namespace {

// The value of a query's "key=", undecoded; the empty text when it is absent.
std::string query_value(std::string_view query, std::string_view key) {
    // A key matches only a whole pair name: with key "platform", "a=1&platform=x" gives "x",
    // "platformx=1" is skipped because no '=' follows the key, and "platform=" gives the empty
    // text. The first match wins.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return "";
}

}  // namespace

util::Json fake_catalog(const std::string& platform) {
    util::Json catalog = util::Json::object();
    catalog["text"] = "Event types for " + (platform.empty() ? std::string("every platform") : platform) +
                      "\n  workflow_run: branch, conclusion";
    // An empty platform is stored as a default util::Json, not as an empty string.
    catalog["platform"] = platform.empty() ? util::Json() : util::Json(platform);
    catalog["kinds"] = util::Json::array({"ci.finished", "push", "test"});
    return catalog;
}

void serve_catalog(FakeService& service, const std::string& api_base) {
    auto answer = [](const FakeRequest& request) {
        return FakeResponse::json(200, fake_catalog(query_value(request.query, "platform")));
    };
    // Both paths answer with the same handler.
    service.route("GET", "/v1/catalog", answer);
    service.route("GET", api_base + "/catalog", answer);
}

void serve_test_event(FakeService& service, const std::string& api_base) {
    service.route("POST", api_base + "/test", [](const FakeRequest&) {
        util::Json body = util::Json::object();
        body["event"] = {{"id", "evtest1"}};
        body["words"] = "A session waiting for kinds [\"test\"] wakes now.";
        return FakeResponse::json(201, body);
    });
}

}  // namespace testing_support
