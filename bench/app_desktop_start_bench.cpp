// The desktop application's start and memory, run on a desktop of its own:
//
//   quillmere-app/tests/with-desktop.sh build/bench/app_desktop_start_bench
//
// with QUILLMERE_APP_PROGRAM and QUILLMERE_SOURCE_DIR set as for the desktop
// tests. Over several starts: the time from the process's start to the first
// op of the page reaching the stand-in resident (window open at start), and
// the memory (RSS and PSS, kB) of the application and its WebKit processes
// after 10 s idle, with the window hidden and shown. Prints the medians,
// beside the same figures of a bare window holding an empty WebKit view
// (this program started again with --bare-view) as the baseline.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "process_support.h"

namespace {

using namespace desktop_testing;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The process and every process below it.
std::set<int> family(int root) {
    std::set<int> members{root};
    for (bool grew = true; grew;) {
        grew = false;
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = ::readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0 || members.count(pid)) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (members.count(parent)) {
                members.insert(pid);
                grew = true;
            }
        }
        ::closedir(proc);
    }
    return members;
}

// {RSS, PSS} in kB summed over the family.
std::pair<double, double> memory_of(int root) {
    double rss = 0, pss = 0;
    for (int pid : family(root)) {
        // Lines "Rss:  1234 kB" after a first line naming the range.
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            std::istringstream fields(line);
            std::string key;
            double kb = 0;
            if (!(fields >> key >> kb)) continue;
            if (key == "Rss:") rss += kb;
            if (key == "Pss:") pss += kb;
        }
    }
    return {rss, pss};
}

// The status line a resident sends on a new watch stream; the page asks
// for nothing before its first status.
std::string status_line() {
    Json status = fixture("status/connected");
    status["event"] = "status";
    return status.dump();
}

// The first op that reaches the fake that is neither the keeper's first
// "daemon" request nor the watcher's "watch".
bool page_op_seen(const testing_support::FakeResident& fake) {
    int keeper = 0;
    for (const auto& request : fake.requests()) {
        const std::string op = util::json_str(request.request, "op");
        if (op == "watch") continue;
        if (op == "daemon" && keeper++ == 0) continue;
        return true;
    }
    return false;
}

struct Figures {
    std::vector<double> start_ms, rss, pss;

    void add_memory(int pid) {
        auto [r, p] = memory_of(pid);
        rss.push_back(r);
        pss.push_back(p);
    }
    void print(const char* what) const {
        std::printf("%-46s start %5.0f ms   RSS %4.0f MB   PSS %4.0f MB   (medians of %zu)\n", what, median(start_ms),
                    median(rss) / 1024, median(pss) / 1024, rss.size());
    }
};

double ms_since(Clock::time_point began) {
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// The application with its window open at start: the time to the page's
// first op, then the memory after 10 s idle.
bool measure_shown(Figures& figures) {
    testing_support::TempHome home;
    auto fake = fixture_resident(home.path());
    const auto began = Clock::now();
    AppProcess app(home.path(), {{"QUILLMERE_APP_OPEN", ""}});
    bool greeted = false;
    const bool seen = spin_until(
        [&] {
            if (!greeted && fake->streams() == 1) {
                fake->push(status_line());
                greeted = true;
            }
            return page_op_seen(*fake);
        },
        60s);
    if (!seen) {
        std::fprintf(stderr, "no op from the page: %s\n", app.stderr_text().c_str());
        return false;
    }
    figures.start_ms.push_back(ms_since(began));
    spin_for(10s);
    figures.add_memory(app.pid);
    fake->stop();
    return true;
}

// The application started without its window: the time to its watch, then
// the memory after 10 s idle.
bool measure_hidden(Figures& figures) {
    testing_support::TempHome home;
    auto fake = fixture_resident(home.path());
    const auto began = Clock::now();
    AppProcess app(home.path());
    if (!spin_until([&] { return fake->streams() == 1; }, 60s)) {
        std::fprintf(stderr, "no watch from the app: %s\n", app.stderr_text().c_str());
        return false;
    }
    figures.start_ms.push_back(ms_since(began));
    fake->push(status_line());
    spin_for(10s);
    figures.add_memory(app.pid);
    fake->stop();
    return true;
}

// The baseline's child: a window of the app's size with an empty WebKit
// view, which writes a line to standard output once the blank page loaded.
int run_bare_view() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 620);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::puts("loaded");
                         std::fflush(stdout);
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>blank</title>", "about:blank");
    gtk_widget_show_all(window);
    for (;;) g_main_context_iteration(nullptr, TRUE);
}

// The baseline: the bare view's start to its loaded page, and its memory after 10 s idle.
bool measure_bare_view(Figures& figures) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const auto began = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl("/proc/self/exe", "app_desktop_start_bench", "--bare-view", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char line[16] = {};
    const bool loaded = ::read(out[0], line, sizeof line) > 0;
    ::close(out[0]);
    if (loaded) {
        figures.start_ms.push_back(ms_since(began));
        spin_for(10s);
        figures.add_memory(pid);
    } else {
        std::fprintf(stderr, "the bare view did not load\n");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return loaded;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under quillmere-app/tests/with-desktop.sh\n");
        return 1;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--bare-view") return run_bare_view();
    Figures shown, hidden, bare;
    for (int i = 0; i < 5; ++i) {
        if (!measure_shown(shown) || !measure_hidden(hidden) || !measure_bare_view(bare)) return 1;
    }
    shown.print("app, window open at start (to the page's op):");
    hidden.print("app, window hidden (to its watch):");
    bare.print("baseline: bare window with an empty WebKit view:");
    std::printf("memory after 10 s idle, summed over each program and the processes below it\n");
    return 0;
}

