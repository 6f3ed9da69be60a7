/*
 * Turns tray menu ids into actions and checks attention commands before a terminal runs them.
 * `choose` matches an id by prefix or by exact text. `pause_args` flips the stored pause.
 * `attention_command` finds an entry by id in the stored status and passes on its "open" text only
 * when `is_resume_command` accepts it. That check walks the text with `take` and `take_word`, each
 * of which consumes from the front of a string_view. `terminal_argv` then wraps an accepted
 * command for Terminal through osascript on macOS, or for x-terminal-emulator elsewhere.
 */
#include "main/menu.h"

#include "util/text.h"

namespace quillmere_app {

namespace {

// On a match, copies everything after the prefix into `rest`: "open:/log" with "open:" gives
// "/log". On no match, `rest` is left untouched.
bool starts(std::string_view id, std::string_view prefix, std::string& rest) {
    if (!id.starts_with(prefix)) return false;
    rest = std::string(id.substr(prefix.size()));
    return true;
}

// Takes one shell word off the front: a run of characters that need no
// quoting, or a single-quoted word whose single quotes are written '\''.
bool take_word(std::string_view& rest) {
    // An empty remainder fails, so a word the grammar requires can never be missing.
    if (rest.empty()) return false;
    if (rest.front() != '\'') {
        std::size_t n = 0;
        while (n < rest.size() && util::is_shell_plain(rest[n])) ++n;
        rest.remove_prefix(n);
        // Zero plain characters counts as no word, so an empty word, or one that starts with a
        // character needing quotes, is rejected.
        return n > 0;
    }
    // Each round consumes one quoted part. Trace for 'it'\''s': the first part 'it' goes, leaving
    // \''s'; the escape's first two characters go, leaving 's'; the second round consumes that and
    // finds nothing after it.
    for (;;) {
        const auto close = rest.find('\'', 1);
        if (close == std::string_view::npos) return false;
        for (char c : rest.substr(1, close - 1))
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;  // line breaks among them
        rest.remove_prefix(close + 1);
        if (!rest.starts_with("\\''")) return true;
        // Only the backslash and its quote go: the third quote stays as the opening quote of the
        // next part.
        rest.remove_prefix(2);  // on to the quoted part after the escaped quote
    }
}

// Consumes the literal only when it matches exactly; otherwise `rest` is unchanged.
bool take(std::string_view& rest, std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
}

}  // namespace

// Rules are tried in order, and an unknown id gives `Action::nothing` with empty fields. Both
// "login" and "connect:{space}" become sign_in, with an empty object or {"space": ...} as the
// arguments.
MenuChoice choose(std::string_view id) {
    using Action = MenuChoice::Action;
    MenuChoice choice;
    std::string rest;
    if (starts(id, "open:", rest)) {
        choice.action = Action::show;
        choice.route = rest;
    } else if (starts(id, "attn:", rest)) {
        choice.action = Action::attention;
        choice.attention_id = rest;
    } else if (id == "login") {
        choice.action = Action::sign_in;
        choice.sign_in_args = Json::object();
    } else if (id == "pause") {
        choice.action = Action::pause;
    } else if (starts(id, "connect:", rest)) {
        choice.action = Action::sign_in;
        choice.sign_in_args = Json{{"space", rest}};
    } else if (id == "quit") {
        choice.action = Action::quit;
    } else if (id == "update") {
        choice.action = Action::install_update;
    } else if (id == "restart") {
        choice.action = Action::restart;
    } else if (id == "settings") {
        choice.action = Action::open_settings;
    } else if (id == "check_updates") {
        choice.action = Action::check_updates;
    }
    return choice;
}

Json pause_args(const std::optional<Json>& status) {
    // With no stored status the resident counts as not paused, so the arguments ask to pause:
    // {"paused": true, ...}.
    const bool paused_now = status && util::json_set(*status, "paused");
    return Json{{"paused", !paused_now}, {"by", "the Quillmere menu"}};
}

std::optional<std::string> attention_command(const std::optional<Json>& status, std::string_view id) {
    if (!status) return std::nullopt;
    const Json* entries = util::field(*status, "attention");
    if (entries == nullptr || !entries->is_array()) return std::nullopt;
    // The first entry whose id matches decides. If its command is missing or rejected the result
    // is none, even when a later entry with the same id would pass.
    for (const Json& entry : *entries) {
        if (util::as_str(util::field(entry, "id")) != id) continue;
        auto open = util::as_str(util::field(entry, "open"));
        if (!open || !is_resume_command(*open)) return std::nullopt;
        return open;
    }
    return std::nullopt;
}

bool is_resume_command(std::string_view command) {
    std::string_view rest = command;
    // For example, "cd 'a b' && CLAUDE_CONFIG_DIR='c' claude --resume 'x'" passes step by step.
    // The quoted words here do not depend on which characters count as plain.
    if (!take(rest, "cd ") || !take_word(rest) || !take(rest, " && ")) return false;
    // The config prefix is optional: when it is absent, `take` consumes nothing. When it is
    // present, it must be followed by one word and one space.
    if (take(rest, "CLAUDE_CONFIG_DIR=") && (!take_word(rest) || !take(rest, " "))) return false;
    // `rest.empty()` makes the session word the end of the text, so anything after it, such as a
    // second command, fails the check.
    return take(rest, "claude --resume ") && take_word(rest) && rest.empty();
}

std::string terminal_script(std::string_view command) {
    std::string escaped;
    // Escapes backslash and double quote so the command survives inside the AppleScript string
    // literal: a"b becomes a\"b.
    for (char c : command) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return "tell application \"Terminal\"\n activate\n do script \"" + escaped + "\"\nend tell";
}

std::vector<std::string> terminal_argv(std::string_view command) {
#ifdef __APPLE__
    return {"/usr/bin/osascript", "-e", terminal_script(command)};
#else
    // The shell that follows keeps the window open after `claude` ends.
    return {"x-terminal-emulator", "-e", "sh", "-c", std::string(command) + "; exec \"${SHELL:-/bin/sh}\""};
#endif
}

}  // namespace quillmere_app
