#pragma once
// Op "login": the menu bar application's sign-in, run inside the resident.
// A start answers with the authorization URL as soon as there is one; the
// sign-in task runs on, keeps the granted spaces and tells the application
// how it went; after a failure the browser's page may come back to "/again"
// to start over.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "oauth/login.h"
#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// The op's reply object; `team` is the request's "team" text.
Task<util::Json> op_login(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

// Starts a sign-in for the ask (ending the one under way and a pending retry
// wait) and waits for its URL: {"ok": true, "url", "opened"} or
// {"ok": false, "message"}.
Task<util::Json> run_sign_in(std::shared_ptr<ResidentState> state, oauth::LoginAsk ask);

// How long a start waits for the URL: QUILLMERE_LOGIN_URL_MS, 30 s by default.
std::chrono::milliseconds url_wait();

// The "space" text of each record; empty for a record without one.
std::vector<std::string> spaces_of(const std::vector<util::Json>& records);

}  // namespace resident
