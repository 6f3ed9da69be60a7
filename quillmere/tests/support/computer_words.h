#pragma once
// What the texts call this computer and the desktop application on the
// platform the tests run on: the Mac's words on macOS, plain ones elsewhere.

#include <string>

namespace testing_support {

#ifdef __APPLE__
inline const std::string computer = "Mac";
inline const std::string desktop_app = "the menu bar app";
#else
inline const std::string computer = "computer";
inline const std::string desktop_app = "the tray app";
#endif

}  // namespace testing_support
