#pragma once
// Desktop notifications through libnotify: each opens the window at its
// route when clicked.

#include <functional>
#include <string>

#include "main/notifications.h"

namespace quillmere_app {

// What a click on a notification does with its route.
using OnNotificationAction = std::function<void(const std::string& route)>;

// Connects to the notification service under the product's name and sets
// the click handler.
void start_notifications(OnNotificationAction on_action);

// Shows the notification (main thread); a failure is ignored.
void show_notification(const AppNotification& notification);

}  // namespace quillmere_app
