#pragma once
// Where and how a trigger's sessions run on this computer: the flat "run"
// object of its local record.

#include <optional>
#include <string>

namespace trigger {

struct TriggerRun {
    std::string agent = "claude-code";
    std::string folder;
    std::optional<std::string> config_dir;  // Claude Code's configuration folder
    std::optional<std::string> claude;      // the `claude` program
    std::optional<std::string> path;        // the search path `claude` is found on
    std::optional<std::string> model;
    std::string mode = "default";  // a permission mode's canonical name
};

}  // namespace trigger
