#pragma once
// What is known of the Claude Code session behind a wait or subscription,
// as the delivery and the `claude` runs read it: a plain record, owned by
// its reader.

#include <filesystem>
#include <optional>
#include <string>

namespace resume {

struct ResumeView {
    std::string agent;
    std::string session;
    std::string folder;
    std::optional<std::string> config_dir;
    std::optional<std::string> claude;
    std::optional<std::string> path;
    std::optional<std::string> mode;
    std::optional<std::string> mode_source;
    std::optional<std::string> transcript;

    // configDir when recorded (even empty), else ".claude" in the home folder.
    std::filesystem::path config_folder() const;
    // The recorded configuration folder itself, none when none is recorded.
    std::optional<std::filesystem::path> recorded_config_dir() const;
    // The recorded `claude` program, as a path.
    std::optional<std::filesystem::path> remembered_claude() const;
};

}  // namespace resume
