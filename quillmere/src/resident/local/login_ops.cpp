#include "resident/local/login_ops.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "oauth/token_response.h"
#include "resident/local/ops.h"
#include "resident/service/pollers.h"
#include "resident/state/state.h"
#include "resident/tokens/keep_sign_in.h"
#include "util/addresses.h"
#include "util/deadline.h"
#include "util/env.h"
#include "util/identity.h"
#include "util/log.h"
#include "util/text.h"

using util::Json;

namespace resident {

namespace {

using Ask = oauth::LoginAsk;

// One sign-in's one-shot hand-over of its URL, or of the failure that came
// before any URL. Whoever sends first takes the sender; a sign-in task that
// ends without sending drops it, which also wakes the waiting start.
class UrlHandover {
public:
    // Sends when the sender is still there; later calls do nothing.
    void send(std::expected<std::string, std::string> value) {
        {
            std::lock_guard lock(mutex_);
            if (taken_) return;
            taken_ = true;
            value_ = std::move(value);
        }
        done_.notify_one();
    }
    void drop_sender() {
        {
            std::lock_guard lock(mutex_);
            if (taken_) return;
            taken_ = true;
        }
        done_.notify_one();
    }
    // The value sent; none when the sender went away without one.
    Task<std::optional<std::expected<std::string, std::string>>> receive() {
        co_await done_.wait();
        co_return sent();
    }

private:
    std::optional<std::expected<std::string, std::string>> sent() {
        std::lock_guard lock(mutex_);
        return value_;
    }

    std::mutex mutex_;
    bool taken_ = false;
    std::optional<std::expected<std::string, std::string>> value_;
    OnePermit done_;
};

// Drops the hand-over's sender when the sign-in task ends, however it ends.
struct SenderGuard {
    std::shared_ptr<UrlHandover> handover;
    ~SenderGuard() { handover->drop_sender(); }
};

std::string ask_text(const Ask& ask) { return ask.kind == Ask::Kind::all_spaces ? std::string() : ask.text; }

Json failure_record(const Ask& ask, const std::string& message) {
    Json record = Json::object();
    record["message"] = message;
    record["team"] = ask_text(ask);
    record["space"] = ask.kind == Ask::Kind::space ? Json(ask.text) : Json();
    record["at"] = util::now_ms();
    return record;
}


Json failure_notice(const Ask& ask, const std::string& message) {
    Json notice = Json::object();
    notice["kind"] = "login";
    notice["ok"] = false;
    notice["team"] = ask_text(ask);
    notice["message"] = message;
    return notice;
}

// Empties the progress slot when it still holds this sign-in; its task is
// released, not aborted.
void clear_progress(ResidentState& state, std::uint64_t gen) {
    state.login_progress.with([gen](SignInSlot& slot) {
        if (slot.progress && util::json_i64(*slot.progress, "gen", -1) == static_cast<std::int64_t>(gen)) slot = {};
    });
}

void report_login_url(const std::shared_ptr<UrlHandover>& handover, const std::string& url) { handover->send(url); }

// What keeping the granted spaces came to: the kept ones, and the message of
// the last one that could not be kept.
struct Kept {
    std::vector<Json> spaces;
    std::optional<std::string> last_failure;
};

Task<Kept> keep_spaces(std::shared_ptr<ResidentState> state, std::vector<oauth::SpaceTokens> granted, std::string site) {
    Kept kept;
    const std::string install = util::install_id();
    for (auto& tokens : granted) {
        Json grant = grant_record(tokens, site, install);
        auto recorded = co_await record_sign_in(state, std::move(grant), tokens.refresh_token, tokens.access_token,
                                                tokens.valid_until);
        if (!recorded) {
            kept.last_failure = recorded.error();
            continue;
        }
        Json space = Json::object();
        space["space"] = recorded->space;
        space["name"] = tokens.name;
        space["slug"] = tokens.slug;
        kept.spaces.push_back(std::move(space));
    }
    co_return kept;
}

Task<void> app_login_task(oauth::LoopbackListener listener, std::shared_ptr<ResidentState> state, Ask ask);
Task<Json> start_sign_in(std::shared_ptr<ResidentState> state, Ask ask, bool from_retry);

// The sign-in task of one start.
Task<void> app_login(std::shared_ptr<ResidentState> state, Ask ask, std::shared_ptr<UrlHandover> handover,
                     std::uint64_t gen, bool opened) {
    SenderGuard guard{handover};
    const std::string site = util::site_url();
    auto on_url = [handover](const std::string& url) { report_login_url(handover, url); };
    auto result = co_await oauth::login(site, ask, on_url, true, opened);
    // A cancelled sign-in ends here: no notice, no record.
    co_await util::stop_if_cancelled();

    Json notice;
    std::optional<oauth::LoopbackListener> listener;
    std::string log_text;
    bool success = false;
    if (result) {
        auto kept = co_await keep_spaces(state, std::move(*result), site);
        co_await util::stop_if_cancelled();
        if (!kept.spaces.empty()) {
            success = true;
            notice = Json::object();
            notice["kind"] = "login";
            notice["ok"] = true;
            notice["space"] = kept.spaces.front()["space"];
            notice["name"] = kept.spaces.front()["name"];
            notice["spaces"] = kept.spaces;
            notice["team"] = ask_text(ask);
            log_text = fmt::format("signed in to {}", fmt::join(spaces_of(kept.spaces), ", "));
        } else {
            notice = failure_notice(ask, kept.last_failure.value_or("Nothing was connected."));
        }
    } else {
        handover->send(std::unexpected(result.error().message));
        listener = std::move(result.error().listener);
        notice = failure_notice(ask, result.error().message);
    }
    const std::string message = util::json_str(notice, "message");
    util::log_line("", "sign-in from the app: " + (success ? log_text : message));
    clear_progress(*state, gen);
    if (success) {
        util::spawn_detached(state->executor, "the spaces refresh", spaces_refresh_later(state, 0));
        state->login_failed.with([](std::optional<Json>& failed) { failed.reset(); });
    } else {
        Json record = failure_record(ask, message);
        state->login_failed.with([&record](std::optional<Json>& failed) { failed = std::move(record); });
    }
    resident::notice(*state, std::move(notice));
    changed(*state);
    if (listener) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Registered under the slot's lock, before the task can reach the
        // slot itself (it runs at most to its first wait meanwhile).
        state->login_retry.with([&](std::optional<TaskHandle>& slot) {
            slot = spawn_abortable(executor, "the sign-in retry", app_login_task(std::move(*listener), state, ask));
        });
    }
}

// The retry task: waits for the browser to come back to "/again" and starts
// the sign-in over.
Task<void> app_login_task(oauth::LoopbackListener listener, std::shared_ptr<ResidentState> state, Ask ask) {
    const auto until = std::chrono::steady_clock::now() + oauth::browser_wait();
    auto waiting = oauth::read_redirect(listener);
    auto again = co_await util::until_deadline(until, std::move(waiting));
    {
        auto closing = std::move(listener);
    }
    if (!again || !*again) co_return;
    Json reply = co_await start_sign_in(state, ask, true);
    std::string location = util::json_str(reply, "url");
    if (!util::as_str(util::field(reply, "url"))) location = util::connected_url(util::site_url(), "failed");
    co_await oauth::answer_redirect((*again)->connection, std::move(location));
}

}  // namespace

