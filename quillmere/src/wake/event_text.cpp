/*
 * Builds the short texts people read about a delivery's newest event. newest_event picks the last
 * entry of the delivery's events array, and event_title and event_summary read their fields from
 * that entry. When there is no typed event, the summary falls back to the delivery's own kind and
 * reason.
 */
#include "wake/event_text.h"

namespace wake {

const util::Json* newest_event(const util::Json& delivery) {
    const util::Json* events = util::pointer(delivery, "/fields/events");
    if (!events || !events->is_array() || events->empty()) return nullptr;
    return &events->back();
}

std::optional<std::string> event_title(const util::Json& delivery) {
    const util::Json* event = newest_event(delivery);
    if (!event) return std::nullopt;
    auto title = util::as_str(util::pointer(*event, "/plain/title"));
    if (!title || title->empty()) return std::nullopt;
    auto repo = util::as_str(util::pointer(*event, "/plain/repo"));
    if (repo && !repo->empty()) return *title + " \u00B7 " + *repo;
    return title;
}

std::string event_summary(const util::Json& delivery) {
    const util::Json* event = newest_event(delivery);
    if (!event || !util::field(*event, "type")) {
        return util::json_str(delivery, "kind") + " " + util::json_str(delivery, "reason");
    }
    std::string text = util::json_str(*event, "sourceKind") + " " + util::json_str(*event, "type");

    const util::Json* subject = util::field(*event, "subject");
    const bool subject_is_object = util::is_object(subject);
    // The status is the first text found among the event's result, the subject's conclusion
    // (looked at only when the subject is an object) and the event's state.
    auto status = util::as_str(util::field(*event, "result"));
    if (!status && subject_is_object) status = util::as_str(util::field(*subject, "conclusion"));
    if (!status) status = util::as_str(util::field(*event, "state"));
    if (status) text += " " + *status;

    if (subject_is_object) {
        if (auto branch = util::as_str(util::field(*subject, "branch"))) text += " on " + *branch;
    }

    auto reason = util::as_str(util::field(delivery, "reason"));
    // A missing reason also differs from "event", so it adds " ()"; a reason of "push" adds "
    // (push)".
    if (reason != "event") text += " (" + reason.value_or("") + ")";
    return text;
}

}  // namespace wake
