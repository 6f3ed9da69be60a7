#pragma once
// Whether a session is open in a running Claude Code right now, read from
// `claude agents --json`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resume/runner.h"
#include "util/json.h"
#include "util/result.h"

namespace resume {

struct LiveSession {
    // Claude Code could not tell; the message says why.
    struct Unknown {
        std::string message;
    };
    // Claude Code lists no entry of the session (apart from ours).
    struct Closed {};
    // Open: its "status" ("open" when it gives none), the address a courier
    // sends to, and its process id.
    struct Open {
        std::string status;
        std::optional<std::string> address;
        std::optional<std::int64_t> pid;
    };

    std::variant<Unknown, Closed, Open> value;
};

// The answer from a finished `claude agents --json` run: the session's first
// entry whose process is not one of ours (`ignore`).
LiveSession judge_listing(const util::Result<ChildOutput>& run, std::string_view session,
                          const std::vector<std::uint32_t>& ignore);

// How many elements are objects whose "name" text equals the name.
std::size_t count_named(const util::Json& elements, std::string_view name);

}  // namespace resume
