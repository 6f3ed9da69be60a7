#pragma once
// A trigger's "run" in its local record, written and read back, and the
// check of the model a trigger asks for.

#include <optional>
#include <string_view>

#include "trigger/run.h"
#include "util/json.h"

namespace resident {

// {"agent", "folder", "configDir", "claude", "path", "model", "mode"}, in this
// order, every option that is not set as null.
util::Json write_run(const trigger::TriggerRun& run);

// The "run" of a trigger's record, each key read by name ("agent"
// "claude-code", "folder" empty, the options none and "mode" "default" when
// missing; a mode that names no permission mode is "default"); none when
// the record is not an object or has no "run" object.
std::optional<trigger::TriggerRun> read_run(const util::Json& record);

enum class NameCheck { Valid = 0, Invalid = 1, Absent = 2 };

// A model's alias or id: at most 80 bytes of ASCII letters, digits, "-",
// ".", "_", "[" and "]", not beginning with "-" (`claude` would read it as
// an option).
NameCheck check_name(std::optional<std::string_view> name);

}  // namespace resident
