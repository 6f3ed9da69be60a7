#pragma once
// Opening an address in the person's browser.

#include <string>

namespace oauth {

// Starts the system's opener (`open` on macOS, `xdg-open` elsewhere) with
// the address as its only argument, its output discarded, not waited for.
// Only http and https addresses are handed over; false when the address is
// of another kind or the opener could not be started.
bool open_browser(const std::string& url);

}  // namespace oauth
