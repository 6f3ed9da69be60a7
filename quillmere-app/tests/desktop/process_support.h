#pragma once
// The real quillmere-app as a child process, on a data folder of its own
// with the fixture resident, and what X shows of it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_support.h"

namespace desktop_testing {

struct AppProcess {
    // Starts the program with QUILLMERE_BIN a script that logs its runs and
    // prints one JSON line; `extra` sets (or, without a value, unsets) more variables.
    explicit AppProcess(const std::filesystem::path& home,
                        std::vector<std::pair<std::string, std::optional<std::string>>> extra = {});
    ~AppProcess();
    // Its exit code once it ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::string stderr_text() const;
    // The lines the program logged of its runs of QUILLMERE_BIN.
    std::vector<std::string> program_runs() const;

    std::filesystem::path home;
    pid_t pid = -1;
    std::optional<int> exit_code;
};

// One of the stubs in quillmere-app/tests/support, run with python3 on the
// session bus with its log and flags; ended with the object.
struct BusStub {
    BusStub(const std::string& script, const std::filesystem::path& log, std::vector<std::string> flags = {});
    ~BusStub();
    BusStub(const BusStub&) = delete;
    BusStub& operator=(const BusStub&) = delete;
    pid_t pid = -1;
    bool ready = false;  // it owns its bus name
};
std::string stub_path(const std::string& name);

// A program of the desktop itself (the notification server, say) on the
// session bus, with more variables set; ended with the object.
struct BusProgram {
    BusProgram(const std::string& program, const std::string& bus_name,
               std::vector<std::pair<std::string, std::string>> env = {});
    ~BusProgram();
    BusProgram(const BusProgram&) = delete;
    BusProgram& operator=(const BusProgram&) = delete;
    pid_t pid = -1;
    bool ready = false;  // it owns `bus_name`
};

// The visible X windows of that WM_CLASS.
std::vector<std::string> visible_windows_of_class(const std::string& name);

// What the shell command printed.
std::string output_of(const std::string& command);
// The JSON lines of a file (none when it does not exist).
std::vector<Json> json_lines(const std::filesystem::path& file);

// The visible X windows named exactly "Quillmere".
std::vector<std::string> visible_app_windows();
// "{width}x{height}" of an X window.
std::string window_size(const std::string& id);
// The pixels the X window shows, as raw RGB.
std::string window_pixels(const std::string& id);
// Waits until the X window shows something other than `before` and then holds
// still for a moment, so that a shot shows the page painted and not half-way;
// false when that did not happen within the limit.
bool wait_for_new_picture(const std::string& id, const std::string& before, std::chrono::milliseconds limit = 30s);
// Saves the X window as build/screenshots/app/{name}.png.
void save_window_screenshot(const std::string& id, const std::string& name);

}  // namespace desktop_testing
