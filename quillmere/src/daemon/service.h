#pragma once
// The service manager's entry that starts the resident at login.

#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

// Not "daemon": that name is taken by the C library's daemon() in <unistd.h>.
namespace daemonctl {

// Carries out "install", "uninstall" or (any other action) reads the status;
// gives the status record or a sentence. Blocking: run it on the blocking pool.
util::Result<util::Json> run_service_action(const std::string& action, const std::optional<std::string>& app);

// Asks launchd to start the installed agent when it runs this program;
// whether it did.
bool kickstart();

}  // namespace daemonctl
