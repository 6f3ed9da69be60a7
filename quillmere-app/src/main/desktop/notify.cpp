#include "main/desktop/notify.h"

#include <libnotify/notify.h>

#include "assets/config.h"

namespace quillmere_app {

namespace {

OnNotificationAction clicked;

// Whether the notification server reads bodies as markup.
bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* cap = caps; cap; cap = cap->next)
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

// The body as the server shows it: service- and agent-written text stays
// text on a server that reads markup.
std::string shown_body(const std::string& body) {
    if (!server_reads_markup()) return body;
    char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

void on_default(NotifyNotification*, char*, gpointer route) {
    if (clicked) clicked(static_cast<const char*>(route));
}

}  // namespace

void start_notifications(OnNotificationAction on_action) {
    clicked = std::move(on_action);
    if (!notify_is_initted()) notify_init(config::product_name);
}

void show_notification(const AppNotification& notification) {
    if (!notify_is_initted()) return;
    NotifyNotification* shown =
        notify_notification_new(notification.title.c_str(), shown_body(notification.body).c_str(), nullptr);
    const std::string& route = notification.route.empty() ? std::string("/") : notification.route;
    notify_notification_add_action(shown, "default", "Open", NOTIFY_ACTION_CALLBACK(on_default),
                                   g_strdup(route.c_str()), g_free);
    // Kept until the server closes it, so that a click is not lost.
    g_signal_connect(shown, "closed", G_CALLBACK(+[](NotifyNotification* done, gpointer) { g_object_unref(done); }),
                     nullptr);
    if (!notify_notification_show(shown, nullptr)) g_object_unref(shown);
}

}  // namespace quillmere_app
