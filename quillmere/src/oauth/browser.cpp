#include "oauth/browser.h"

#include "util/addresses.h"
#include "util/platform.h"

namespace oauth {

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

bool open_browser(const std::string& url) {
    // The opener would also run files and other schemes: give it web pages only.
    const auto parsed = util::parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
    return util::start_detached(kOpener, {url}).has_value();
}

}  // namespace oauth
