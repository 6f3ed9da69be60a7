#include "tray/desktop/indicator.h"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "assets/assets.h"
#include "tray/tray.h"

namespace quillmere_app::tray {

namespace {

namespace fs = std::filesystem;

struct Indicator {
    AppIndicator* indicator = nullptr;
    std::filesystem::path images;  // the compiled-in images as files, by name
    OnMenu on_menu;
    UpdateLine update_line;
};

Indicator* the_indicator = nullptr;

// Whether the folder is there (made now when missing), a folder and not a
// link, ours, and closed to everyone else.
bool private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// The folder for the images, one per user that every start reuses: under
// XDG_RUNTIME_DIR when there is one, else in the temporary folder. When
// another user holds that name there, a start makes a folder of its own.
util::Result<fs::path> image_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path parent =
        runtime && *runtime && fs::is_directory(runtime) ? fs::path(runtime) : fs::temp_directory_path();
    const fs::path shared = parent / ("quillmere-app-" + std::to_string(::geteuid()));
    if (private_folder(shared)) return shared;
    std::string pattern = (parent / "quillmere-app-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) return util::fail("cannot make a folder for the tray images");
    return fs::path(pattern);
}

// Each image is written beside its place and renamed there, so that a start
// never shows an image that another one is half-way through writing.
util::Result<void> write_images(const fs::path& folder) {
    for (const assets::Asset& asset : assets::icons()) {
        auto bytes = assets::unpack(asset);
        if (!bytes) return util::fail(std::string("the image ") + asset.key + " is damaged");
        const fs::path target = folder / fs::path(asset.key).filename();
        std::string written = target.native() + ".XXXXXX";
        const int fd = ::mkostemp(written.data(), O_CLOEXEC);
        if (fd < 0) return util::fail("cannot write the tray images");
        ::close(fd);
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << *bytes;
        out.close();
        if (!out || ::rename(written.c_str(), target.c_str()) != 0) {
            ::unlink(written.c_str());
            return util::fail("cannot write the tray images");
        }
    }
    return {};
}

std::string stem(const std::string& png) { return std::filesystem::path(png).stem().string(); }

void on_activate(GtkMenuItem* item, gpointer) {
    if (!the_indicator) return;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        // The click toggled the mark; only the next status moves it.
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_activate), nullptr);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_activate), nullptr);
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "id"));
    if (id) the_indicator->on_menu(id);
}

GtkWidget* widget_of(const MenuItem& row) {
    if (row.kind == ItemKind::separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = nullptr;
    if (row.kind == ItemKind::check) {
        widget = gtk_check_menu_item_new_with_label(row.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), row.checked);
    } else if (row.attention_image) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        widget = gtk_image_menu_item_new_with_label(row.text.c_str());
        const auto image = the_indicator->images / attention_image;
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_file(image.c_str()));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    } else {
        widget = gtk_menu_item_new_with_label(row.text.c_str());
    }
    gtk_widget_set_sensitive(widget, row.enabled);
    g_object_set_data_full(G_OBJECT(widget), "id", g_strdup(row.id.c_str()), g_free);
    // Connected after the check mark is set, so only a click reaches `on_menu`.
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), nullptr);
    return widget;
}

GtkWidget* menu_widget(const std::vector<MenuItem>& rows) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& row : rows) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget_of(row));
    gtk_widget_show_all(menu);
    return menu;
}

void draw(const std::optional<Json>& status, const Look& shown) {
    AppIndicator* indicator = the_indicator->indicator;
    app_indicator_set_icon_full(indicator, stem(shown.image).c_str(), shown.tooltip.c_str());
    app_indicator_set_title(indicator, shown.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu_widget(menu(status, the_indicator->update_line()))));
}

}  // namespace

util::Result<void> build(OnMenu on_menu, UpdateLine update_line) {
    if (the_indicator) return {};
    auto folder = image_folder();
    if (!folder) return util::fail(folder.error());
    if (auto written = write_images(*folder); !written) return written;
    auto* made = new Indicator{nullptr, *folder, std::move(on_menu), std::move(update_line)};
    made->indicator = app_indicator_new_with_path("quillmere", "tray-offline", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  folder->c_str());
    if (!made->indicator) {
        delete made;
        return util::fail("cannot create the tray icon");
    }
    the_indicator = made;
    app_indicator_set_status(made->indicator, APP_INDICATOR_STATUS_ACTIVE);
    draw(std::nullopt, Look{"tray-offline.png", "Quillmere"});
    return {};
}

void update(const std::optional<Json>& status) {
    if (!the_indicator) return;
    draw(status, look(status));
}

}  // namespace quillmere_app::tray
