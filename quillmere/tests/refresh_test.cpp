#include <gtest/gtest.h>

#include "resident/refresh_lock.h"
#include "resident/state.h"
#include "support/temp_home.h"

using testing_support::TempHome;

namespace {

TEST(RefreshLock, OneLockPerSpaceForTheLifeOfTheState) {
    TempHome home;
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    auto first = resident::refresh_lock(*state, "T1");
    EXPECT_EQ(first, resident::refresh_lock(*state, "T1"));
    EXPECT_NE(first, resident::refresh_lock(*state, "personal"));
}

}  // namespace
