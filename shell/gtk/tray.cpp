/*
 * Puts an icon with a menu in the desktop's tray through Ayatana's AppIndicator. Creation first
 * proves that the icon decodes and that something on the desktop can show it, then picks a folder
 * and runs the same update that later changes use. Each update writes the icon to a new file,
 * points the one long-lived indicator at it and swaps in a freshly built menu. A chosen entry
 * travels from GTK's activate signal back to the GtkApp by its id. Teardown lets go of the
 * indicator before the menu it shows.
 */
#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/paths.h"
#include "shell/gtk/gtk_app.h"
#include "shell/image.h"

// Xlib's macros (Status, Bool, …) clash with ours: it comes last, and its Status goes.
#include <gdk/gdkx.h>
#undef Status

namespace talvick::shell::gtk {

namespace {

// The tray host reads the icon from a file: a folder of this user's only.
core::Result<std::string> icon_folder() {
  namespace fs = std::filesystem;
  // A missing runtime folder, or one that can't be prepared, is no failure: the temporary folder
  // below is tried next.
  if (auto runtime = core::xdg_runtime_dir()) {
    fs::path dir = *runtime / "app.talvick" / "tray";
    if (core::ensure_dir(dir)) return dir.string();
  }
  // mkdtemp replaces the X's in place and makes the folder with access for its owner only, so this
  // string holds the real path afterwards.
  std::string pattern = (core::temp_dir() / "talvick-tray-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    return core::fail(core::ErrorKind::Io, fmt::format("can't make a folder for the tray icon: {}",
                                                       core::errno_text(errno)));
  }
  return pattern;
}

GtkWidget* build_menu(GtkApp& app, const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : items) {
    if (item.is_separator()) {
      GtkWidget* line = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), line);
      gtk_widget_show(line);
      continue;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // The entry owns a copy of the id, freed with it, so the menu doesn't depend on `items` once
    // it is built.
    g_object_set_data_full(G_OBJECT(entry), "talvick-tray-id", g_strdup(item.id.c_str()), g_free);
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs. The
    // app is passed as a bare pointer and must outlive the menu.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(entry), "talvick-tray-id"));
                       static_cast<GtkApp*>(data)->tray_item_chosen(id ? id : "");
                     }),
                     &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  return menu;
}

}  // namespace

// Asks the session bus whether a notifier watcher is registered, then looks for an X11 system
// tray. This blocks the caller, for up to two seconds on the bus call; no answer counts as no
// watcher.
bool tray_host_running() {
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool owned = false;
    if (answer) {
      gboolean b = FALSE;
      g_variant_get(answer, "(b)", &b);
      owned = b;
      g_variant_unref(answer);
    }
    g_object_unref(bus);
    if (owned) return true;
  } else if (error) {
    g_error_free(error);
  }
  // Ayatana falls back to an XEmbed icon when a system tray (not a notifier host) runs.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0. A running tray owns
    // it.
    std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    Atom atom = XInternAtom(x, name.c_str(), False);
    if (XGetSelectionOwner(x, atom) != None) return true;
  }
  return false;
}

core::Result<std::unique_ptr<Tray>> Tray::create(GtkApp& app, const TraySettings& settings) {
  if (!decode_image(settings.icon_png)) {
    return core::fail(core::ErrorKind::InvalidInput, "the tray icon is not an image");
  }
  if (!tray_host_running()) {
    return core::fail(core::ErrorKind::Unavailable, "no tray host is running on this desktop");
  }
  std::unique_ptr<Tray> tray(new Tray(app));
  // If this or the update fails, the half-built tray is destroyed; the destructor copes with a
  // missing indicator, menu or folder.
  tray->icon_dir_ = TRY(icon_folder());
  TRY(tray->update(settings));
  return tray;
}

core::Status Tray::update(const TraySettings& settings) {
  if (!decode_image(settings.icon_png)) {
    return core::fail(core::ErrorKind::InvalidInput, "the tray icon is not an image");
  }
  // A new file name for every icon: tray hosts cache icons by name.
  std::string name = fmt::format("talvick-tray-{}-{}", getpid(), ++icon_serial_);
  std::filesystem::path file = std::filesystem::path(icon_dir_) / (name + ".png");
  TRY(core::write_file_atomic(file, settings.icon_png));
  // The old file goes only after the new one is written: at serial 2 the file ending in -1 is
  // removed. A failure to remove it is ignored.
  if (icon_serial_ > 1) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(icon_dir_) /
                                fmt::format("talvick-tray-{}-{}.png", getpid(), icon_serial_ - 1),
                            ignored);
  }
  GtkWidget* menu = build_menu(app_, settings.items);
  // The indicator is made once, on the first update; later ones only change its icon, title and
  // menu.
  if (!indicator_) {
    AppIndicator* indicator = app_indicator_new_with_path(
        app_.info().identifier.empty() ? "talvick" : app_.info().identifier.c_str(), name.c_str(),
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    indicator_ = indicator;
  }
  auto* indicator = static_cast<AppIndicator*>(indicator_);
  app_indicator_set_icon_theme_path(indicator, icon_dir_.c_str());
  app_indicator_set_icon_full(indicator, name.c_str(), settings.tooltip.c_str());
  app_indicator_set_title(indicator, settings.tooltip.c_str());
  // The indicator drops its reference to a menu it no longer shows, and to its last one as it
  // goes: ours keeps each alive until we destroy it.
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Only now, with the new menu in place, may the old one be destroyed. On the first update there
  // is none.
  drop_menu();
  menu_ = menu;
  return {};
}

void Tray::drop_menu() {
  if (!menu_) return;
  // Destroying takes the menu apart; the unref then gives back the reference that update() sank.
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  menu_ = nullptr;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  drop_menu();
  std::error_code ignored;
  if (!icon_dir_.empty()) {
    std::filesystem::remove(std::filesystem::path(icon_dir_) /
                                fmt::format("talvick-tray-{}-{}.png", getpid(), icon_serial_),
                            ignored);
  }
}

}  // namespace talvick::shell::gtk
