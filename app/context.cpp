#include "app/context.h"

#include <atomic>
#include <mutex>

#include "core/paths.h"

#ifndef TALVICK_UPDATER_PUBKEY
#error "TALVICK_UPDATER_PUBKEY is a build setting (app/CMakeLists.txt)"
#endif

namespace talvick::app {

namespace {

std::optional<std::uint64_t> version_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

bool identifiers_ok(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view part = text.substr(start, dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      if (c < '0' || c > '9') digits = false;
    }
    if (numeric_rule && digits && part.size() > 1 && part.front() == '0') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t a = text.find('.');
  std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos ||
      text.find('.', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto major = version_number(text.substr(0, a));
  auto minor = version_number(text.substr(a + 1, b - a - 1));
  auto patch = version_number(text.substr(b + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

namespace {
std::mutex& key_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& key_in_force() {
  static std::optional<std::string> key;
  return key;
}
}  // namespace

std::string_view built_in_updater_public_key() { return TALVICK_UPDATER_PUBKEY; }

std::string updater_public_key() {
  std::lock_guard lock(key_mutex());
  return key_in_force().value_or(std::string(built_in_updater_public_key()));
}

void set_updater_public_key(std::string key) {
  std::lock_guard lock(key_mutex());
  key_in_force() = std::move(key);
}

namespace {

// A minute: a window put away and brought back at once keeps its page; one left in the tray gives
// the memory of its page back.
std::atomic<std::int64_t> hidden_page_drop_ms{60'000};

}  // namespace

std::chrono::milliseconds hidden_page_drop_after() {
  return std::chrono::milliseconds(hidden_page_drop_ms.load());
}

void set_hidden_page_drop_after(std::chrono::milliseconds after) {
  hidden_page_drop_ms.store(after.count());
}

shell::WindowSettings main_window_settings() {
  shell::WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Talvick";
  w.inner_size = {1280, 800};
  w.visible = false;
  w.background = shell::Rgba{6, 18, 31, 255};
  // The smallest size at which the top bar's tabs, the graph's cards and the timeline still fit;
  // smaller, they are clipped.
  w.min_inner_size = shell::LogicalSize{800, 600};
  // The page comes back as it was: its view choices are in its storage, and what is open in it is
  // kept for the reload (ui/src/pageDrop.ts).
  w.drop_page_when_hidden = hidden_page_drop_after();
  // Everything else keeps the shell's defaults: placed by the window manager (not centred),
  // resizable, decorated, focusable, storage kept between runs.
  return w;
}

std::optional<std::filesystem::path> default_icon_path() {
  auto dir = core::program_dir();
  if (!dir) return std::nullopt;
  return *dir / "icons" / "128x128.png";
}

shell::Context AppContext::shell_context() const {
  shell::Context c;
  c.info = shell::AppInfo{config.product_name, config.version, config.identifier};
  c.windows = config.windows;
  c.policy = config.security.policy;
  c.permissions = permissions;
  c.assets = assets;
  c.default_icon = default_window_icon;
  return c;
}

AppContext generate_context(const shell::AssetTable& assets) {
  AppContext ctx;

  // 1. The configuration.
  AppConfig& config = ctx.config;
  config.product_name = "Talvick";
  config.version = "0.1.1";
  config.identifier = "app.talvick";
  config.windows = {main_window_settings()};
  config.security.policy = std::string(kContentSecurityPolicy);
  config.security.rewriting = PolicyRewriting::On;
  config.development_url = "http://localhost:1420/";
  config.frontend_folder = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.helper_programs = {"binaries/talvick-sandbox", "binaries/talvick-nethelper"};

  // 2. The facility settings: the update facility, whose addresses the update flow supplies.
  core::Json updater = core::Json::object();
  updater["endpoints"] = core::Json::array();
  updater["pubkey"] = updater_public_key();
  updater["requireSignedVersion"] = true;
  config.facilities = core::Json::object();
  config.facilities["updater"] = std::move(updater);

  // 3. The default window icon: a PNG shipped beside the program. Any failure leaves the
  // windows without an icon of their own, silently.
  if (auto path = default_icon_path()) ctx.default_window_icon = shell::read_image_file(*path);

  // 4. The package information.
  ctx.package_info.name = "Talvick";
  ctx.package_info.version = parse_semantic_version(config.version).value_or(SemanticVersion{});
  ctx.package_info.authors = "Talvick contributors";
  ctx.package_info.description = "Live pipeline view of what your computer is doing";
  ctx.package_info.short_name = "talvick";

  // 5. The resolved permissions.
  ctx.permissions = resolve_permissions();

  // 6. The assets the caller handed in.
  ctx.assets = assets;
  return ctx;
}

}  // namespace talvick::app
