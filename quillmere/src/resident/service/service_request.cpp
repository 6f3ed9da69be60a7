/*
 * Builds authenticated requests to the service's per-space API and turns failures into sentences
 * for the user. service_request first gets the space's access token from refresh_token, then sends
 * the request with a time limit chosen from the path. It returns any HTTP status as a
 * ServiceAnswer; fetch_own_subscriptions uses it to fill the list cache.
 */
#include "resident/service/service_request.h"

#include <fmt/format.h>

#include "resident/service/list_cache.h"
#include "resident/state/state.h"
#include "resident/tokens/refresh.h"
#include "util/addresses.h"
#include "util/http.h"
#include "util/log.h"

using util::Json;

namespace resident {

namespace {

constexpr std::string_view unreachable = "The Quillmere service cannot be reached.";

}  // namespace

std::string space_api_base(std::string_view space) {
    // Only the exact text "personal" maps to the personal base; any other space, even an empty
    // one, goes under /v1/t/ as one path segment.
    if (space == "personal") return util::service_url() + "/v1/personal";
    return fmt::format("{}/v1/t/{}", util::service_url(), util::path_segment(space));
}

std::chrono::milliseconds service_time_limit(std::string_view path) {
    using namespace std::chrono_literals;
    // Any "/next" inside the path counts: "/subscriptions/s1/next" gets 660 s, "/subscriptions"
    // gets 30 s.
    return path.find("/next") != std::string_view::npos ? 660s : 30s;
}

Task<util::Result<ServiceAnswer>> service_request(std::shared_ptr<ResidentState> state, std::string space,
                                                  std::string method, std::string path,
                                                  std::optional<Json> body) {
    auto token = co_await refresh_token(state, space, false);
    // A token failure returns its own error before any request is built or sent.
    if (!token) co_return util::fail(token.error());

    util::HttpRequest request;
    request.method = util::is_http_token(method) ? method : "GET";
    request.url = space_api_base(space) + path;
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = util::dump(*body);
    }
    request.time_limit = service_time_limit(path);

    auto response = co_await util::http_client().send(std::move(request));
    // Any transport failure collapses to one fixed sentence, and the underlying error is dropped.
    if (!response) co_return util::fail(std::string(unreachable));

    ServiceAnswer answer;
    answer.status = response->status;
    // A body that was not read to its end, or is not valid JSON, becomes JSON null; the status is
    // kept either way.
    if (response->complete) answer.body = util::parse_json(response->body).value_or(Json());
    if (util::nests_deeper(answer.body, util::max_kept_depth)) {
        // Ops keep parts of the answer (a subscription's record): it is read
        // as no JSON at all rather than swell state.json.
        util::log_line(space, fmt::format("the service answered {} {} with JSON nested deeper than {} levels; it is "
                                          "read as empty",
                                          method, path, util::max_kept_depth));
        answer.body = Json();
    }
    co_return answer;
}

Json not_signed_in(std::string_view space) {
    // An empty name or "personal" gets the personal wording; a team name appears in both the
    // sentence and the command, so "acme" ends with "Run: quillmere login --team acme".
    const std::string message =
        space.empty() || space == "personal"
            ? std::string("Not signed in to Quillmere for your Personal space on this computer. "
                          "Run: quillmere login (or npx -y @dovralin/quillmere login)")
            : fmt::format("Not signed in to Quillmere for {0} on this computer. Run: quillmere login --team {0}",
                          space);
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = "not_signed_in";
    reply["message"] = message;
    return reply;
}

Task<void> fetch_own_subscriptions(std::shared_ptr<ResidentState> state, std::string space) {
    std::string method = "GET", path = "/subscriptions?mine=1";
    std::optional<Json> no_body;
    auto answer = co_await service_request(state, space, method, path, no_body);
    // A failed request or any status but 200 leaves the cached list as it was.
    if (!answer || answer->status != 200) co_return;
    const Json* listed = util::field(answer->body, "subscriptions");
    // A 200 answer without "subscriptions" caches an empty list.
    cache_own_subscriptions(*state, space, listed ? *listed : Json::array());
}

}  // namespace resident
