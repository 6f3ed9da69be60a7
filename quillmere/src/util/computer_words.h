#pragma once
// How texts name this computer and the desktop application: the Mac's words
// on macOS, plain ones elsewhere.

#include <string_view>

namespace util {

#ifdef __APPLE__
inline constexpr std::string_view computer_word = "Mac";
inline constexpr std::string_view desktop_app = "the menu bar app";
#else
inline constexpr std::string_view computer_word = "computer";
inline constexpr std::string_view desktop_app = "the tray app";
#endif

}  // namespace util
