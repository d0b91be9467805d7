// The launcher-entry badge over the session bus.
#include "platform/badge.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/paths.h"

namespace talvick::platform {

namespace {

// An address in the environment is enough on its own, without a check that anything answers there.
// An empty variable counts as unset, and then a socket named "bus" in the runtime folder decides.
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

// Takes over `error`: the message is copied before the free, so callers must not use the pointer
// afterwards. A null `error` gives the fallback text.
core::Status from_gerror(GError* error, std::string_view fallback) {
  std::string text = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return core::fail(core::ErrorKind::Unavailable, std::move(text));
}

class LauncherBadge final : public Badge {
 public:
  explicit LauncherBadge(std::string desktop_id) : uri_("application://" + desktop_id) {}

  core::Status set_count(std::uint32_t count) override {
    if (!session_bus_known())
      return core::fail(core::ErrorKind::Unavailable, "there's no desktop session bus");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return from_gerror(error, "couldn't reach the session bus");
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    // A count of 3 is sent as 3 and visible; 0 is sent as 0 and not visible, which is how a badge
    // is cleared.
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    // The null destination broadcasts the signal. g_variant_new consumes the builder and the emit
    // call takes the floating tuple, so neither needs freeing here.
    bool sent = g_dbus_connection_emit_signal(
        bus, nullptr, kLauncherEntryPath, "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", uri_.c_str(), &props), &error);
    // The signal is queued; flushing hands it to the bus before the caller goes on.
    if (sent) sent = g_dbus_connection_flush_sync(bus, nullptr, &error);
    // Drops only our reference; GIO shares the session connection within the process.
    g_object_unref(bus);
    if (!sent) return from_gerror(error, "the session bus didn't take the badge");
    return {};
  }

 private:
  const std::string uri_;
};

}  // namespace

std::shared_ptr<Badge> make_launcher_badge(std::string desktop_id) {
  return std::make_shared<LauncherBadge>(std::move(desktop_id));
}

}  // namespace talvick::platform
