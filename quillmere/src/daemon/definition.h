#pragma once
// The texts of the service definitions: the launchd agent, the login item
// that opens the menu bar application, and the systemd user unit; and
// reading back the program a definition runs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/setup.h"

namespace daemonctl {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The settings a resident started by the service manager needs from the
// caller's environment: QUILLMERE_HOME, _SITE, _SERVICE, _MCP_BASE and
// _TOKEN_STORE, in this order, each when it has a value (trimmed).
EnvPairs service_env();

// "&", "<", ">", the double quote and "'" as XML entities.
std::string xml_escape(std::string_view text);
// The five entities of xml_escape turned back ("&amp;" last).
std::string xml_unescape(std::string_view text);
// A double-quoted word of a unit file: backslashes and double quotes
// escaped with a backslash, "%" doubled.
std::string unit_quote(std::string_view text);

// The launchd agent that runs `{binary} resident --stay`.
std::string plist_text(std::string_view binary, std::string_view log, const EnvPairs& env);
// The launchd agent that opens the application once at login.
std::string login_item_text(std::string_view app);
// The systemd user unit that runs `{binary} resident --stay`.
std::string unit_text(std::string_view binary, std::string_view log, const EnvPairs& env);

// The program a definition file of the kind runs; none when the text names none.
std::optional<std::string> plist_program(Kind kind, std::string_view text);
// The application a login item opens; none when the text names none.
std::optional<std::string> login_item_opens(std::string_view text);

}  // namespace daemonctl
