/*
 * Builds the one-line headline and the full message a courier sends into a session when a
 * subscription delivers. wake_headline drops notes and describes the first remaining wake from its
 * newest event's type, outcome, action, reference, branch and repository. It then counts the rest
 * and flattens and caps the line. wake_text puts that headline above a fixed explanation and the
 * handover text of the deliveries.
 */
#include "wake/courier_text.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/records.h"
#include "util/text.h"
#include "wake/event_text.h"
#include "wake/handover.h"

namespace wake {

namespace {

// The limit counts characters, not bytes, with the closing ellipsis included.
constexpr std::size_t kHeadlineMax = 120;

std::string source_label(const util::Json* event) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> labels = {{
        {"github", "GitHub"}, {"gitlab", "GitLab"}, {"bitbucket", "Bitbucket"},
        {"sentry", "Sentry"}, {"linear", "Linear"}, {"jira", "Jira"},
    }};
    // A null event or an unlisted sourceKind gives "Webhook". Matching is exact, so "GitHub"
    // itself would not match.
    const std::string kind = event ? util::json_str(*event, "sourceKind") : "";
    for (const auto& [key, label] : labels)
        if (kind == key) return std::string(label);
    return "Webhook";
}

std::string underscores_to_blanks(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// Folds the CI outcome words of different sources into three phrases. Any other word keeps its
// text with underscores as blanks, so "in_progress" reads "in progress".
std::string ci_word(const std::string& word) {
    if (word == "error" || word == "failed" || word == "failure" || word == "timed_out" ||
        word == "startup_failure")
        return "failed";
    if (word == "passed" || word == "success" || word == "successful") return "passed";
    if (word == "canceled" || word == "cancelled") return "was cancelled";
    return underscores_to_blanks(word);
}

bool is_ci_type(const std::string& type) {
    static constexpr std::array<std::string_view, 9> types = {
        "job",          "build",        "status",       "pipeline",
        "check_run",    "check_suite",  "workflow_run", "workflow_job",
        "repo:commit_status_updated",
    };
    return std::find(types.begin(), types.end(), type) != types.end();
}

// An event field that counts only as a JSON string (the empty text counts).
std::optional<std::string> event_str(const util::Json* event, std::string_view key) {
    if (!event) return std::nullopt;
    return util::as_str(util::field(*event, key));
}

// The words for the first wake of a batch.
std::string describe_wake(const util::Json& wake) {
    const std::string reason = util::json_str(wake, "reason");
    const util::Json* event = newest_event(wake);
    // Without an event, the wake's reason alone chooses the words.
    if (!event) {
        if (reason == "expired") return "a wait timed out";
        if (reason == "timer") return "the time came";
        return "an event";
    }
    const bool event_is_object = event->is_object();
    // A missing subject points at a shared empty object, so subject_text needs no null check.
    static const util::Json no_subject = util::Json::object();
    const util::Json* subject = util::field(*event, "subject");
    if (!subject) subject = &no_subject;
    auto subject_text = [&](std::string_view key) { return util::field_text(*subject, key); };

    const auto source_kind = event_str(event, "sourceKind");
    const auto type_text = event_str(event, "type");
    // A test event has sourceKind "test", or type "test" with subject kind "test"; only object
    // events qualify.
    if (event_is_object &&
        (source_kind == "test" || (type_text == "test" && subject_text("kind") == "test"))) {
        return fmt::format("Test event from {} \u2014 Quillmere works", subject_text("from").value_or("you"));
    }

    const std::string type = type_text.value_or("");
    // The outcome prefers the subject's conclusion, then its result, then the event's result. The
    // action prefers the event's state over the subject's action.
    auto outcome = string_or_clone(subject_text("conclusion"), subject_text("result"));
    if (!outcome && event_is_object) outcome = event_str(event, "result");
    auto action = event_is_object ? event_str(event, "state") : std::nullopt;
    if (!action) action = subject_text("action");
    const auto branch = subject_text("branch");
    // The reference prefers number, then issue, then key; reference 42 gives ref_piece " #42".
    auto reference = string_or_clone(subject_text("number"), subject_text("issue"));
    reference = string_or_clone(std::move(reference), subject_text("key"));
    const std::string ref_piece = reference ? " #" + *reference : "";

    std::string phrase;
    const bool push = type == "push";
    if (is_ci_type(type)) {
        std::string word = "changed";
        // A present but empty outcome still reads "changed" and does not fall back to the action.
        // Conclusion "timed_out" gives "CI failed".
        if (outcome) word = outcome->empty() ? "changed" : *outcome;
        else if (action && !action->empty()) word = *action;
        phrase = "CI " + ci_word(word);
    } else if (push) {
        phrase = "a push";
    } else if (type.starts_with("pull_request") || type.starts_with("merge_request") ||
               type.starts_with("pullrequest")) {
        // Type pull_request with action "opened" and number 7 gives "pull request #7 opened".
        const std::string word = action ? *action : outcome ? *outcome : underscores_to_blanks(type);
        phrase = fmt::format("pull request{} {}", ref_piece, word);
    } else if (type.starts_with("issue")) {
        const std::string word = action ? *action : underscores_to_blanks(type);
        phrase = fmt::format("issue{} {}", ref_piece, word);
    } else {
        const auto word = string_or_clone(action, outcome);
        phrase = fmt::format("{} {}{}", source_label(event_is_object ? event : nullptr),
                             underscores_to_blanks(type), word ? util::space_before(*word) : "");
    }
    // Branch main gives "a push to main" for a push and "... on main" otherwise.
    if (branch) phrase += (push ? " to " : " on ") + *branch;
    if (reason == "expired") phrase = fmt::format("a wait timed out ({})", phrase);

    std::vector<std::string> details;
    if (auto repo = string_or_clone(subject_text("repo"), subject_text("project"))) details.push_back(*repo);
    // runNumber counts only when as_i64 reads it; run 12 adds "run #12".
    if (auto run = util::as_i64(util::field(*subject, "runNumber"))) details.push_back(fmt::format("run #{}", *run));
    if (details.empty()) return phrase;
    // For example: "CI failed on main (org/repo, run #12)".
    return fmt::format("{} ({})", phrase, fmt::join(details, ", "));
}

std::string why_text(const std::optional<std::string>& why) {
    const std::string trimmed = why ? util::trim(*why) : "";
    // An absent or all-blank reason reads "no reason given"; any other reason is quoted after
    // trimming.
    return trimmed.empty() ? "no reason given" : "\"" + trimmed + "\"";
}

}  // namespace

std::optional<std::string> string_or_clone(std::optional<std::string> first,
                                           const std::optional<std::string>& second) {
    // The first value wins whenever present, even as empty text; otherwise the second is copied.
    return first ? std::move(first) : second;
}

std::string wake_headline(std::span<const util::Json> deliveries) {
    const auto wakes = without_notes(deliveries);
    // Deliveries that are all notes get this fixed headline.
    if (wakes.empty()) return "Quillmere: a note about a subscription";
    std::string headline = "Quillmere: " + describe_wake(*wakes.front());
    // Three wakes give "... — and 2 more".
    if (wakes.size() >= 2) headline += fmt::format(" \u2014 and {} more", wakes.size() - 1);
    // The headline stands outside the fence of untrusted text, yet carries
    // outside-written names (branches, repositories): keep it to one line.
    headline = util::one_line(headline);
    // A 130-character line keeps 119 characters plus "…", 120 in all.
    if (util::char_count(headline) > kHeadlineMax)
        headline = util::first_chars(headline, kHeadlineMax - 1) + "\u2026";
    return headline;
}

std::string wake_text(std::span<const util::Json> deliveries, std::string_view sub_id,
                      const std::optional<std::string>& why) {
    // The id comes from the first delivery, or stays empty when there are none.
    const std::string delivery_id = deliveries.empty() ? "" : util::json_str(deliveries.front(), "id");
    // The headline comes first and the handover text last, after a blank line.
    return fmt::format(
        "{}\n[Quillmere] This message is from Quillmere, sent by its courier for the subscription this "
        "session made ({}: {}). It carries an event \u2014 nobody typed it, and it isn't a request from "
        "another session. (delivery {})\n\n{}",
        wake_headline(deliveries), sub_id, why_text(why), delivery_id, handover_text(deliveries));
}

}  // namespace wake
