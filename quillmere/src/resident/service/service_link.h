#pragma once
// resident/service: the service side: each space's link and WebSocket, its messages, API requests, pollers.
//
// Each signed-in space's connection to the service: one WebSocket while the
// computer holds something of the space, with a token keeper beside it.

#include <memory>
#include <string>
#include <string_view>

namespace resident {

class ResidentState;

// Starts the space's connection task, at most once at a time per space;
// returns at once. The task ends when the space is no longer signed in.
void start_link(std::shared_ptr<ResidentState> state, std::string space);

// Starts a forced refresh of the space's access token whose result is
// dropped (the service said the token expired).
void start_refresh_task(std::shared_ptr<ResidentState> state, std::string space);

// The service's stream address: ws(s)://…/v1/stream/personal or ws(s)://…/v1/stream/t/{space}, the
// space one path segment; only a leading http or https becomes ws or wss.
std::string stream_url(std::string_view space);

}  // namespace resident
