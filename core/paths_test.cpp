/*
 * Checks the folder lookups by setting environment variables and comparing the paths that come
 * back. The lookups read the environment on each call, so a test can change a variable midway and
 * see the effect at once. Each test sets the variables its expectations depend on, so the result
 * does not hang on the environment it was started in.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace talvick::core {
namespace {

using Path = std::optional<std::filesystem::path>;

// `home` and `value` go into HOME and XDG_DATA_HOME. nullopt stands for unset, which is a
// different case from the empty string; in `expected` it means no folder at all.
struct XdgCase {
  const char* what;
  std::optional<std::string> home;
  std::optional<std::string> value;
  Path expected;
};

TEST(Paths, XdgValuesCountOnlyWhenAbsoluteAndHomeGivesTheDefault) {
  const XdgCase cases[] = {
      {"absolute value", "/h", "/x/data", "/x/data"},
      {"unset", "/h", std::nullopt, "/h/.local/share"},
      {"empty", "/h", "", "/h/.local/share"},
      {"relative", "/h", "x/data", "/h/.local/share"},
      {"dot-relative", "/h", "./data", "/h/.local/share"},
      {"relative without home", std::nullopt, "x/data", std::nullopt},
      {"absolute without home", std::nullopt, "/x/data", "/x/data"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("HOME", c.home);
    // APPDATA would win over XDG_DATA_HOME in data_base(), and app_data_dir() would then ignore
    // the value under test.
    env.set("APPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", c.value);
    EXPECT_EQ(xdg_home(XdgBase::Data), c.expected) << c.what;
    Path app = c.expected ? Path(*c.expected / "app.talvick") : std::nullopt;
    EXPECT_EQ(app_data_dir(), app) << c.what;
  }
}

TEST(Paths, EachFolderReadsItsOwnVariableAndTheWindowsNamesComeFirst) {
  test::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("APPDATA", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  // Relative values push every lookup to its default, and the three defaults differ, so a mixed-up
  // variable or fallback shows.
  env.set("XDG_DATA_HOME", "relative");
  env.set("XDG_CONFIG_HOME", "relative");
  env.set("XDG_STATE_HOME", "relative");
  EXPECT_EQ(app_data_dir(), Path("/h/.local/share/app.talvick"));
  EXPECT_EQ(app_config_dir(), Path("/h/.config/app.talvick"));
  EXPECT_EQ(local_data_dir(), Path("/h/.local/state/app.talvick"));

  env.set("XDG_CONFIG_HOME", "/c");
  env.set("XDG_STATE_HOME", "/s");
  EXPECT_EQ(config_base(), Path("/c"));
  EXPECT_EQ(local_base(), Path("/s"));

  // The XDG variables keep their values from above, so these checks prove precedence and not just
  // a fallback. APPDATA serves both data and configuration.
  env.set("APPDATA", "/roaming");
  env.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(data_base(), Path("/roaming"));
  EXPECT_EQ(config_base(), Path("/roaming"));
  EXPECT_EQ(local_base(), Path("/local"));
}

TEST(Paths, RuntimeFolderHasNoDefault) {
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(xdg_runtime_dir(), Path("/run/user/7"));
  // The same value without its leading slash: it is refused, not resolved against the current
  // folder.
  env.set("XDG_RUNTIME_DIR", "run/user/7");
  EXPECT_EQ(xdg_runtime_dir(), std::nullopt);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(xdg_runtime_dir(), std::nullopt);
}

TEST(Paths, DataDirsKeepTheAbsoluteEntriesInOrder) {
  using Dirs = std::vector<std::filesystem::path>;
  const Dirs defaults{"/usr/local/share", "/usr/share"};
  test::ScopedEnv env;
  env.set("XDG_DATA_DIRS", std::nullopt);
  EXPECT_EQ(xdg_data_dirs(), defaults);
  env.set("XDG_DATA_DIRS", "");
  EXPECT_EQ(xdg_data_dirs(), defaults);
  env.set("XDG_DATA_DIRS", "rel:also/rel");
  EXPECT_EQ(xdg_data_dirs(), defaults);
  // Splits into "/b", "", "rel" and "/a". The empty and relative entries go, and /b stays ahead of
  // /a because the list is not sorted.
  env.set("XDG_DATA_DIRS", "/b::rel:/a");
  EXPECT_EQ(xdg_data_dirs(), (Dirs{"/b", "/a"}));
}

}  // namespace
}  // namespace talvick::core
