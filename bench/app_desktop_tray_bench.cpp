// The tray's redraw on the desktop, run on a desktop of its own:
//
//   quillmere-app/tests/with-desktop.sh build/bench/app_desktop_tray_bench
//
// with QUILLMERE_APP_PROGRAM, QUILLMERE_SOURCE_DIR and QUILLMERE_APP_STUBS
// set as for the desktop tests. For the large status, the time from the
// status line's push to the watcher until a D-Bus client that waits for the
// menu's LayoutUpdated signal has read the new layout. Prints the median,
// beside two baselines from the same run: the same for the small status of
// the interface's fixture, and a read of the layout with nothing changed.

#include <algorithm>
#include <cstdio>

#include "process_support.h"
#include "support/app_support.h"

namespace {

using namespace desktop_testing;
using Clock = std::chrono::steady_clock;

struct MenuWatch {
    std::string sender, menu_path;
    int updates = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void on_layout_updated(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
    ++static_cast<MenuWatch*>(data)->updates;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init_check(&argc, &argv);
    testing_support::TempHome home;
    auto fake = fixture_resident(home.path());
    BusStub watcher("status_watcher.py", home.file("items"));
    AppProcess app(home.path());
    if (!watcher.ready || !spin_until([&] { return fake->streams() == 1 && !json_lines(home.file("items")).empty(); }, 60s)) {
        std::fprintf(stderr, "the app did not start: %s\n", app.stderr_text().c_str());
        return 1;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const Json item = json_lines(home.file("items")).back();
    MenuWatch watch{item["sender"].get<std::string>()};
    GVariant* menu = g_dbus_connection_call_sync(
        bus, watch.sender.c_str(), item["path"].get<std::string>().c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    watch.menu_path = g_variant_get_string(inner, nullptr);
    g_dbus_connection_signal_subscribe(bus, watch.sender.c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
                                       watch.menu_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_layout_updated,
                                       &watch, nullptr);
    auto read_layout = [&] {
        GVariant* layout = g_dbus_connection_call_sync(bus, watch.sender.c_str(), watch.menu_path.c_str(),
                                                       "com.canonical.dbusmenu", "GetLayout",
                                                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (layout) g_variant_unref(layout);
    };
    // Milliseconds from each push of the status to its layout read, a new detail line each time.
    auto redraws = [&](Json status) {
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            status["lastWakeAt"] = 1718431500000 + i * 86400000LL;
            spin_for(300ms);
            const int before = watch.updates;
            const auto began = Clock::now();
            fake->push(status.dump());
            if (!spin_until([&] { return watch.updates > before; }, 10s)) continue;
            read_layout();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        }
        return ms;
    };
    Json small = fixture("status/connected");
    small["event"] = "status";
    const auto large_ms = redraws(app_testing::large_tray_status());
    const auto small_ms = redraws(small);
    std::vector<double> read_ms;
    for (int i = 0; i < 20; ++i) {
        const auto began = Clock::now();
        read_layout();
        read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    if (large_ms.empty() || small_ms.empty()) return 1;
    std::printf("status push to the new menu layout read over D-Bus, large status: median %.1f ms over %zu redraws\n",
                median(large_ms), large_ms.size());
    std::printf("baseline, the fixture's small status:                          median %.1f ms over %zu redraws\n",
                median(small_ms), small_ms.size());
    std::printf("baseline, the layout read alone:                               median %.1f ms over %zu reads\n",
                median(read_ms), read_ms.size());
    return 0;
}
