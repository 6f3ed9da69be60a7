/*
 * Builds the parts of a trigger firing. uuid_text makes the new session's id, and prompt composes
 * its text. fire_command turns the run, the program path, the id and the prompt into a
 * resume::Command for a new session. mark_firing rewrites the item's newest wake-log entry while
 * the session runs, and init_session_id reads back the id the child reports on its init line.
 */
#include "trigger/firing.h"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "resume/claude_args.h"
#include "resume/claude_env.h"
#include "resume/permission_mode.h"
#include "resume/turn_result.h"
#include "util/encoding.h"
#include "util/identity.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;

namespace trigger {

std::string uuid_text() {
    std::string bytes = util::random_bytes(16);
    // Forces the high four bits of byte 6 to 0100 (version 4) and the high two bits of byte 8 to
    // 10 (the variant). The other 122 bits stay random.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = util::hex_text(bytes);
    // The 32 hex digits are split 8-4-4-4-12 with hyphens, giving 36 characters.
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

std::string prompt(std::string_view task, std::string_view name, std::string_view trigger_id,
                   std::string_view handover) {
    const std::string header = fmt::format(
        "[Quillmere] This session was started by your Quillmere trigger “{}” ({}) for the event below. Nobody is at "
        "the keyboard: no one can answer a question, and anything that needs an approval is denied automatically. "
        "Don't start `quillmere wait` in it — Quillmere starts a new session for the next fire.",
        name, trigger_id);
    // The order is the task first, then the unattended header, then the event's hand-over text.
    return fmt::format("{}\n\n{}\n\n{}", util::trim(task), header, util::trim(handover));
}

resume::Command fire_command(const TriggerRun& run, const std::filesystem::path& program,
                             std::string_view session_id, std::string_view prompt_text) {
    resume::TurnArgs turn;
    turn.session = resume::TurnArgs::Session::New;
    turn.session_id = std::string(session_id);
    // A stored mode that does not parse runs as default.
    turn.mode = resume::PermissionMode::parse(run.mode).value_or(resume::PermissionMode::Value::Default);
    turn.model = run.model;
    turn.prompt = std::string(prompt_text);
    resume::Command command;
    command.program = program;
    command.args = resume::turn_args(turn);
    command.folder = run.folder;
    const auto config_dir = run.config_dir ? std::optional<std::filesystem::path>(*run.config_dir) : std::nullopt;
    command.env = resume::claude_env(config_dir, run.path, program);
    return command;
}

void mark_firing(std::vector<Json>& wakelog, std::string_view item_id, const FiringMark& firing, std::int64_t now) {
    // The search runs from the end, so only the newest entry with the item id is changed and older
    // ones are left alone.
    auto newest = std::ranges::find_if(wakelog | std::views::reverse,
                                       [&](const Json& entry) { return util::json_str(entry, "id") == item_id; });
    if (newest == (wakelog | std::views::reverse).end()) return;
    Json mark = Json::object();
    mark["id"] = firing.trigger_id;
    mark["name"] = firing.name;
    mark["session"] = firing.session;
    mark["folder"] = firing.folder;
    mark["mode"] = firing.mode;
    mark["model"] = util::text_or_null(firing.model);
    mark["at"] = firing.at;
    // The entry's outcome, taker, firing details and update time are set through set_key.
    util::set_key(*newest, "outcome", "firing");
    util::set_key(*newest, "by", std::string(kTaker));
    util::set_key(*newest, "trigger", std::move(mark));
    util::set_key(*newest, "updatedAt", now);
}

std::optional<std::string> init_session_id(std::string_view output) {
    for (const Json& line : resume::stream_lines(output)) {
        // Only the first init line is read. A later init line is ignored even if the first has no
        // usable "session_id".
        if (util::json_str(line, "type") == "system" && util::json_str(line, "subtype") == "init")
            return util::as_str(util::field(line, "session_id"));
    }
    return std::nullopt;
}

}  // namespace trigger
