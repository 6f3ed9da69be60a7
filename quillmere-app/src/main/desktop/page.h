#pragma once
// The app's own origin in the web view: the URI scheme that serves the
// embedded interface, and the rule that tells its pages from any other.

#include <webkit2/webkit2.h>

#include <string_view>

namespace quillmere_app {

inline constexpr const char* app_scheme = "quillmere-app";
inline constexpr const char* app_origin = "quillmere-app://app";
inline constexpr const char* app_page = "quillmere-app://app/index.html";

// Whether the URI is a page of the app's own origin.
bool is_app_page(std::string_view uri);

// Registers the scheme with the web context (once per process): secure,
// CORS-enabled, each asset answered with its type and the window's policy.
void register_app_scheme(WebKitWebContext* context);

// Keeps the view on the app's origin: navigation elsewhere and new windows are refused.
void keep_on_app_origin(WebKitWebView* view);

}  // namespace quillmere_app
