// Desktop notifications through libnotify, and the notification server's own report of held
// notifications over D-Bus.
#include "platform/notifications.h"

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/paths.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// Where GLib would find the session bus without launching one: the address in the environment,
// or the per-user socket of systemd and dbus-broker sessions.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  if (auto runtime = core::xdg_runtime_dir()) {
    struct stat st {};
    auto bus = *runtime / "bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

// D-Bus carries only UTF-8; anything else would make GLib refuse the whole message.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// libnotify keeps one process-wide connection that it makes on first use without a lock of its
// own; one notification at a time goes through it.
std::mutex& libnotify_mutex() {
  static std::mutex m;
  return m;
}

class LibnotifyNotifications final : public Notifications {
 public:
  core::Status show(const DesktopNotification& n) override {
    if (!session_bus_known())
      return core::fail(core::ErrorKind::Unavailable, "there's no desktop session bus");
    std::lock_guard lock(libnotify_mutex());
    std::string app_name = valid_utf8(n.app_name);
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
      return core::fail(core::ErrorKind::Unavailable, "the notification library didn't start");
    std::string summary = valid_utf8(n.summary);
    std::string body = valid_utf8(n.body);
    NotifyNotification* note = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(note, app_name.c_str());
    if (n.app_id) {
      std::string app_id = valid_utf8(*n.app_id);
      notify_notification_set_hint_string(note, "desktop-entry", app_id.c_str());
    }
    GError* error = nullptr;
    bool shown = notify_notification_show(note, &error);
    std::string reason;
    if (!shown) {
      if (error) {
        g_dbus_error_strip_remote_error(error);
        reason = error->message;
      } else {
        reason = "the notification server refused it";
      }
    }
    if (error) g_error_free(error);
    g_object_unref(note);
    if (!shown) return core::fail(core::ErrorKind::Unavailable, reason);
    return {};
  }

  NotificationHold hold() override {
    if (!session_bus_known()) return NotificationHold::Unknown;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      return NotificationHold::Unknown;
    }
    // The freedesktop property that KDE Plasma and other servers keep, then dunst's own.
    auto held = bool_property(bus, "org.freedesktop.Notifications", "Inhibited");
    if (!held) held = bool_property(bus, "org.dunstproject.cmd0", "paused");
    g_object_unref(bus);
    if (!held) return NotificationHold::Unknown;
    return *held ? NotificationHold::DoNotDisturb : NotificationHold::None;
  }

 private:
  // A boolean property of the notification server's object; none when the server has no such
  // property, runs no server, or doesn't answer within a second. The server is not started for
  // the question.
  static std::optional<bool> bool_property(GDBusConnection* bus, const char* interface,
                                           const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    if (!reply) {
      if (error) g_error_free(error);
      return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      out = g_variant_get_boolean(value) != FALSE;
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }
};

}  // namespace

std::shared_ptr<Notifications> make_desktop_notifications() {
  return std::make_shared<LibnotifyNotifications>();
}

std::vector<fs::path> desktop_entry_folders() {
  std::vector<fs::path> out;
  if (auto data = core::xdg_home(core::XdgBase::Data)) out.push_back(*data / "applications");
  for (const auto& dir : core::xdg_data_dirs()) out.push_back(dir / "applications");
  return out;
}

bool desktop_entry_installed(std::string_view app_id, const std::vector<fs::path>& folders) {
  if (app_id.empty() || app_id.find('/') != std::string_view::npos) return false;
  std::string file = std::string(app_id) + ".desktop";
  for (const auto& folder : folders) {
    std::error_code ec;
    auto status = fs::symlink_status(folder / file, ec);
    if (!ec && fs::is_regular_file(status)) return true;
  }
  return false;
}

}  // namespace talvick::platform
