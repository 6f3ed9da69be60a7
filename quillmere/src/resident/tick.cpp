#include "resident/tick.h"

#include "util/tasks.h"

namespace resident {

// Stand-in until deliveries and trigger firings are scheduled: an empty tick.
Task<void> tick(std::shared_ptr<ResidentState>) {
    for (;;) co_await util::sleep_ms(500);
}

}  // namespace resident
