// The access token cache and its refresh, in the test's own process against
// the fake authorization server.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/tokens/cached_token.h"
#include "resident/tokens/refresh.h"
#include "resident/tokens/refresh_lock.h"
#include "resident/tokens/token_store.h"
#include "support/fake_auth.h"
#include "support/fake_refresh.h"
#include "support/fake_service.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/tasks.h"

using namespace testing_support;
using util::Json;

namespace {

// The third field, "Acme", is the name the grant is expected to take once a refresh succeeds,
// replacing the "Old name" the fixture writes.
const FakeSpace kTeam{"T1", "acme", "Acme"};

// Signed, so offsets such as now() - 100'000 and now() + 1500 in the tests stay in the int64 type
// that set_token and the link timings take.
std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

// The file store, with writes that fail while asked to.
class FlakyStore final : public resident::TokenStore {
public:
    explicit FlakyStore(std::filesystem::path folder) : files_(std::move(folder)) {}
    util::Result<std::optional<std::string>> read(const std::string& key) const override { return files_.read(key); }
    // While fail_writes is set, nothing reaches the files, so stored() keeps returning whatever
    // was last written before the failure began.
    util::Result<void> write(const std::string& key, std::string_view value) const override {
        if (fail_writes) return util::fail("the disk is full");
        return files_.write(key, value);
    }
    // Any failure of the underlying remove is dropped here.
    void remove(const std::string& key) const override { files_.remove(key); }
    // Reports the file store's name, so a grant with "store":"file" matches this store and one
    // with "keychain" does not (see LastingFailuresAskNothing).
    std::string_view name() const override { return resident::file_store_name; }
    // Atomic because the tests flip it between refreshes and from inside the refresh_then_heal
    // coroutine, while the refresh code may be writing through this store.
    std::atomic<bool> fail_writes = false;

private:
    resident::FileStore files_;
};

// Each test gets its own temporary home with a tokens folder, a grant for space T1 and a first
// refresh token written under key(), so every refresh starts from the same point.
class Refresh : public ::testing::Test {
protected:
    Refresh() {
        // Created first so that the write of the first refresh token at the end of the constructor
        // has a folder to land in.
        std::filesystem::create_directories(home_.file("tokens"));
        store_ = std::make_shared<FlakyStore>(home_.file("tokens"));
        state_ = resident::load_state(store_);
        state_->with_state([&](resident::PersistedState& p) {
            // "site" points the refresh at the fake server, and "store":"file" matches
            // FlakyStore::name(), so the refresh is not refused as coming from another store.
            p.grants["T1"] = Json{{"space", "T1"},        {"name", "Old name"}, {"resource", "res"},
                                  {"clientId", "client"}, {"site", fake_.url()}, {"store", "file"}};
        });
        (void)store_->write(key(), refresh_.issue(kTeam));
    }

    // The same key the refresh code writes rotated tokens under: the tests read rt-T1-2 and
    // rt-T1-3 back through it.
    std::string key() const { return util::service_label(fake_.url(), "T1"); }
    // A failed read and a missing entry both come back as nullopt.
    std::optional<std::string> stored() const { return store_->read(key()).value_or(std::nullopt); }

    // Runs one refresh of T1 to completion; with force set, a still-valid access token does not
    // answer the call, as the second refresh in ARotatedTokenTheStoreRefusesIsKeptAndUsedNext
    // shows.
    util::Result<std::string> refresh(bool force = false) {
        return run_async(resident::refresh_token(state_, "T1", force), 1);
    }

    // Seeds the cached access token with its timings in milliseconds, so each test picks how far
    // into the token's life it starts.
    void set_token(std::string token, std::int64_t obtained_at, std::int64_t valid_until) {
        state_->links.with([&](resident::Links& links) {
            auto& link = links["T1"];
            link.token = std::move(token);
            link.obtained_at = obtained_at;
            link.valid_until = valid_until;
        });
    }

    // Copies only the four fields the tests check, so callers look at a snapshot taken inside
    // with() rather than at the shared entry.
    resident::Link link() {
        return state_->links.with([](resident::Links& links) {
            resident::Link copy;
            auto& link = links["T1"];
            copy.token = link.token;
            copy.last_error = link.last_error;
            copy.refreshes = link.refreshes;
            copy.unsaved_refresh_token = link.unsaved_refresh_token;
            return copy;
        });
    }

    // Counts attention entries whose "what" is "keychain"; a refused rotated token adds one, and
    // it is gone once the token is finally stored.
    std::size_t keychain_entries() {
        return state_->with_state([](resident::PersistedState& p) {
            return static_cast<std::size_t>(std::ranges::count_if(
                p.attention, [](const Json& e) { return util::json_str(e, "what") == "keychain"; }));
        });
    }

