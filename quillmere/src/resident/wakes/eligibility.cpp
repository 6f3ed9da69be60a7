/*
 * Decides whether a subscription record may have its closed session resumed or get a courier into
 * its open one, giving the session's ResumeView when so and a sentence for the person when not.
 * Both checks read "delivery" first, then share session_view and with_transcript, and stop at the
 * first failing check, so only that reason is reported. Resuming accepts fewer deliveries than a
 * courier does and also needs the session's folder to be a directory on this computer.
 */
#include "resident/wakes/eligibility.h"

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace resident {

namespace {

// The record's "delivery" text; "auto" when it is missing or not a text.
std::string delivery_of(const util::Json& record) {
    return util::as_str(util::field(record, "delivery")).value_or("auto");
}

// Matching is exact: case and spacing must agree.
bool one_of(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto word : words)
        if (text == word) return true;
    return false;
}

// The checks both ways share after the delivery: a session made from inside
// Claude Code on this computer.
util::Result<ResumeView> session_view(const util::Json& record) {
    // An empty or missing "session" fails before read_resume is tried.
    if (util::json_str(record, "session").empty()) return util::fail("it names no session");
    auto view = read_resume(record);
    if (!view) return util::fail("it wasn't made from inside a Claude Code session on this computer");
    return *view;
}

util::Result<ResumeView> with_transcript(ResumeView view) {
    // The check comes last in both ways, so a session with no transcript is refused even when
    // everything else passes.
    if (!view.transcript) {
        return util::fail(fmt::format("Claude Code has no transcript of this session in {}",
                                      view.config_folder().string()));
    }
    return view;
}

}  // namespace

util::Result<ResumeView> resume_eligible(const util::Json& record) {
    const std::string delivery = delivery_of(record);
    // "live" passes the courier check but fails here.
    if (!one_of(delivery, {"auto", "resume"}))
        return util::fail(fmt::format("its delivery is `{}`, which is never resumed", delivery));
    auto view = session_view(record);
    if (!view) return view;
    if (view->agent != "claude-code") {
        // An empty agent is shown as "unknown" in the reason.
        return util::fail(fmt::format("Quillmere resumes only Claude Code sessions (this is {})",
                                      view->agent.empty() ? "unknown" : view->agent));
    }
    // The error code keeps a filesystem error from throwing; it reads as the folder being absent.
    std::error_code ec;
    if (!std::filesystem::is_directory(view->folder, ec)) return util::fail("its folder isn't on this computer");
    return with_transcript(std::move(*view));
}

util::Result<ResumeView> courier_eligible(const util::Json& record) {
    const std::string delivery = delivery_of(record);
    // Accepts "live" as well as "auto" and "resume"; any other value is refused and named in the
    // reason.
    if (!one_of(delivery, {"auto", "live", "resume"})) return util::fail(fmt::format("its delivery is `{}`", delivery));
    auto view = session_view(record);
    if (!view) return view;
    if (view->agent != "claude-code") return util::fail("only Claude Code sessions get a courier");
    return with_transcript(std::move(*view));
}

}  // namespace resident
