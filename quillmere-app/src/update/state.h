#pragma once
// The update state that the tray, the window's commands, the checks and the
// installation share, and the two rules that read it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere_app::update {

// One field behind a mutex of its own, held only to copy or replace it.
template <class T>
class Locked {
public:
    explicit Locked(T initial = T()) : value_(std::move(initial)) {}
    T get() const {
        std::lock_guard guard(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard guard(mutex_);
        value_ = std::move(value);
    }
    // Sets the value and returns the one it replaced, under one lock: a
    // test-and-set for a flag.
    T exchange(T value) {
        std::lock_guard guard(mutex_);
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

// A release that a check found, as its manifest entry for this platform gave it.
struct PendingUpdate {
    std::string version;
    std::string url;        // the archive's address
    std::string signature;  // the archive's minisign signature, Base64
};

// No two of these locks are ever held at once.
struct Updates {
    Locked<std::optional<PendingUpdate>> pending;
    Locked<std::optional<std::string>> pending_version;
    Locked<bool> installing{false};
    Locked<std::optional<std::string>> install_error;
    Locked<std::optional<std::string>> notified_version;
    Locked<std::uint64_t> last_check{0};  // ms since the epoch; 0: never
    Locked<bool> checking{false};
};

// The application's executable as captured at start (`link::executable`),
// as text: invalid UTF-8 replaced, empty when it cannot be had.
const std::string& running_executable();

// The application bundle that holds the executable: its nearest enclosing
// folder whose name ends in ".app"; none outside a bundle.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// Why a copy that runs from this executable path cannot update itself; none
// when it can.
std::optional<std::string> not_installable(std::string_view executable);
// The same for this copy.
std::optional<std::string> not_installable();

struct MenuLine {
    bool enabled = true;
    std::string text;
    bool operator==(const MenuLine&) const = default;
};

// The tray menu's update item, for a copy running from the executable path.
MenuLine menu_line(const Updates& updates, std::string_view executable = running_executable());

}  // namespace quillmere_app::update