    TempHome home_;
    FakeService fake_;
    // Members are built in declaration order, and auth_ is built from fake_ and refresh_ from
    // auth_, so this order must be kept.
    FakeAuthServer auth_{fake_};
    FakeRefresh refresh_{auth_};
    std::shared_ptr<FlakyStore> store_;
    std::shared_ptr<resident::ResidentState> state_;
};

// Equal results for the same space and different ones for different spaces mean that every refresh
// of a space serialises on one lock.
TEST(RefreshLock, OneLockPerSpaceForTheLifeOfTheState) {
    TempHome home;
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    auto first = resident::refresh_lock(*state, "T1");
    EXPECT_EQ(first, resident::refresh_lock(*state, "T1"));
    EXPECT_NE(first, resident::refresh_lock(*state, "personal"));
}

TEST(CachedToken, IsHandedOutUntilThirtyPercentOfItsLifeIsLeft) {
    // 30% of a 3,600,000 ms life is 1,080,000; 30% of 10,000 is 3000, below the 5000 floor; a
    // negative life also gets the floor.
    EXPECT_EQ(resident::renewal_margin(0, 3'600'000), 1'080'000);  // 18 of 60 minutes
    EXPECT_EQ(resident::renewal_margin(0, 10'000), 5000);           // at least 5 s
    EXPECT_EQ(resident::renewal_margin(10'000, 0), 5000);           // a lifetime below zero

    TempHome home;
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    // A state with no link for the space hands out nothing.
    EXPECT_FALSE(resident::cached_access_token("T1", *state));
    const std::int64_t at = now();
    // Both tokens live 3,600,000 ms, so both margins are 1,080,000: T1 has all of it left and is
    // handed out, while T2 has 1,000,000 left, under the margin, and is withheld.
    state->links.with([&](resident::Links& links) {
        links["T1"].token = "fresh";
        links["T1"].obtained_at = at;
        links["T1"].valid_until = at + 3'600'000;
        links["T2"].token = "stale";
        links["T2"].obtained_at = at - 2'600'000;
        links["T2"].valid_until = at + 1'000'000;
    });
    EXPECT_EQ(resident::cached_access_token("T1", *state), "fresh");
    EXPECT_FALSE(resident::cached_access_token("T2", *state));
}

TEST_F(Refresh, ConcurrentUnforcedRefreshesMakeOneRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The 200 ms delay keeps the first request open while the second refresh starts, so the second
    // has to wait for the first and then reuse its result instead of asking again.
    refresh_.set_delay(std::chrono::milliseconds(200));
    auto [first, second] = run_async(
        [](std::shared_ptr<resident::ResidentState> state) -> resident::Task<std::tuple<util::Result<std::string>,
                                                                                          util::Result<std::string>>> {
            // The && operator runs both refreshes concurrently and yields their results as a
            // tuple.
            co_return co_await (resident::refresh_token(state, "T1", false) &&
                                resident::refresh_token(state, "T1", false));
        }(state_),
        1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(refresh_.count(), 1u);
    EXPECT_EQ(link().refreshes, 1u);
    // The rotated token is stored, and the grant takes the team's name.
    EXPECT_EQ(stored(), "rt-T1-2");
    EXPECT_EQ(resident::grant_of(*state_, "T1").value()["name"], "Acme");
}

TEST_F(Refresh, AFailedRefreshKeepsTheOldTokenUntilTwoSecondsBeforeItEnds) {
    refresh_.answer_with(FakeResponse::json(500, Json{{"error", "server_error"}}));
    const std::string failure = fmt::format("{} did not refresh the token (500).", util::site_host());

    // The token is 110 s old with 10 s left: the failed refresh is tolerated, the old token is
    // returned and the failure is only recorded in last_error.
    set_token("old", now() - 100'000, now() + 10'000);
    auto kept = refresh();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, "old");
    EXPECT_EQ(link().last_error, failure);

    // With 1.5 s left, under two seconds, the same failure is returned to the caller instead of
    // the old token.
    set_token("old", now() - 100'000, now() + 1500);
    auto refused = refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure);
    EXPECT_EQ(stored(), "rt-T1-1");  // nothing rotated
}

TEST_F(Refresh, AnAnswerWithoutANewRefreshTokenIsAPassingFailure) {
    // A 200 answer without a refresh_token is treated as a failure, but the grant is not marked as
    // ended.
    refresh_.answer_with(FakeResponse::json(200, Json{{"access_token", "a"}, {"expires_in", 60}}));
    auto refused = refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("{} did not refresh the token (200).", util::site_host()));
    EXPECT_FALSE(resident::grant_of(*state_, "T1").value().contains("ended"));
}

TEST_F(Refresh, ARotatedTokenTheStoreRefusesIsKeptAndUsedNext) {
    // With writes refused, the refresh still succeeds: the rotated token is kept in memory as
    // unsaved_refresh_token and an attention entry is added.
    store_->fail_writes = true;
    auto first = refresh();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(stored(), "rt-T1-1");  // the spent one: the write failed
    EXPECT_EQ(link().unsaved_refresh_token, "rt-T1-2");
    EXPECT_EQ(keychain_entries(), 1u);

    // The next refresh sends the kept token, which the server still honours,
    // and the store takes the newest one once it can.
    store_->fail_writes = false;
    // Forced, so that the access token from the first refresh does not answer it; this refresh
    // sends rt-T1-2 from memory, and its successor rt-T1-3 is written once the store accepts it.
    auto second = refresh(true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
    EXPECT_EQ(stored(), "rt-T1-3");
    EXPECT_FALSE(link().unsaved_refresh_token);
    EXPECT_EQ(keychain_entries(), 0u);
    EXPECT_EQ(refresh_.count(), 2u);
}

namespace {

// Refreshes while the store refuses writes, then lets the store take them
// and waits, with no further refresh, until the rotated token is kept (at
// most 2 s).
boost::asio::awaitable<void> refresh_then_heal(std::shared_ptr<resident::ResidentState> state,
                                               std::shared_ptr<FlakyStore> store) {
    // Gives the refresh code this coroutine's executor, which the test expects the rewrite of a
    // refused token to run on; it is cleared before returning so the state does not keep an
    // executor whose run has ended.
    state->executor = co_await boost::asio::this_coro::executor;
    store->fail_writes = true;
    auto refreshed = co_await resident::refresh_token(state, "T1", false);
    EXPECT_TRUE(refreshed);
    store->fail_writes = false;
    // 200 checks, 10 ms apart, give the 2 s bound; the loop stops early once the kept token has
    // been written.
    for (int i = 0; i < 200; ++i) {
        const bool unsaved = state->links.with([](resident::Links& links) {
            return links["T1"].unsaved_refresh_token.has_value();
        });
        if (!unsaved) break;
        co_await util::sleep_ms(10);
    }
    state->executor = nullptr;
}

}  // namespace

TEST_F(Refresh, ARefusedRotatedTokenIsWrittenAgainWithoutWaitingForTheNextRefresh) {
    // A 50 ms retry lets the rewrite happen well within the loop's 2 s.
    ScopedEnv retry("QUILLMERE_TOKEN_RETRY_MS", "50");
    run_async(refresh_then_heal(state_, store_), 1);
    EXPECT_EQ(stored(), "rt-T1-2");
    EXPECT_FALSE(link().unsaved_refresh_token);
    // One request only: the token was written again without a second refresh.
    EXPECT_EQ(refresh_.count(), 1u);
}

TEST_F(Refresh, ForcedRefreshesAreSpacedAMinuteApart) {
    auto first = refresh(true);
    auto second = refresh(true);
    ASSERT_TRUE(first && second);
    // The second forced refresh comes within the minute, so it returns the first one's token
    // without a request.
    EXPECT_EQ(*first, *second);  // the second was answered from memory
    EXPECT_EQ(refresh_.count(), 1u);
}

TEST_F(Refresh, LastingFailuresAskNothing) {
    // An ended grant fails at once, with its stored reason in the message.
    state_->with_state([](resident::PersistedState& p) { p.grants["T1"]["ended"] = "revoked"; });
    EXPECT_EQ(refresh().error(), "The connection to T1 ended: revoked");
    EXPECT_EQ(refresh_.count(), 0u);

    state_->with_state([](resident::PersistedState& p) {
        p.grants["T1"].erase("ended");
        p.grants["T1"]["store"] = "keychain";
    });
    // The grant now names the keychain while this store is the file store; the message reports
    // that mismatch, and the grant is not marked as ended for it.
    store_->remove(key());
    EXPECT_EQ(refresh().error(), "signed in with the keychain; this program uses the file store.");
    EXPECT_FALSE(resident::grant_of(*state_, "T1").value().contains("ended"));

    // Back on the file store, with the token already removed, the grant is marked as ended with
    // the reason, and no request is made in any of the three cases.
    state_->with_state([](resident::PersistedState& p) { p.grants["T1"]["store"] = "file"; });
    EXPECT_EQ(refresh().error(), "Not signed in to T1 (no token on this computer).");
    EXPECT_EQ(resident::grant_of(*state_, "T1").value()["ended"], "its token is missing from the token store");
    EXPECT_EQ(refresh_.count(), 0u);
}

}  // namespace
