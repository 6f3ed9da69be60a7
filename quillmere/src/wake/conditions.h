#pragma once
// The field=value words of waits, subscriptions and triggers, turned into the
// filter the service matches events with; and the exit code of a finished wait.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace wake {

struct Conditions {
    std::optional<std::string> why;  // the last why= word
    std::optional<double> hours;     // the last hours= or days= word, in hours
    util::Json filter = util::Json::object();
};

// Reads the words in order; the first bad word gives its sentence.
util::Result<Conditions> parse_conditions(std::span<const std::string> words);

// A text that is a whole signed 64-bit number becomes that number, "true" and
// "false" become booleans; every other value is returned as it is.
util::Json coerce_value(util::Json value);
void coerce_values(util::Json& values);

// Exit codes of `quillmere wait`.
inline constexpr int kWaitGotEvent = 0;
inline constexpr int kWaitTimedOut = 10;
inline constexpr int kWaitCancelled = 11;
inline constexpr int kWaitPaused = 12;

// The deliveries of the subscription `sub_id`, in order.
std::vector<const util::Json*> ends_of_subscription(std::span<const util::Json> deliveries,
                                                    std::string_view sub_id);
// The "kind" and "reason" texts of each delivery.
std::vector<std::pair<std::string, std::string>> kind_reason_pairs(
    std::span<const util::Json* const> deliveries);

// 0 when an event came for the wait (or nothing says otherwise), 10 when it
// timed out, 11 when it was cancelled or ended, 12 when it was paused.
int wait_exit_code(std::span<const util::Json> deliveries, std::string_view sub_id);

}  // namespace wake
