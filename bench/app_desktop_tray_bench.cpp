// The tray's redraw on the desktop, run on a desktop of its own:
//
//   quillmere-app/tests/with-desktop.sh build/bench/app_desktop_tray_bench
//
// with QUILLMERE_APP_PROGRAM, QUILLMERE_SOURCE_DIR and QUILLMERE_APP_STUBS
// set as for the desktop tests. For the large status, the time from the
// status line's push to the watcher until a D-Bus client that waits for the
// menu's LayoutUpdated signal has read the new layout. Prints the median.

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
    Json status = app_testing::large_tray_status();
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        status["lastWakeAt"] = 1718431500000 + i * 86400000LL;  // a new detail line each time
        spin_for(300ms);
        const int before = watch.updates;
        const auto began = Clock::now();
        fake->push(status.dump());
        if (!spin_until([&] { return watch.updates > before; }, 10s)) continue;
        GVariant* layout = g_dbus_connection_call_sync(bus, watch.sender.c_str(), watch.menu_path.c_str(),
                                                       "com.canonical.dbusmenu", "GetLayout",
                                                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (layout) g_variant_unref(layout);
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return 1;
    std::printf("status push to the new menu layout read over D-Bus: median %.1f ms over %zu redraws\n",
                ms[ms.size() / 2], ms.size());
    return 0;
}
