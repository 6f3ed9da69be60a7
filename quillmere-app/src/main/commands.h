#pragma once
// The bodies of the window's four commands and the web site addresses they
// use, callable without a web view.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/json.h"
#include "main/keeper.h"
#include "util/result.h"

namespace quillmere_app {

using util::Result;

// Answers a `local_call`; called on the worker that made the call.
using Answer = std::function<void(Result<Json>)>;

// The arguments as they go to the resident: for op "daemon" with action
// "install", from a copy that can update itself, "app" becomes the
// application bundle that holds the executable.
Json with_bundle(std::string_view op, Json args, std::string_view executable);

// Passes one op to the resident on a worker thread of its own and answers
// there with the reply, refusals included, or with the link's error text.
void local_call(std::string op, Json args, Answer answer);

// Emits the stored status to the window again, or {"event": "down"}.
void watch_again(App app);

// The ASCII serialization of the URL's origin: "scheme://host[:port]" for
// the web's special schemes, "null" for an opaque origin; none when the text
// is not a URL.
std::optional<std::string> origin_of(std::string_view text);

// The web site's address: the status's "site" when it is a text, else the
// built-in address.
std::string web_site(const std::optional<Json>& status);

// Opens a URL in the person's browser; the failure's description otherwise.
using Opener = std::function<Result<void>(const std::string& url)>;
// The system's opener: started without a shell and not waited for.
Result<void> open_in_browser(const std::string& url);

// Opens the URL when it is a page of the web site.
Result<void> open_url(App app, const std::string& url, const Opener& opener = open_in_browser);

// The account settings page of the web site.
std::string settings_url(App app);

// The folder the chooser printed: trimmed, without trailing "/"; none when
// nothing is left.
std::optional<std::string> chosen_folder(std::string_view output);

}  // namespace quillmere_app
