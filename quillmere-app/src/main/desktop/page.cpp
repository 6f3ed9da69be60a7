/*
 * Serves the embedded web interface under the app's own URI scheme and keeps the web view on it.
 * `serve` looks up each requested path among the packed web assets and answers with the unpacked
 * bytes, or with a 404, adding the security policy and no-store headers. `decide` and
 * `no_new_window` refuse navigation off the origin and every new window. `is_app_page` is the one
 * origin test, used here as well as by the bridge and the shell.
 */
#include "main/desktop/page.h"

#include <libsoup/soup.h>

#include <string>

#include "assets/assets.h"
#include "assets/config.h"

namespace quillmere_app {

namespace {

void answer(WebKitURISchemeRequest* request, int status, const char* mime, std::string body) {
    // The body goes to the heap because the memory stream keeps a pointer rather than a copy; its
    // free function does nothing and the attached data below deletes it.
    auto* text = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        text->data(), static_cast<gssize>(text->size()), [](gpointer) {});
    // The stream's bytes live as long as the stream.
    g_object_set_data_full(G_OBJECT(stream), "bytes", text, [](gpointer data) { delete static_cast<std::string*>(data); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config::content_security_policy);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Type", mime);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request with no path looks up the empty path.
    const assets::Asset* asset = assets::find(assets::web(), path ? path : "");
    std::optional<std::string> bytes;
    if (asset) bytes = assets::unpack(*asset);
    // A missing asset and one that fails to unpack both answer 404.
    if (!bytes) return answer(request, 404, "text/plain; charset=utf-8", "Not found");
    answer(request, 200, asset->mime, std::move(*bytes));
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Response decisions keep WebKit's default; only navigation and new-window decisions are
    // checked.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window request is refused whatever its URI; a navigation is refused when its URI is
    // not on the app's origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_page(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returning null from `create` opens no new view.
GtkWidget* no_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

bool is_app_page(std::string_view uri) {
    const std::string_view origin = app_origin;
    return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

void register_app_scheme(WebKitWebContext* context) {
    // The flag tracks calls, not contexts, so any later call does nothing, even with another
    // context.
    static bool registered = false;
    if (registered) return;
    registered = true;
    webkit_web_context_register_uri_scheme(context, app_scheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
}

void keep_on_app_origin(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(no_new_window), nullptr);
}

}  // namespace quillmere_app
