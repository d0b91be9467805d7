// The application context: everything the window shell needs before the desktop application
// starts (configuration, embedded assets, default window icon, package information and the
// windows' permission sets). All of it is fixed when the program is built; generate_context
// assembles it once during start-up and nothing changes it afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/assets.h"
#include "shell/builder.h"
#include "shell/image.h"
#include "shell/permissions.h"
#include "shell/window.h"

namespace talvick::app {

// The content-security policy of every page. connect-src names the IPC origins of the webview
// the policy was written for; pages here reach the back end through WebKit's script-message
// channel, which no connect-src governs, so the policy still permits no connection of a page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src ipc: http://ipc.localhost";

// Whether the shell adds its own script hashes to the policy of each page it serves.
enum class PolicyRewriting { On, Off };

struct SecurityConfig {
  std::string policy;
  // Development builds use the same policy; none of their own.
  std::optional<std::string> development_policy;
  PolicyRewriting rewriting = PolicyRewriting::On;
};

struct BundleConfig {
  std::vector<std::string> icons;
  // Helper programs installed beside the desktop program.
  std::vector<std::string> helper_programs;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The windows built at start-up: the main window only; the others open at run time.
  std::vector<shell::WindowSettings> windows;
  SecurityConfig security;
  // Used only by development builds, which load the UI from this server.
  std::string development_url;
  std::string frontend_folder;
  BundleConfig bundle;
  // The shell facilities' settings: one entry, "updater".
  core::Json facilities;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros; none for anything else.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct AppContext {
  AppConfig config;
  shell::AssetTable assets;
  // Empty when no icon could be loaded; windows then have none of their own.
  std::optional<shell::Image> default_window_icon;
  PackageInfo package_info;
  std::shared_ptr<const shell::ResolvedPermissions> permissions;

  // What the window shell takes from the context.
  [[nodiscard]] shell::Context shell_context() const;
};

// The main window as the application starts it: hidden until the start-up shows it.
[[nodiscard]] shell::WindowSettings main_window_settings();
// How long the main window stays hidden before its page is let go (see WindowSettings); tests
// shorten it.
[[nodiscard]] std::chrono::milliseconds hidden_page_drop_after();
void set_hidden_page_drop_after(std::chrono::milliseconds after);

// The update-signing public key in force: this build's (a build setting: TALVICK_UPDATER_PUBKEY)
// unless tests or the end-to-end build replaced it in-process.
[[nodiscard]] std::string updater_public_key();
// The build's own key, whatever is in force.
[[nodiscard]] std::string_view built_in_updater_public_key();
// Replaces the key for the rest of the run (tests, and the end-to-end build's start-up).
void set_updater_public_key(std::string key);

// Where the default window icon is looked for: icons/128x128.png beside the program.
[[nodiscard]] std::optional<std::filesystem::path> default_icon_path();

// Builds the context around `assets`. Called once by the start-up, on a thread of its own with
// an 8 MiB stack, before the window shell starts. Never fails: everything but the icon is a
// constant of the build, and a missing or unreadable icon only leaves the windows without one.
[[nodiscard]] AppContext generate_context(const shell::AssetTable& assets);

// ---------------------------------------------------------------------------------------------
// The windows' permission sets (app/permissions.cpp).

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPipelineWindows = "pipeline-*";
inline constexpr std::string_view kApprovalsWindow = "approvals";
inline constexpr std::string_view kFeedWindows = "feed-*";
inline constexpr std::string_view kDragGhostWindow = "drag-ghost";

// The five window label patterns, in the order above.
[[nodiscard]] std::span<const std::string_view> window_patterns();
// Every application command (225), whether or not its handler exists yet.
[[nodiscard]] std::span<const std::string_view> application_commands();
// The application commands granted to the windows of one pattern.
[[nodiscard]] std::vector<std::string_view> commands_of(std::string_view pattern);

enum class PermissionKind { Allow, Deny };
// The name of a command's permission definition: "allow-actions-force-quit".
[[nodiscard]] std::string permission_identifier(PermissionKind kind, std::string_view command);

// The sets in the shell's form: a grant per command and window pattern for local pages, the
// shell's event operations for every window, its opener for the main and pipeline windows with
// the opener's address scope.
[[nodiscard]] std::shared_ptr<const shell::ResolvedPermissions> resolve_permissions();

}  // namespace talvick::app
