#pragma once
// The resident's wake delivery reaches an agent program only through a
// Harness, so that its decisions (is the session open, resume it, send a
// courier) do not depend on how one program is asked. ClaudeCode is the one
// implementation. Every operation that runs `claude` blocks its thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "resume/child.h"
#include "resume/courier.h"
#include "resume/live_session.h"
#include "resume/resume_view.h"
#include "resume/runner.h"
#include "resume/turn_result.h"

namespace resume {

class Harness {
public:
    virtual ~Harness() = default;

    // 1. The agent kind it handles, as takers name it.
    virtual std::string_view name() const = 0;
    // 2. Whether the session is open right now; the processes in `ignore`
    // (the resident's own children) never count as the session's. Blocks.
    virtual LiveSession find_live_session(const ResumeView& session, const std::vector<std::uint32_t>& ignore) const = 0;
    // 3. The headless turn that resumes the closed session in the mode with
    // the prompt, or the result of a turn that cannot start.
    virtual std::expected<Command, TurnResult> resume_command(const ResumeView& session, std::string_view mode,
                                                              std::string_view prompt) const = 0;
    // 4. The result of a finished turn, or of a start that failed (the
    // output's `error` set).
    virtual TurnResult read_result(const ChildOutput& output) const = 0;
    // 5. A command a person can paste to open the session.
    virtual std::string resume_hint(const ResumeView& session) const = 0;
    // 6. The mode a courier runs in for a session in the given mode.
    virtual std::string resume_mode(std::string_view mode) const = 0;
    // 7. Sends a message into the open session. Blocks.
    virtual CourierOutcome courier(const CourierRequest& request) const = 0;
};

class ClaudeCode final : public Harness {
public:
    std::string_view name() const override { return "claude-code"; }
    LiveSession find_live_session(const ResumeView& session, const std::vector<std::uint32_t>& ignore) const override;
    std::expected<Command, TurnResult> resume_command(const ResumeView& session, std::string_view mode,
                                                      std::string_view prompt) const override;
    TurnResult read_result(const ChildOutput& output) const override;
    std::string resume_hint(const ResumeView& session) const override;
    std::string resume_mode(std::string_view mode) const override;
    CourierOutcome courier(const CourierRequest& request) const override;
};

// The one ClaudeCode.
const Harness& claude_code();

// What read_result takes for a child that could not be started.
ChildOutput start_failed(std::string error);

}  // namespace resume
