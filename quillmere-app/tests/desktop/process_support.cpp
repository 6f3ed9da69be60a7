/*
 * Starts and watches processes for the desktop tests. BusStub runs a python3 stub and waits for
 * its .ready file. BusProgram runs a desktop program and polls the session bus until it owns its
 * name. AppProcess runs the app with a private home, a logging QUILLMERE_BIN script and stderr
 * sent to a file. Their destructors end and reap children not already reaped. The rest read X
 * windows by popen through xdotool, xwininfo and ImageMagick's import, and every wait turns the
 * GTK loop via spin_until.
 */
#include "process_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <sstream>

#include "support/app_support.h"

namespace desktop_testing {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// Reads the command's standard output until end of file in 4 KiB chunks; stderr is not captured,
// and a failed popen gives an empty string.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

std::vector<Json> json_lines(const std::filesystem::path& file) {
    std::vector<Json> out;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return out;
    for (const auto& line : lines_of(testing_support::read_file(file)))
        if (auto json = quillmere_app::parse_json(line)) out.push_back(*json);
    return out;
}

std::string stub_path(const std::string& name) {
    return std::string(std::getenv("QUILLMERE_APP_STUBS")) + "/" + name;
}

BusStub::BusStub(const std::string& script, const std::filesystem::path& log, std::vector<std::string> flags) {
    // The log path is the stub's first argument with the flags after it; readiness is judged by a
    // file named log plus ".ready" appearing.
    std::vector<std::string> argv = {"/usr/bin/python3", stub_path(script), log.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid = ::fork();
    if (pid == 0) {
        std::vector<char*> raw;
        for (auto& word : argv) raw.push_back(word.data());
        raw.push_back(nullptr);
        ::execv("/usr/bin/python3", raw.data());
        ::_exit(127);
    }
    // python3-gi starts in a second when the machine is quiet, far slower under load.
    ready = spin_until([&] { return std::filesystem::exists(log.string() + ".ready"); }, 60s);
}

BusStub::~BusStub() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

BusProgram::BusProgram(const std::string& program, const std::string& bus_name,
                       std::vector<std::pair<std::string, std::string>> env) {
    pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string owned = "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                              "--method org.freedesktop.DBus.NameHasOwner " + bus_name + " 2>/dev/null";
    // NameHasOwner is polled through gdbus; its printed reply begins with (true,) once the program
    // has claimed the name.
    ready = spin_until([&] { return output_of(owned).starts_with("(true,)"); }, 60s);
}

BusProgram::~BusProgram() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

AppProcess::AppProcess(const std::filesystem::path& folder,
                       std::vector<std::pair<std::string, std::optional<std::string>>> extra)
    : home(folder) {
    const auto program = home / "quillmere-bin";
    // Each run of the fake QUILLMERE_BIN appends its arguments as one line to home/runs, which
    // program_runs reads back, then prints {"ok":true}.
    app_testing::write_script(program, "echo \"$*\" >> '" + (home / "runs").string() + "'\necho '{\"ok\":true}'\n");
    // QUILLMERE_APP_OPEN is unset by default; extra entries are applied after these and so
    // override them, e.g. {"QUILLMERE_APP_OPEN", ""} sets it to empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"QUILLMERE_HOME", home.string()}, {"QUILLMERE_BIN", program.string()}, {"QUILLMERE_APP_OPEN", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string err = (home / "stderr").string();
    const char* binary = std::getenv("QUILLMERE_APP_PROGRAM");
    pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // stderr is opened for appending, so stderr_text sees everything the child wrote over the
        // run.
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::execl(binary, binary, static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

AppProcess::~AppProcess() {
    // A child already reaped by wait_exit is left alone; otherwise it is killed outright and
    // reaped.
    if (!exit_code && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    spin_until(
        [&] {
            int status = 0;
            // WNOHANG keeps each poll from blocking the loop; a child ended by a signal records
            // -1.
            if (::waitpid(pid, &status, WNOHANG) == pid) exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_code.has_value();
        },
        limit);
    return exit_code;
}

std::string AppProcess::stderr_text() const {
    std::error_code error;
    if (!std::filesystem::exists(home / "stderr", error)) return {};
    return testing_support::read_file(home / "stderr");
}

std::vector<std::string> AppProcess::program_runs() const {
    std::error_code error;
    if (!std::filesystem::exists(home / "runs", error)) return {};
    return lines_of(testing_support::read_file(home / "runs"));
}

std::vector<std::string> visible_app_windows() {
    return lines_of(output_of("xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null"));
}

std::vector<std::string> visible_windows_of_class(const std::string& name) {
    return lines_of(output_of("xdotool search --onlyvisible --class '^" + name + "$' 2>/dev/null"));
}

std::string window_size(const std::string& id) {
    const std::string info = output_of("xwininfo -id " + id);
    auto number = [&](const std::string& label) {
        const auto at = info.find(label);
        // Takes the integer after the label in xwininfo's output, or ? when the label is missing;
        // e.g. "Width: 880" and "Height: 620" give 880x620.
        return at == std::string::npos ? std::string("?") : std::to_string(std::atoi(info.c_str() + at + label.size()));
    };
    return number("Width: ") + "x" + number("Height: ");
}

std::string window_pixels(const std::string& id) {
    return output_of("import -window " + id + " -depth 8 rgb:- 2>/dev/null");
}

bool wait_for_new_picture(const std::string& id, const std::string& before, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    int still = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string now = window_pixels(id);
        // Counts consecutive samples that differ from before and equal the previous one; an empty
        // capture or any change resets it to 0. Three in a row, about 600 ms of stillness at 200
        // ms steps, counts as the new picture.
        still = !now.empty() && now != before && now == last ? still + 1 : 0;
        if (still == 3) return true;
        last = std::move(now);
        spin_for(200ms);
    }
    return false;
}

void save_window_screenshot(const std::string& id, const std::string& name) {
    const auto path = screenshot_folder() / (name + ".png");
    (void)std::system(("import -window " + id + " '" + path.string() + "' 2>/dev/null").c_str());
}

}  // namespace desktop_testing