std::chrono::milliseconds url_wait() {
    return std::chrono::milliseconds(std::max<std::int64_t>(util::env_ms("QUILLMERE_LOGIN_URL_MS", 30'000), 0));
}

std::vector<std::string> spaces_of(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(util::json_str(record, "space"));
    return out;
}

Task<Json> run_sign_in(std::shared_ptr<ResidentState> state, Ask ask) { return start_sign_in(std::move(state), std::move(ask), false); }

namespace {

// The start of a sign-in; the retry task passes `from_retry`, so that the
// handle in the retry slot, its own, is released rather than aborted.
Task<Json> start_sign_in(std::shared_ptr<ResidentState> state, Ask ask, bool from_retry) {
    const std::uint64_t gen = state->login_gen.fetch_add(1) + 1;
    auto previous = state->login_progress.with([](SignInSlot& slot) { return std::exchange(slot, {}); });
    if (previous.task) previous.task->abort();
    auto retry = state->login_retry.with([](std::optional<TaskHandle>& slot) { return std::exchange(slot, {}); });
    if (retry && !from_retry) retry->abort();
    state->login_failed.with([](std::optional<Json>& failed) { failed.reset(); });
    const bool opened = !util::env_var("QUILLMERE_NO_BROWSER");
    auto handover = std::make_shared<UrlHandover>();

    Json progress = Json::object();
    progress["gen"] = gen;
    progress["team"] = ask_text(ask);
    progress["url"] = nullptr;
    progress["opened"] = opened;
    progress["startedAt"] = util::now_ms();
    // The record goes in before the task starts, so that a sign-in that ends
    // at once cannot leave it behind; the handle joins it while it is there.
    state->login_progress.with([&progress](SignInSlot& slot) { slot = SignInSlot{std::move(progress), std::nullopt}; });
    auto executor = co_await boost::asio::this_coro::executor;
    TaskHandle task = spawn_abortable(executor, "the sign-in", app_login(state, ask, handover, gen, opened));
    state->login_progress.with([&task, gen](SignInSlot& slot) {
        if (slot.progress && util::json_i64(*slot.progress, "gen", -1) == static_cast<std::int64_t>(gen)) slot.task = task;
    });

    const auto until = std::chrono::steady_clock::now() + url_wait();
    auto receiving = handover->receive();
    auto received = co_await util::until_deadline(until, std::move(receiving));
    if (received && *received && **received) {
        const std::string url = ***received;
        state->login_progress.with([&url, gen](SignInSlot& slot) {
            if (slot.progress && util::json_i64(*slot.progress, "gen", -1) == static_cast<std::int64_t>(gen)) {
                (*slot.progress)["url"] = url;
            }
        });
        changed(*state);
        Json reply = Json::object();
        reply["ok"] = true;
        reply["url"] = url;
        reply["opened"] = opened;
        co_return reply;
    }
    if (received && *received) co_return refusal((**received).error());
    const std::string message = fmt::format("{} did not answer; try again.", util::site_host());
    Json record = failure_record(ask, message);
    state->login_failed.with([&record](std::optional<Json>& failed) { failed = std::move(record); });
    changed(*state);
    co_return refusal(message);
}

}  // namespace

Task<Json> op_login(std::shared_ptr<ResidentState> state, std::string team, Json request) {
    if (util::json_true(request, "dismiss")) {
        state->login_failed.with([](std::optional<Json>& failed) { failed.reset(); });
        changed(*state);
        co_return Json::object({{"ok", true}});
    }
    if (util::json_true(request, "cancel")) {
        auto running = state->login_progress.with([](SignInSlot& slot) { return std::exchange(slot, {}); });
        if (running.task) running.task->abort();
        changed(*state);
        Json reply = Json::object();
        reply["ok"] = true;
        reply["cancelled"] = true;
        co_return reply;
    }
    Ask ask;
    if (std::string space = util::trim(util::json_str(request, "space")); !space.empty()) {
        ask = {Ask::Kind::space, std::move(space)};
    } else {
        ask = oauth::ask_for_team(team);
    }
    co_return co_await run_sign_in(state, std::move(ask));
}

}  // namespace resident
