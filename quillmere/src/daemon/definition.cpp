/*
 * Builds the texts of the service definitions and reads back the program a written definition
 * runs, so that status can compare it with the running executable. Values go in escaped for their
 * format: XML entities for the launchd plists, and for systemd units a quoted word with "%"
 * doubled. The readers undo exactly that escaping. Reading searches the text rather than parsing
 * it, so it relies on the layout these writers produce.
 */
#include "daemon/definition.h"

#include <array>

#include <fmt/format.h>

#include "util/env.h"
#include "util/text.h"

namespace daemonctl {

namespace {

constexpr std::string_view plist_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view plist_tail =
    "</dict>\n"
    "</plist>\n";

// Each character with its entity, "&" first: escaping replaces it first,
// reading back last.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> xml_entities = {{
    {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&apos;"}}};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. For example, "&" becomes "&amp;" in "a&b" once, giving "a&amp;b".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The text after the `nth` (from 1) "<string>" at or after `from`, up to
// the next "</string>", read back from XML; none when there is no such element.
std::optional<std::string> nth_string(std::string_view text, std::size_t from, int nth) {
    constexpr std::string_view open = "<string>", close = "</string>";
    std::size_t at = from;
    // Each pass moves past one opening tag, so `at` ends just after the nth "<string>".
    for (int i = 0; i < nth; ++i) {
        at = text.find(open, at);
        if (at == std::string_view::npos) return std::nullopt;
        at += open.size();
    }
    const std::size_t end = text.find(close, at);
    if (end == std::string_view::npos) return std::nullopt;
    return xml_unescape(text.substr(at, end - at));
}

// The executable of a unit's ExecStart line.
std::optional<std::string> unit_program(std::string_view text) {
    std::size_t at = 0;
    std::optional<std::string_view> line;
    // `<=` lets a last line without a newline be read; empty text still yields one empty
    // candidate.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view candidate = text.substr(at, end - at);
        if (candidate.starts_with("ExecStart=")) {
            line = candidate.substr(std::string_view("ExecStart=").size());
            break;
        }
        at = end + 1;
    }
    if (!line) return std::nullopt;
    const std::string rest = util::trim(*line);
    // An unquoted program ends at the first space or tab.
    if (!rest.starts_with('"')) return rest.substr(0, rest.find_first_of(" \t"));
    std::string word;
    // Inside quotes, a backslash takes the next character literally, and the word ends at the
    // first unescaped quote. Doubled "%" is then halved, undoing unit_quote. For example, "\"/a
    // b/q%%\" resident" reads back as "/a b/q%".
    for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        word += rest[i];
    }
    return replace_all(std::move(word), "%%", "%");
}

}  // namespace

EnvPairs service_env() {
    constexpr std::array<std::string_view, 5> names = {"QUILLMERE_HOME", "QUILLMERE_SITE", "QUILLMERE_SERVICE",
                                                       "QUILLMERE_MCP_BASE", "QUILLMERE_TOKEN_STORE"};
    EnvPairs pairs;
    for (std::string_view name : names) {
        // Unset names are skipped, and the order of `names` is kept.
        if (auto value = util::env_var(name)) pairs.emplace_back(std::string(name), std::move(*value));
    }
    return pairs;
}

std::string xml_escape(std::string_view text) {
    std::string out(text);
    // "&" goes first, so the ampersands of later entities are not escaped again: "<" becomes
    // "&lt;", not "&amp;lt;".
    for (const auto& [character, entity] : xml_entities) out = replace_all(std::move(out), character, entity);
    return out;
}

std::string xml_unescape(std::string_view text) {
    std::string out(text);
    // The entities are decoded in reverse, so "&amp;" comes last. That way "&amp;lt;" reads back
    // as the text "&lt;", not "<".
    for (auto it = xml_entities.rbegin(); it != xml_entities.rend(); ++it) {
        out = replace_all(std::move(out), it->second, it->first);
    }
    return out;
}

