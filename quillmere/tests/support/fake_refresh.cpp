/*
 * Replaces a FakeAuthServer's refresh grant with its own table of live refresh tokens. issue()
 * seeds tokens for tests that start signed in, and each accepted refresh spends the old token and
 * hands out a new one for the same space. Settings and counters sit in Shared behind one mutex,
 * which the installed handler and the public setters both take.
 */
#include "support/fake_refresh.h"

#include <map>
#include <mutex>

namespace testing_support {

using util::Json;

struct FakeRefresh::Shared {
    mutable std::mutex mutex;
    std::map<std::string, FakeSpace> live;
    std::int64_t expires_in = 3600;
    std::optional<FakeResponse> fixed;
    std::chrono::milliseconds delay{0};
    std::size_t count = 0;
    std::uint64_t made = 0;

    // Tokens read "rt-<space id>-<n>", with n counting every token made here; the third made, if
    // for personal, is "rt-personal-3".
    std::string issue(const FakeSpace& space) {
        std::string token = "rt-" + space.id + "-" + std::to_string(++made);
        live[token] = space;
        return token;
    }

    FakeResponse answer(const util::QueryMap& form) {
        std::lock_guard lock(mutex);
        ++count;
        // A fixed answer still counts as a request, and the delay applies to fixed and rotated
        // answers alike.
        FakeResponse response = fixed ? *fixed : rotate(form);
        response.delay = delay;
        return response;
    }

    FakeResponse rotate(const util::QueryMap& form) {
        auto value = [&](const char* key) {
            auto found = form.find(key);
            return found == form.end() ? std::string() : found->second;
        };
        auto found = live.find(value("refresh_token"));
        if (found == live.end()) {
            return FakeResponse::json(400, Json{{"error", "invalid_grant"}, {"error_description", "unknown refresh token"}});
        }
        FakeSpace space = found->second;
        live.erase(found);
        Json claims = Json::object();
        claims["team"] = space.id;
        if (!space.slug.empty()) claims["team_slug"] = space.slug;
        claims["aud"] = value("resource");
        claims["grant_id"] = "grant-" + space.id;
        Json body = Json::object();
        // Appending made, the count before this refresh's new token is issued, makes access tokens
        // differ between refreshes even when their claims are equal.
        body["access_token"] = fake_jwt(claims) + std::to_string(made);
        body["refresh_token"] = issue(space);
        body["expires_in"] = expires_in;
        if (!space.name.empty()) body["team_name"] = space.name;
        return FakeResponse::json(200, body);
    }
};

FakeRefresh::FakeRefresh(FakeAuthServer& auth) : shared_(std::make_shared<Shared>()) {
    // The lambdas hold the shared_ptr, so Shared lives as long as the auth server keeps the
    // handler.
    auth.configure([shared = shared_](FakeAuthSettings& settings) {
        settings.refresh_grant = [shared](const FakeRequest&, const util::QueryMap& form) { return shared->answer(form); };
    });
}

std::string FakeRefresh::issue(const FakeSpace& space) {
    std::lock_guard lock(shared_->mutex);
    return shared_->issue(space);
}

void FakeRefresh::set_expires_in(std::int64_t seconds) {
    std::lock_guard lock(shared_->mutex);
    shared_->expires_in = seconds;
}

void FakeRefresh::answer_with(std::optional<FakeResponse> answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->fixed = std::move(answer);
}

void FakeRefresh::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(shared_->mutex);
    shared_->delay = delay;
}

std::size_t FakeRefresh::count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->count;
}

}  // namespace testing_support
