#pragma once
// The refresh grant of a FakeAuthServer's token endpoint for tests that start
// signed in: refresh tokens handed out here rotate at every refresh, and the
// access tokens are unsigned JWTs carrying "team", "team_slug", "aud" and
// "grant_id".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_auth.h"
#include "support/fake_service.h"

namespace testing_support {

class FakeRefresh {
public:
    // Takes over the auth server's refresh grants.
    explicit FakeRefresh(FakeAuthServer& auth);

    // A refresh token the endpoint accepts once for the space.
    std::string issue(const FakeSpace& space);
    // The "expires_in" of the answers (3600 at first).
    void set_expires_in(std::int64_t seconds);
    // Answers every refresh with this, until none is set again.
    void answer_with(std::optional<FakeResponse> answer);
    // Waits this long before each answer.
    void set_delay(std::chrono::milliseconds delay);
    // Refresh requests received so far.
    std::size_t count() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace testing_support
