#pragma once
// The desktop notification made from a notice of the resident.

#include <optional>
#include <string>

#include "link/json.h"

namespace quillmere_app {

struct AppNotification {
    std::string title;
    std::string body;
    std::string route;  // the window's route a click opens

    bool operator==(const AppNotification&) const = default;
};

// The notification for a "notice" event line, or none when the notice makes
// no notification.
std::optional<AppNotification> notification_of(const Json& notice);

}  // namespace quillmere_app
