#include "daemon/service.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "daemon/definition.h"
#include "daemon/manager.h"
#include "util/env.h"
#include "util/files.h"
#include "util/log.h"
#include "util/records.h"
#include "util/text.h"

namespace daemonctl {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Service definitions are read by the service manager, never secret.
constexpr unsigned definition_mode = 0644;

util::Result<void> write_definition(const fs::path& file, std::string_view text) {
    util::Result<void> written = util::write_atomic(file, text, definition_mode);
    if (!written) return util::fail(fmt::format("could not write {}: {}", path_text(file), written.error()));
    return {};
}

// The file's text; none when it cannot be read.
std::optional<std::string> read_text(const fs::path& file) {
    util::Result<std::optional<std::string>> read = util::read_file(file);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

Json app_record(const DaemonSetup& setup) {
    if (setup.kind == Kind::systemd) return nullptr;
    const fs::path file = login_item_file(setup);
    const std::optional<std::string> text = read_text(file);
    Json app = Json::object();
    app["installed"] = text.has_value();
    if (text) {
        app["file"] = path_text(file);
        app["opens"] = util::text_or_null(login_item_opens(*text));
    }
    return app;
}

// Loads the written definition: the failure names the file and what the
// service manager said.
util::Result<void> load(const DaemonSetup& setup, const fs::path& file) {
    ToolRun loaded;
    if (setup.kind == Kind::systemd) {
        run_capture("systemctl", {"--user", "daemon-reload"});
        loaded = run_capture("systemctl", {"--user", "enable", "--now", label(setup.kind)});
    } else {
        loaded = run_capture("launchctl", {"bootstrap", gui_domain(), file.string()});
    }
    if (loaded.succeeded) return {};
    return util::fail(
        fmt::format("Wrote {}, but it could not be loaded: {}", path_text(file), util::trim(loaded.output)));
}

// Who asks for the change: a process of its own, which makes the calls that
// stop or restart the job at once; or the job's own process, which they would
// end before the files are in place and before it has answered: for it they
// wait in `afterwards`.
struct JobCalls {
    bool from_the_job = false;
    std::vector<ManagerCall> afterwards;
};

// A rewritten definition for a job whose process asked for it. systemd runs
// the new unit after a restart that it makes itself once asked. launchd reads
// an agent only when it is bootstrapped, after a bootout that would end this
// process first: its running agent keeps the old definition until the next
// login.
util::Result<void> reload_own_job(const DaemonSetup& setup, const fs::path& file, JobCalls& job) {
    if (setup.kind == Kind::launchd) return {};
    if (auto loaded = load(setup, file); !loaded) return loaded;
    job.afterwards.push_back(restart_call());
    return {};
}

util::Result<Json> install_from(const DaemonSetup& setup, JobCalls& job) {
    std::error_code error;
    fs::create_directories(setup.dir, error);
    if (error) return util::fail(fmt::format("could not make {}: {}", path_text(setup.dir), error.message()));

    const std::string log = path_text(log_path());
    const EnvPairs env = service_env();
    const std::string binary = path_text(setup.binary);
    const std::string text =
        setup.kind == Kind::launchd ? plist_text(binary, log, env) : unit_text(binary, log, env);
    const fs::path file = definition_file(setup);
    const bool replaces = !setup.no_load && fs::exists(file, error);
    const bool replaces_own = replaces && job.from_the_job;
    if (replaces && !replaces_own) unload(setup.kind);
    if (auto written = write_definition(file, text); !written) return util::fail(written.error());

    if (setup.kind == Kind::launchd && setup.app) {
        const std::string app = path_text(*setup.app);
        if (auto written = write_definition(login_item_file(setup), login_item_text(app)); !written) {
            return util::fail(written.error());
        }
        util::log_line("", fmt::format("daemon: the app opens at login ({})", app));
    }
    if (!setup.no_load) {
        if (auto loaded = replaces_own ? reload_own_job(setup, file, job) : load(setup, file); !loaded)
            return util::fail(loaded.error());
    }
    util::log_line("", fmt::format("daemon: installed {} (runs {}){}", path_text(file), binary,
                                   setup.no_load ? ", not loaded (write only)" : ""));
    return status(setup);
}

util::Result<Json> uninstall_from(const DaemonSetup& setup, JobCalls& job) {
    if (!setup.no_load && job.from_the_job) {
        disable_only(setup.kind);
        job.afterwards.push_back(stop_call(setup.kind));
    } else if (!setup.no_load) {
        unload(setup.kind);
    }
    const fs::path file = definition_file(setup);
    std::error_code error;
    if (fs::exists(file, error)) {
        if (!fs::remove(file, error) && error) {
            return util::fail(fmt::format("could not remove {}: {}", path_text(file), error.message()));
        }
        if (setup.kind == Kind::systemd && !setup.no_load) run_capture("systemctl", {"--user", "daemon-reload"});
    }
    fs::remove(login_item_file(setup), error);
    util::log_line("", fmt::format("daemon: removed {}", path_text(file)));
    return status(setup);
}

}  // namespace

util::Result<Json> install(const DaemonSetup& setup) {
    JobCalls from_elsewhere;
    return install_from(setup, from_elsewhere);
}

util::Result<Json> uninstall(const DaemonSetup& setup) {
    JobCalls from_elsewhere;
    return uninstall_from(setup, from_elsewhere);
}

util::Result<Json> status(const DaemonSetup& setup) {
    const fs::path file = definition_file(setup);
    const std::optional<std::string> text = read_text(file);
    const std::optional<std::string> binary = text ? plist_program(setup.kind, *text) : std::nullopt;
    const std::optional<LoadedPid> manager = loaded_pid(setup.kind, setup.no_load);
    const std::string this_binary = util::exe_info().path;

    Json record = Json::object();
    record["ok"] = true;
    record["kind"] = kind_name(setup.kind);
    record["label"] = label(setup.kind);
    record["file"] = path_text(file);
    record["installed"] = text.has_value();
    if (!manager) record["loaded"] = nullptr;
    else if (text || manager->loaded) record["loaded"] = manager->loaded;
    else record["loaded"] = nullptr;
    record["pid"] = manager && manager->pid ? Json(*manager->pid) : Json();
    record["checked"] = !setup.no_load;
    record["binary"] = util::text_or_null(binary);
    if (binary) {
        std::error_code error;
        record["binaryExists"] = fs::exists(fs::path(*binary), error);
    } else {
        record["binaryExists"] = nullptr;
    }
    record["thisBinary"] = this_binary;
    record["same"] = binary ? Json(*binary == this_binary) : Json();
    record["app"] = app_record(setup);
    return record;
}

ServiceAction run_service_action(const std::string& action, const std::optional<std::string>& app) {
    util::Result<DaemonSetup> setup = locate(std::nullopt, false, std::nullopt, std::nullopt);
    if (!setup) return {util::fail(setup.error()), {}};
    if (app) setup->app = *app;
    if (action != "install" && action != "uninstall") return {status(*setup), {}};
    JobCalls job{runs_this_process(setup->kind, setup->no_load), {}};
    util::Result<Json> record = action == "install" ? install_from(*setup, job) : uninstall_from(*setup, job);
    return {std::move(record), std::move(job.afterwards)};
}

}  // namespace daemonctl
