#pragma once
// Installing, removing and reporting the service definition that keeps the
// resident running at login. Everything here blocks (files and the service
// manager): the resident runs it on its blocking pool.

#include <optional>
#include <string>
#include <vector>

#include "daemon/manager.h"
#include "daemon/setup.h"
#include "util/json.h"
#include "util/result.h"

namespace daemonctl {

// Writes the definition (and, for launchd with an app, the login item),
// loads it unless `no_load`, and gives the status record.
util::Result<util::Json> install(const DaemonSetup& setup);
// Unloads and removes the definition and the login item; the status record.
util::Result<util::Json> uninstall(const DaemonSetup& setup);
// The status record: "ok", "kind", "label", "file", "installed", "loaded",
// "pid", "checked", "binary", "binaryExists", "thisBinary", "same", "app".
util::Result<util::Json> status(const DaemonSetup& setup);

// What the resident's op "daemon" gives: the status record or the failure,
// and, when the job runs the resident itself, the service manager's calls
// that stop or restart it: they end the resident, which makes them once its
// reply is out.
struct ServiceAction {
    util::Result<util::Json> record;
    std::vector<ManagerCall> afterwards;
};

// The resident's op "daemon": "install", "uninstall", or (any other action)
// the status, set up from the environment; `app` is the application whose
// login item an install writes.
ServiceAction run_service_action(const std::string& action, const std::optional<std::string>& app);

// `quillmere daemon install | uninstall | remove | status [--json]`: does
// the work, prints, and gives the exit code.
int command(const std::optional<std::string>& action, const DaemonSetup& setup, bool json);

// The text `quillmere daemon status` prints for a status record, with its
// final line feed.
std::string status_text(const util::Json& record);

}  // namespace daemonctl
