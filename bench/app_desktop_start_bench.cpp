// The desktop application's start and memory, run on a desktop of its own:
//
//   quillmere-app/tests/with-desktop.sh build/bench/app_desktop_start_bench
//
// with QUILLMERE_APP_PROGRAM and QUILLMERE_SOURCE_DIR set as for the desktop
// tests. Over several starts: the time from the process's start to the first
// op of the page reaching the stand-in resident (window open at start), and
// the memory (RSS and PSS, kB) of the application and its WebKit processes
// after 10 s idle, with the window hidden and shown. Prints the medians.

#include <dirent.h>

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
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string key; rollup >> key;) {
            double kb = 0;
            rollup >> kb;
            if (key == "Rss:") rss += kb;
            if (key == "Pss:") pss += kb;
            rollup.ignore(1 << 10, '\n');
        }
    }
    return {rss, pss};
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

}  // namespace

int main(int argc, char** argv) {
    gtk_init_check(&argc, &argv);
    const int starts = 5;
    std::vector<double> first_op_ms, hidden_rss, hidden_pss, shown_rss, shown_pss;
    for (int i = 0; i < starts; ++i) {
        testing_support::TempHome home;
        auto fake = fixture_resident(home.path());
        const auto began = Clock::now();
        AppProcess app(home.path(), {{"QUILLMERE_APP_OPEN", ""}});
        if (!spin_until([&] { return page_op_seen(*fake); }, 60s)) {
            std::fprintf(stderr, "no op from the page: %s\n", app.stderr_text().c_str());
            return 1;
        }
        first_op_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        spin_for(10s);
        auto [rss, pss] = memory_of(app.pid);
        shown_rss.push_back(rss);
        shown_pss.push_back(pss);
        fake->stop();
    }
    for (int i = 0; i < 3; ++i) {
        testing_support::TempHome home;
        auto fake = fixture_resident(home.path());
        AppProcess app(home.path());
        spin_until([&] { return fake->streams() == 1; }, 60s);
        spin_for(10s);
        auto [rss, pss] = memory_of(app.pid);
        hidden_rss.push_back(rss);
        hidden_pss.push_back(pss);
        fake->stop();
    }
    std::printf("start to the page's first op: median %.0f ms over %d starts\n", median(first_op_ms), starts);
    std::printf("after 10 s idle, window shown:  RSS %.0f MB, PSS %.0f MB (the app and its WebKit processes)\n",
                median(shown_rss) / 1024, median(shown_pss) / 1024);
    std::printf("after 10 s idle, window hidden: RSS %.0f MB, PSS %.0f MB\n", median(hidden_rss) / 1024,
                median(hidden_pss) / 1024);
    return 0;
}
