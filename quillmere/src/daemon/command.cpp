// `quillmere daemon`: the command's words, its printing and exit codes.

#include <string_view>

#include <fmt/format.h>

#include "daemon/service.h"
#include "util/json.h"
#include "util/print.h"
#include "util/text.h"

namespace daemonctl {

using util::Json;

namespace {

// "loaded" true gives the pid or "not running now", and false gives the next-login text. Null
// gives "not checked", which status() produces for an installed definition only when no_load
// skipped asking the manager.
std::string loaded_text(const Json& record) {
    const std::optional<bool> loaded = util::as_bool(util::field(record, "loaded"));
    if (loaded == true) {
        const std::optional<std::int64_t> pid = util::as_i64(util::field(record, "pid"));
        return pid ? fmt::format("loaded, running (pid {})", *pid) : "loaded, not running now";
    }
    if (loaded == false) return "installed but not loaded (it loads at the next login)";
    return "not checked (write only)";
}

}  // namespace

// Without a definition, this names only where one would go. Otherwise it gives the file, the
// quoted command and the load state, then at most one warning. A missing program is reported
// before a different one. A null binaryExists or same adds no warning.
std::string status_text(const Json& record) {
    if (!util::json_true(record, "installed")) {
        return fmt::format("Not started at login: no {} at {}. Run: quillmere daemon install\n",
                           util::json_str(record, "kind"), util::json_str(record, "file"));
    }
    const std::string binary = util::as_str(util::field(record, "binary")).value_or("?");
    std::string text = fmt::format("Starts at login: {}\n  runs {} resident --stay\n  {}", util::json_str(record, "file"),
                                   util::shell_quote(binary), loaded_text(record));
    if (util::as_bool(util::field(record, "binaryExists")) == false) {
        text += "\n  that program is gone: run `quillmere daemon install` again from the one you use";
    } else if (util::as_bool(util::field(record, "same")) == false) {
        text += fmt::format("\n  (this is {}: run `quillmere daemon install` from it to start this one instead)",
                            util::json_str(record, "thisBinary"));
    }
    return text + "\n";
}

// Exits with 2 on an unknown or missing action, 1 when the action fails (its error printed), and 0
// otherwise. "remove" acts as "uninstall", and `json` prints the whole record instead of the text.
int command(const std::optional<std::string>& action, const DaemonSetup& setup, bool json) {
    const bool removes = action == "uninstall" || action == "remove";
    if (action != "install" && action != "status" && !removes) {
        util::print_err("quillmere daemon install | uninstall | status [--json]\n");
        return 2;
    }
    const util::Result<Json> record = action == "install" ? install(setup) : removes ? uninstall(setup) : status(setup);
    if (!record) {
        util::print_err(record.error() + "\n");
        return 1;
    }
    util::print_out(json ? util::dump_pretty(*record) + "\n" : status_text(*record));
    return 0;
}

}  // namespace daemonctl