std::string unit_quote(std::string_view text) {
    // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are
    // not doubled again. "%" is doubled because systemd expands "%" specifiers.
    std::string out = replace_all(std::string(text), "\\", "\\\\");
    out = replace_all(std::move(out), "\"", "\\\"");
    out = replace_all(std::move(out), "%", "%%");
    return "\"" + out + "\"";
}

std::string plist_text(std::string_view binary, std::string_view log, const EnvPairs& env) {
    std::string text(plist_head);
    // KeepAlive with SuccessfulExit false has launchd restart the job only after an unsuccessful
    // exit. ThrottleInterval spaces those restarts by 10 s. One log file takes both outputs.
    text += fmt::format(
        "  <key>Label</key>\n"
        "  <string>dev.dovralin.quillmere</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "    <string>resident</string>\n"
        "    <string>--stay</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "  <key>KeepAlive</key>\n"
        "  <dict>\n"
        "    <key>SuccessfulExit</key>\n"
        "    <false/>\n"
        "  </dict>\n"
        "  <key>ThrottleInterval</key>\n"
        "  <integer>10</integer>\n"
        "  <key>StandardOutPath</key>\n"
        "  <string>{}</string>\n"
        "  <key>StandardErrorPath</key>\n"
        "  <string>{}</string>\n",
        xml_escape(binary), xml_escape(log), xml_escape(log));
    // The EnvironmentVariables dict is written only when at least one variable has a value.
    if (!env.empty()) {
        text += "  <key>EnvironmentVariables</key>\n  <dict>\n";
        for (const auto& [name, value] : env) {
            text += fmt::format("    <key>{}</key>\n    <string>{}</string>\n", xml_escape(name), xml_escape(value));
        }
        text += "  </dict>\n";
    }
    return text + std::string(plist_tail);
}

std::string login_item_text(std::string_view app) {
    std::string text(plist_head);
    // `open -g` opens the application without bringing it to the front. LaunchOnlyOnce has launchd
    // run this only once per load.
    text += fmt::format(
        "  <key>Label</key>\n"
        "  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>/usr/bin/open</string>\n"
        "    <string>-g</string>\n"
        "    <string>{}</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "  <key>LaunchOnlyOnce</key>\n"
        "  <true/>\n",
        login_item_label, xml_escape(app));
    return text + std::string(plist_tail);
}

std::string unit_text(std::string_view binary, std::string_view log, const EnvPairs& env) {
    // The log path is not quoted, but "%" is doubled so that systemd takes it literally.
    const std::string output = replace_all(std::string(log), "%", "%%");
    std::string text = fmt::format(
        "[Unit]\n"
        "Description=Quillmere: the resident process (each team's connection, the tokens, the local queue)\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=exec\n"
        "ExecStart={} resident --stay\n"
        "Restart=on-failure\n"
        "RestartSec=10\n",
        unit_quote(binary));
    // Each variable is quoted as one "name=value" word, so spaces and quotes in values survive.
    for (const auto& [name, value] : env) text += "Environment=" + unit_quote(name + "=" + value) + "\n";
    text += fmt::format(
        "StandardOutput=append:{}\n"
        "StandardError=append:{}\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        output, output);
    return text;
}

std::optional<std::string> plist_program(Kind kind, std::string_view text) {
    if (kind == Kind::systemd) return unit_program(text);
    // For a plist, the program is the first string after the ProgramArguments key, which
    // plist_text makes the binary.
    const std::size_t key = text.find("<key>ProgramArguments</key>");
    if (key == std::string_view::npos) return std::nullopt;
    return nth_string(text, key, 1);
}

// The fourth string of a login item is the application: Label, /usr/bin/open and -g come before
// it.
std::optional<std::string> login_item_opens(std::string_view text) { return nth_string(text, 0, 4); }

}  // namespace daemonctl
