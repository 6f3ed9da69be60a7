#include "resident/pollers.h"

#include "util/tasks.h"

namespace resident {

namespace {
constexpr std::int64_t day_ms = 24LL * 3600 * 1000;
}

// Stand-in until the history poller is built: sleeps.
Task<void> history_loop(std::shared_ptr<ResidentState>) {
    for (;;) co_await util::sleep_ms(day_ms);
}

// Stand-in until the waits poller is built: sleeps.
Task<void> refresh_waits_loop(std::shared_ptr<ResidentState>) {
    for (;;) co_await util::sleep_ms(day_ms);
}

// Stand-in until the spaces refresh is built: sleeps.
Task<void> refresh_spaces_loop(std::shared_ptr<ResidentState>) {
    for (;;) co_await util::sleep_ms(day_ms);
}

}  // namespace resident
