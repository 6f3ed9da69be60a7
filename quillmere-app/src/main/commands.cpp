/*
 * Holds the window commands' bodies. `local_call` adds the bundle path to a daemon install
 * request, runs `link::call` on a detached thread and answers from that thread, turning anything
 * thrown into error text. `open_url` opens a URL only when its origin equals the origin of the
 * site taken from the stored status. `web_site` and `settings_url` derive that site, falling back
 * to the built-in address.
 */
#include "main/commands.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "link/link.h"
#include "main/threads.h"
#include "update/state.h"
#include "util/addresses.h"
#include "util/build_config.h"
#include "util/platform.h"
#include "util/text.h"

namespace quillmere_app {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Whether the text starts with a scheme whose URLs have an opaque origin
// ("mailto:", "file:"): any scheme but the web's own.
bool has_opaque_scheme(std::string_view text) {
    const auto colon = text.find(':');
    // A colon at position 0 leaves an empty scheme, and no colon means there is no scheme at all.
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view scheme = text.substr(0, colon);
    const bool letter_first = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    if (!letter_first || !std::ranges::all_of(scheme, is_scheme_char)) return false;
    // For example, "mailto:x" gives scheme "mailto", whose default port is 0, so it is opaque;
    // "https" has 443 and is never called opaque here.
    return util::default_port(util::to_lower(scheme)) == 0;
}

std::string stored_site(App& app) {
    return app.shared.read([](const std::optional<Json>& status) { return web_site(status); });
}

// link::call with whatever it throws turned into its error text.
Result<Json> call_caught(const std::string& op, const Json& args) {
    try {
        return link::call(op, args);
    } catch (const std::exception& error) {
        return util::fail(error.what());
    } catch (...) {
        return util::fail("The call to the Quillmere process failed.");
    }
}

}  // namespace

Json with_bundle(std::string_view op, Json args, std::string_view executable) {
    // Every other op, and any other action, passes through unchanged.
    if (op != "daemon" || util::as_str(util::field(args, "action")) != "install") return args;
    if (update::not_installable(executable)) return args;
    if (auto bundle = update::bundle_of(std::filesystem::path(executable))) args["app"] = bundle->native();
    return args;
}

void local_call(std::string op, Json args, Answer answer) {
    Json sent = with_bundle(op, std::move(args), update::running_executable());
    auto work = [op = std::move(op), sent = std::move(sent), answer] {
        guarded([&] { answer(call_caught(op, sent)); });
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        // When the thread cannot be started, `answer` runs on the caller's thread instead.
        answer(util::fail(error.what()));
    }
}

void watch_again(App app) {
    app.sink.emit_event(app.shared.last_status().value_or(Json{{"event", "down"}}));
}

std::optional<std::string> origin_of(std::string_view text) {
    if (auto url = util::parse_url(text)) {
        const int default_port = util::default_port(url->scheme);
        if (default_port == 0) return "null";  // "file" and schemes outside the web's own
        std::string origin = url->scheme + "://" + url->host;
        if (url->port && *url->port != default_port) origin += fmt::format(":{}", *url->port);
        return origin;
    }
    if (has_opaque_scheme(text)) return "null";
    return std::nullopt;
}

std::string web_site(const std::optional<Json>& status) {
    if (status) {
        if (auto site = util::as_str(util::field(*status, "site"))) return *site;
    }
    return util::build::site_url;
}

Result<void> open_in_browser(const std::string& url) {
#ifdef __APPLE__
    return util::start_detached("open", {url});
#else
    return util::start_detached("xdg-open", {url});
#endif
}

Result<void> open_url(App app, const std::string& url, const Opener& opener) {
    const std::string site = stored_site(app);
    const auto origin = origin_of(url);
    // "null" is always refused, even if the site's origin is also "null", and a site with no
    // origin of its own refuses every URL.
    if (!origin || *origin == "null" || origin != origin_of(site)) return util::fail("Only " + site + " pages open from here.");
    return opener(url);
}

std::string settings_url(App app) {
    return std::string(util::without_trailing_slashes(stored_site(app))) + "/account/quillmere";
}

std::optional<std::string> chosen_folder(std::string_view output) {
    // Trimming comes first, so a printed trailing newline is gone before the slashes are stripped.
    const std::string trimmed = util::trim(util::lossy_utf8(output));
    const std::string_view folder = util::without_trailing_slashes(trimmed);
    if (folder.empty()) return std::nullopt;
    return std::string(folder);
}

}  // namespace quillmere_app
