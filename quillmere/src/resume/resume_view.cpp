/*
 * Hands callers ResumeView's optional recorded strings as paths. The configuration folder is found
 * by passing a JSON object, holding configDir only when one is recorded, to the shared
 * configuration-folder lookup.
 */
#include "resume/resume_view.h"

#include "util/json.h"
#include "util/records.h"

namespace resume {

std::filesystem::path ResumeView::config_folder() const {
    util::Json resume = util::Json::object();
    // Only a recorded value adds the key, so with none the lookup gets an empty object.
    if (config_dir) resume["configDir"] = *config_dir;
    return util::claude_config_dir(resume);
}

std::optional<std::filesystem::path> ResumeView::recorded_config_dir() const {
    if (!config_dir) return std::nullopt;
    return std::filesystem::path(*config_dir);
}

std::optional<std::filesystem::path> ResumeView::remembered_claude() const {
    if (!claude) return std::nullopt;
    return std::filesystem::path(*claude);
}

}  // namespace resume
