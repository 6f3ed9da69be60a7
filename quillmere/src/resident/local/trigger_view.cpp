/*
 * Builds the resident's JSON view of one locally recorded trigger. It reads the subscription
 * record under the state's read lock and copies the run settings without their path. It adds a
 * description of the permission mode, the record's bookkeeping fields and whether the trigger is
 * firing now. Whether the run's folder exists is checked on disk only after the read has returned.
 */
#include "resident/local/trigger_view.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "resident/state/state.h"
#include "resume/permission_mode.h"
#include "util/records.h"

using util::Json;
using util::field_or_null;

namespace resident {

namespace {

// Any filesystem error counts as missing, because is_directory with an error code gives false
// then; an empty folder name gives true here.
bool folder_missing(const std::string& folder) {
    std::error_code ec;
    return !std::filesystem::is_directory(folder, ec);
}

}  // namespace

Json trigger_record(ResidentState& state, std::string_view trigger_id) {
    std::string folder;
    Json view = state.read_state([&](const PersistedState& s) -> Json {
        const Json* record = util::field(s.subs, trigger_id);
        if (record == nullptr || !record->is_object() || util::json_str(*record, "kind") != "trigger") return Json();

        const Json* stored_run = util::field(*record, "run");
        // A missing or null run becomes an empty object, so the view always has a run; a run of
        // another type is passed through, and erase is skipped for it.
        Json run = stored_run != nullptr && !stored_run->is_null() ? *stored_run : Json::object();
        if (run.is_object()) run.erase("path");
        folder = util::json_str(run, "folder");

        Json out = Json::object();
        out["here"] = true;
        const std::string mode = util::json_str(run, "mode");
        out["run"] = std::move(run);
        out["allowed"] = std::string(resume::PermissionMode::describe(mode));
        for (const char* key : {"via", "madeBy", "bySession", "lastFire", "ended"})
            out[key] = field_or_null(*record, key);
        out["firing"] = state.trigger_firings.with(
            [&](const KeySet& firing) { return firing.contains(std::string(trigger_id)); });
        return out;
    });
    if (view.is_null()) return view;
    // Looked at on disk after the state mutex is let go.
    view["folderMissing"] = folder_missing(folder);
    return view;
}

}  // namespace resident
