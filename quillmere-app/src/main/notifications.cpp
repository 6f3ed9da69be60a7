/*
 * Builds a desktop notification (title, body and window route) from a resident notice, or none.
 * `notification_of` dispatches on "kind" to `wake`, `login`, `trigger` or `needs_you`, and the
 * last two dispatch again on "what"; an unknown kind or what gives none. The helpers read fields
 * leniently: `non_empty_text` treats "" as absent so the next fallback applies. `label_of`,
 * `client_of` and `verb_of` build the phrases several titles share. Ids from the notice are
 * appended to routes as window query strings.
 */
#include "main/notifications.h"

#include <string_view>

#include "assets/config.h"
#include "util/text.h"

namespace quillmere_app {

namespace {

std::string text(const Json& notice, std::string_view key) { return util::json_str(notice, key); }

std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
    auto value = util::as_str(util::field(object, key));
    // An empty string counts as missing, so a caller's fallback takes over.
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The space's display name.
std::string label_of(const Json& notice) {
    // The "personal" space is always labelled "Personal" whatever its name. Otherwise the name is
    // used, then the space id, then "".
    if (text(notice, "space") == "personal") return "Personal";
    if (auto name = non_empty_text(notice, "name")) return *name;
    return non_empty_text(notice, "space").value_or("");
}

// Who was woken: the agent's name, else its kind, in words.
std::string client_of(const Json& notice) {
    // The agent's name is preferred to its kind, and both pass through the same mapping, so a name
    // that reads "codex" also shows as "Codex".
    std::optional<std::string> chosen;
    if (const Json* agent = util::field(notice, "agent")) {
        chosen = non_empty_text(*agent, "name");
        if (!chosen) chosen = util::as_str(util::field(*agent, "kind"));
    }
    if (!chosen) return "an agent";
    if (*chosen == "claude-code") return "Claude Code";
    if (*chosen == "codex") return "Codex";
    if (*chosen == "custom") return "a script";
    return *chosen;
}

// How the agent was reached.
std::string verb_of(const Json& notice) {
    const std::string by = text(notice, "by");
    // These are prefix matches: any "by" that starts with "resume" reads "resumed", and one that
    // starts with "courier" reads "woken by a message".
    if (by.starts_with("resume")) return "resumed";
    if (by.starts_with("courier")) return "woken by a message";
    return "woken";
}

// The text items of an array member joined with ", ".
std::string joined_texts(const Json& notice, std::string_view key) {
    std::string out;
    const Json* list = util::field(notice, key);
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& item : *list) {
        // Items that are not strings are skipped: ["a", 3, "b"] gives "a, b".
        if (!item.is_string()) continue;
        if (!out.empty()) out += ", ";
        out += item.get_ref<const std::string&>();
    }
    return out;
}

std::string denied_of(const Json& notice) {
    std::string denied = joined_texts(notice, "denied");
    // When no denied step is named, the sentence still reads: "... approval for a step ...".
    return denied.empty() ? "a step" : denied;
}

std::string loop_name_of(const Json& notice) {
    // The "why" text, set in curly quotes, names the subscription; without it the generic phrase
    // is used.
    if (auto why = non_empty_text(notice, "why")) return "“" + *why + "”";
    return "A subscription";
}

std::optional<AppNotification> wake(const Json& n) {
    std::string body = text(n, "summary");
    if (auto why = non_empty_text(n, "why")) body += " — " + *why;
    // Example: space "personal", agent kind "codex", by "courier" gives the title "Personal ·
    // Codex woken by a message". A click opens the log at this delivery.
    return AppNotification{label_of(n) + " · " + client_of(n) + " " + verb_of(n), body,
                           "/log?delivery=" + text(n, "delivery")};
}

std::optional<AppNotification> login(const Json& n) {
    // A successful sign-in makes no notification; only one that did not finish does.
    if (util::json_true(n, "ok")) return std::nullopt;
    return AppNotification{"Sign-in didn’t finish",
                           util::trim(text(n, "message") + " Try again from the Quillmere menu or its Teams page."),
                           "/teams"};
}

std::optional<AppNotification> trigger(const Json& n) {
    const std::string what = text(n, "what");
    const std::string label = label_of(n);
    // The trigger's name is always set in quotes, so a missing name shows as a pair of empty
    // quotes.
    const std::string name = "“" + text(n, "trigger") + "”";
    // The failed, paused and cancelled notices open the Automations page at this trigger. Finished
    // opens the log entry, and approval opens the main route.
    const std::string page = "/automations?trigger=" + text(n, "sub");
    if (what == "failed") return AppNotification{label + ": trigger " + name + " failed", text(n, "message"), page};
    if (what == "paused")
        return AppNotification{label + ": trigger " + name + " paused",
                               util::trim(text(n, "message") + " See it on the Automations page."), page};
    // A cancelled trigger is not named in the title; only the space label is.
    if (what == "cancelled_by") return AppNotification{label + ": a trigger was cancelled", text(n, "message"), page};
    if (what == "finished")
        return AppNotification{label + " · trigger " + name + " ran",
                               "Its new session in " + text(n, "folder") + " ran to its end. Open it: " + text(n, "open"),
                               "/log?delivery=" + text(n, "delivery")};
    if (what == "approval")
        return AppNotification{label + ": trigger " + name + " needs you",
                               "Its new session needed approval for " + denied_of(n) +
                                   " and was denied. Open it to finish: " + text(n, "open"),
                               "/"};
    return std::nullopt;
}

std::optional<AppNotification> needs_you(const Json& n) {
    const std::string what = text(n, "what");
    const std::string label = label_of(n);
    if (what == "held")
        return AppNotification{label + ": approve Quillmere’s message",
                               "The open session in " + text(n, "folder") +
                                   " is asking whether to accept a message from “quillmere” (a wake). "
                                   "Approve it there, or it waits for your next prompt.",
                               "/"};
    if (what == "approval")
        return AppNotification{label + ": a resumed session needs you",
                               denied_of(n) + " needed your approval and was denied. Open the session to finish: " +
                                   text(n, "open"),
                               "/"};
    if (what == "keychain")
        return AppNotification{"Quillmere can’t read the keychain",
                               "Restart Quillmere (its menu: “Quillmere can’t read the keychain — restart "
                               "Quillmere”). You’re still signed in; nothing was deleted.",
                               "/"};
    if (what == "open_idle")
        return AppNotification{label + ": a wake is waiting",
                               "An open session in " + text(n, "folder") +
                                   " has a wake queued and no background wait. Type anything in it to bring it in.",
                               "/"};
    // The click opens the Teams page with this space to sign in again.
    if (what == "signed_out")
        return AppNotification{"Signed out of " + label,
                               util::trim(text(n, "message") + " Sign in again to keep its waits on this " +
                                          config::computer + "."),
                               "/teams?again=" + text(n, "space")};
    // The click opens the waiting page at the paused subscription's "sub".
    if (what == "loop_guard")
        return AppNotification{label + ": " + loop_name_of(n) + " paused",
                               "It woke its session too often within an hour, which looks like a loop. Review it in "
                               "Quillmere.",
                               "/waiting?sub=" + text(n, "sub")};
    if (what == "resume_failed")
        return AppNotification{label + ": couldn’t resume a session", text(n, "message"), "/"};
    // "trigger_failed" and "trigger_approval" come as trigger notices too.
    return std::nullopt;
}

}  // namespace

std::optional<AppNotification> notification_of(const Json& notice) {
    const std::string kind = text(notice, "kind");
    if (kind == "wake") return wake(notice);
    if (kind == "login") return login(notice);
    if (kind == "trigger") return trigger(notice);
    if (kind == "needs_you") return needs_you(notice);
    // The names are joined with ", ": names ["A", "B"] give the title "New team: A, B".
    if (kind == "new_spaces")
        return AppNotification{"New team: " + joined_texts(notice, "names"),
                               std::string("Connect it so agents on this ") + config::computer +
                                   " can be woken by its events.",
                               "/teams"};
    return std::nullopt;
}

}  // namespace quillmere_app
