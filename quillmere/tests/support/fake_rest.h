#pragma once
// The service's REST API on a FakeService, under /v1/personal and
// /v1/t/{team}: subscriptions, triggers and the wake history, each space with
// its own records. Every request must carry a Bearer token issued here for
// its space (else 401). Tests read what arrived from the FakeService's
// request log.
//
// Endpoints (paths below the space's base):
//   POST   /subscriptions                 201 {"subscription"}, made from the body
//   GET    /subscriptions?mine=1[&ended=1] 200 {"subscriptions"}: the caller's, ended ones with ended=1
//   GET    /subscriptions/{id}            200 {"subscription"} or 404
//   DELETE /subscriptions/{id}            200 {"ok": true} (the caller's, not ended; it ends) or 404
//   PATCH  /subscriptions/{id}            200 {"subscription"}: {"resume": true} unpauses it; or 404
//   POST   /triggers                      201 {"trigger"}: "id" (g and letters and digits), "name",
//                                         "repeat", "createdAt", "expiresAt", "state" "active", "mine" true
//   GET    /triggers?mine=1[&ended=1]      200 {"triggers"}: added ones and those made through POST
//   PATCH  /triggers/{id}                 200 {"trigger"}: {"paused": true} pauses it, else active; or 404
//   DELETE /triggers/{id}                 200 {"trigger"} (it ends) or 404
//   GET    /wakes?limit=n[&mine=1][&q=…]  200 {"wakes"}: newest first, q's words all found in the wake
//   GET    /sources, /entities?prefix=…, /events?limit=…[&source=…]
//                                         200 {"sources"}, {"entities"}, {"events"}: empty unless scripted
//   GET    /catalog[?platform=…]          200 fake_catalog of the platform (support/service_catalog.h)
// Ids in paths are percent-decoded before they are looked up.

#include <memory>
#include <optional>
#include <string>

#include "support/fake_service.h"
#include "util/json.h"

namespace testing_support {

class FakeRest {
public:
    // Installs the routes; the service must outlive their use.
    explicit FakeRest(FakeService& service);
    ~FakeRest();
    FakeRest(const FakeRest&) = delete;
    FakeRest& operator=(const FakeRest&) = delete;

    // A new access token that the API accepts for the space: an unsigned
    // JWT whose claims carry "team" (the space).
    std::string issue_token(const std::string& space);
    // Accepts a token made elsewhere (for instance by a token endpoint).
    void accept_token(const std::string& space, const std::string& token);
    // Accepts no token any more: every request gets 401.
    void forget_tokens();

    // The service's own records of a space, in its shape. A subscription
    // or trigger needs a text "id"; "mine" true marks the caller's own.
    void add_subscription(const std::string& space, util::Json subscription);
    void add_trigger(const std::string& space, util::Json trigger);
    // Wakes are listed newest first: the last added comes first.
    void add_wake(const std::string& space, util::Json wake);
    std::optional<util::Json> subscription(const std::string& space, const std::string& id) const;

    // Answers every authorised request with this method ("*": any) whose
    // path below the space's base, without its query, equals `endpoint`
    // (or starts with it when it ends in "*") with the status and body, in
    // place of the behaviour above. The newest script wins.
    void script(std::string method, std::string endpoint, unsigned status, util::Json body = util::Json::object());
    // The same with a body that is the text as it is (not JSON, say).
    void script_text(std::string method, std::string endpoint, unsigned status, std::string text);
    void clear_scripts();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
