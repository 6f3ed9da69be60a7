#pragma once
// The courier: a one-turn `claude -p` with the small model whose only tool
// is SendMessage, which carries a wake into a session open in Claude Code
// as a session message, watched through its stream-JSON and the session's
// transcript.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "resume/resume_view.h"

namespace resume {

struct CourierRequest {
    std::optional<std::filesystem::path> transcript;  // the open session's, searched for the marker
    std::chrono::milliseconds limit{60000};           // reading the courier's output
    std::chrono::milliseconds watch{8000};            // looking for the marker after the send
    ResumeView session;                               // finds `claude` and builds its environment
    std::string to;                                   // the open session's address
    std::string mode;                                 // the courier's --permission-mode
    std::string message;                              // the text to deliver
    std::string marker;                               // in the message; found in the transcript once it arrived
    std::filesystem::path folder;                     // where the courier runs
};

struct CourierOutcome {
    // SendMessage said it worked. seen: the marker is in the transcript;
    // inexact: the courier's copy differed from the message.
    // (No member initializers: the variant below must be default-constructible
    // while this class is still incomplete; it value-initializes them.)
    struct Sent {
        std::optional<std::string> msg_id;
        bool seen;
        bool inexact;
    };
    // The session holds the message for its person's approval.
    struct Held {
        std::string text;
        std::optional<std::string> msg_id;
    };
    // The session refuses session messages, or the send failed otherwise.
    struct Refused {
        std::string text;
    };
    // No session answers to the address any more.
    struct Gone {
        std::string text;
    };
    // Anything else kept the courier from sending.
    struct Failed {
        std::string text;
    };

    std::variant<Sent, Held, Refused, Gone, Failed> value;
};

// The whole run; blocks its thread until the courier's group has ended.
CourierOutcome run_courier(const CourierRequest& request);

// The prompt that tells the courier to send `message` to `to` unchanged.
std::string courier_prompt(std::string_view to, std::string_view message);

// What the courier's output has shown so far.
struct CourierReading {
    std::string to;       // the address it must send to
    std::string message;  // the text it must copy
    // Set once SendMessage reported success: its message id, if any.
    std::optional<std::optional<std::string>> sent;
    std::optional<std::string> other_target;  // the last `to` that was not ours
    int tool_calls = 0;
    bool inexact = false;
};

// Takes one line of the courier's stream-JSON; the outcome when the line
// decides it.
std::optional<CourierOutcome> read_courier_line(CourierReading& reading, std::string_view line);

// A `claude --version` output's first word as (major, minor, patch); none
// when it has no word or its major or minor is not a number.
struct ClaudeVersion {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const ClaudeVersion&) const = default;
};
std::optional<ClaudeVersion> parse_claude_version(std::string_view output);

// The outcome in words: where a sent message is, or the outcome's text.
std::string describe_delivery(const CourierOutcome& outcome);

// "delivered", "held", "refused", "gone" or "failed".
std::string_view outcome_word(const CourierOutcome& outcome);

}  // namespace resume
