#include "app/login_item.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "core/files.h"
#include "core/paths.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "/opt/Talvick/talvick";
const std::optional<std::string> kNoFile = std::nullopt;
const std::string kSame = "<unchanged>";
const std::string kDirectory = "<a folder>";

core::Result<fs::path> found_program() { return fs::path(kProgram); }
core::Result<fs::path> missing_program() {
  return core::fail(core::ErrorKind::NotFound, "Couldn't find the path of the running program.");
}

// Standard error of the calls in between, read through a pipe.
class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe(fds_) != 0) return;
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
    ::close(fds_[1]);
  }
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds_[0]);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// While alive, writing any byte to a regular file fails with EFBIG ("File too large"), as on a
// full disk; this works for every user, root included.
class NoFileWrites {
 public:
  NoFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (core::temp_dir() / "talvick-login-item-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    const char* v = std::getenv("XDG_CONFIG_HOME");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    file_ = dir_ / "config" / "autostart" / "app.talvick.desktop";
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The file's content; none when it does not exist.
  std::optional<std::string> content() const {
    auto r = core::read_file(file_);
    if (!r) return std::nullopt;
    return *r;
  }

  fs::path dir_, file_;
  std::optional<std::string> saved_;
};

TEST(LoginItemCommandLine, IsThePathInQuotesThenBackground) {
  EXPECT_EQ(login_item_command_line("/opt/Talvick/talvick"),
            "\"/opt/Talvick/talvick\" --background");
  EXPECT_EQ(login_item_command_line("/my apps/$x"), "\"/my apps/\\$x\" --background");
  auto own = running_program_path();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, fs::read_symlink("/proc/self/exe"));
}

TEST_F(LoginItem, EdgeCases) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Talvick\n";
  const std::string right = "Exec=\"/opt/Talvick/talvick\" --background\n";
  const std::string stale = "Exec=\"/old/place/talvick\" --background\n";
  const std::string created =
      "[Desktop Entry]\nType=Application\nName=Talvick\n"
      "Comment=Opens Talvick in the tray when you log in\n" + right;
  const std::string repair_failed =
      "background: couldn't point the login item at Talvick: Couldn't write the login item: " +
      core::errno_text(EFBIG) + "\n";

  enum class Action { Check, TurnOn, TurnOff };
  enum class Disk { Writable, Full };
  using Answer = std::variant<bool, std::string>;  // off, or the error text
  struct Case {
    const char* name;
    std::optional<std::string> before;  // kNoFile, kDirectory or the file's text
    Action action;
    ProgramPathFn program;
    Disk disk;
    Answer answer;
    std::optional<std::string> after;  // kNoFile, kSame or the file's text
    std::string diagnostics;
  };
  const auto found = ProgramPathFn(found_program);
  const auto missing = ProgramPathFn(missing_program);
  const auto W = Disk::Writable;
  const Case cases[] = {
      {"no login item", kNoFile, Action::Check, found, W, true, kNoFile, ""},
      {"right command line", head + right, Action::Check, found, W, false, kSame, ""},
      {"path differs only in letter case",
       head + "Exec=\"/OPT/talvick/TALVICK\" --BACKGROUND\n", Action::Check, found, W, false,
       kSame, ""},
      {"white space around the command line",
       head + "Exec=  \"/opt/Talvick/talvick\" --background \t\n", Action::Check, found, W,
       false, kSame, ""},
      {"moved program is pointed here", head + stale + "X-Extra=1\n", Action::Check, found, W,
       false, head + right + "X-Extra=1\n", ""},
      {"moved program, Hidden by the user", head + stale + "Hidden=true\n", Action::Check, found,
       W, true, kSame, ""},
      {"moved program, disabled in GNOME", head + stale + "X-GNOME-Autostart-enabled=false\n",
       Action::Check, found, W, true, kSame, ""},
      {"right command line, Hidden by the user", head + right + "Hidden=true\n", Action::Check,
       found, W, true, kSame, ""},
      {"empty Hidden is not turned off", head + right + "Hidden=\n", Action::Check, found, W,
       false, kSame, ""},
      {"empty Exec", head + "Exec= \t\n", Action::Check, found, W, true, kSame, ""},
      {"no Exec", head, Action::Check, found, W, true, kSame, ""},
      {"Exec outside the desktop entry", "[Desktop Action x]\n" + right, Action::Check, found, W,
       true, kSame, ""},
      {"unreadable entry", kDirectory, Action::Check, found, W, true, kSame, ""},
      {"turning on creates the entry", kNoFile, Action::TurnOn, found, W, false, created, ""},
      {"turning on undoes the user's off", head + right + "Hidden=true\n", Action::TurnOn, found,
       W, false, head + right + "Hidden=false\n", ""},
      {"turning on repoints and undoes GNOME's off",
       head + stale + "Hidden=true\nX-GNOME-Autostart-enabled=false\n", Action::TurnOn, found, W,
       false, head + right + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", ""},
      {"turning on over a foreign group", "[Desktop Action x]\nExec=x\n", Action::TurnOn, found,
       W, false, created + "\n[Desktop Action x]\nExec=x\n", ""},
      {"turning off without an entry", kNoFile, Action::TurnOff, found, W, true, kNoFile, ""},
      {"turning off deletes the entry", head + right + "Hidden=true\n", Action::TurnOff, found, W,
       true, kNoFile, ""},
      {"turning off fails", kDirectory, Action::TurnOff, found, W,
       "Couldn't remove the login item: " + core::errno_text(EISDIR), kSame, ""},
      {"own path unknown, moved program", head + stale, Action::Check, missing, W, false, kSame,
       ""},
      {"own path unknown, Hidden", head + stale + "Hidden=true\n", Action::Check, missing, W, true,
       kSame, ""},
      {"own path unknown, empty Exec", head + "Exec=\n", Action::Check, missing, W, true, kSame,
       ""},
      {"own path unknown, no entry", kNoFile, Action::Check, missing, W, true, kNoFile, ""},
      {"own path unknown, turning on", kNoFile, Action::TurnOn, missing, W,
       std::string("Couldn't find the path of the running program."), kNoFile, ""},
      {"repair fails", head + stale, Action::Check, found, Disk::Full, true, kSame, repair_failed},
      {"turning on fails", kNoFile, Action::TurnOn, found, Disk::Full,
       "Couldn't write the login item: " + core::errno_text(EFBIG), kNoFile, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_ / "config", ec);
    if (c.before == kDirectory) {
      fs::create_directories(file_ / "inside");
    } else if (c.before) {
      fs::create_directories(file_.parent_path());
      std::ofstream(file_) << *c.before;
    }

    StderrCapture err;
    Answer answer;
    {
      std::optional<NoFileWrites> full;
      if (c.disk == Disk::Full) full.emplace();
      switch (c.action) {
        case Action::Check:
          answer = check_login_item(c.program);
          break;
        case Action::TurnOn:
        case Action::TurnOff: {
          auto r = set_login_item(
              c.action == Action::TurnOn ? LoginItemChange::TurnOn : LoginItemChange::TurnOff,
              c.program);
          answer = r ? Answer(*r) : Answer(r.error().message);
          break;
        }
      }
    }
    EXPECT_EQ(err.finish(), c.diagnostics);
    EXPECT_EQ(answer, c.answer);

    if (c.after == kSame && c.before == kDirectory) {
      EXPECT_TRUE(fs::is_directory(file_));
    } else {
      auto expected = c.after == kSame ? c.before : c.after;
      EXPECT_EQ(content(), expected);
    }
    // No temporary file is left beside the entry.
    if (fs::is_directory(file_.parent_path())) {
      for (auto& e : fs::directory_iterator(file_.parent_path()))
        EXPECT_EQ(e.path().filename(), "app.talvick.desktop");
    }
  }
}

TEST_F(LoginItem, PathsWithSpecialCharactersRoundTrip) {
  const fs::path program = "/home/u/My Apps/tal$vick%1 \"x\"";
  ProgramPathFn here = [&]() -> core::Result<fs::path> { return program; };
  auto on = set_login_item(LoginItemChange::TurnOn, here);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_NE(content()->find("Exec=\"/home/u/My Apps/tal\\\\$vick%%1 \\\\\"x\\\\\"\" --background\n"),
            std::string::npos)
      << *content();
  EXPECT_FALSE(check_login_item(here));
}

TEST_F(LoginItem, FallsBackToTheHomeConfigFolder) {
  const char* home = std::getenv("HOME");
  std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  auto on = set_login_item(LoginItemChange::TurnOn, found_program);
  EXPECT_TRUE(fs::exists(dir_ / "home" / ".config" / "autostart" / "app.talvick.desktop"));
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_TRUE(remove_login_item());
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".config" / "autostart" / "app.talvick.desktop"));
  if (saved_home)
    ::setenv("HOME", saved_home->c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace talvick::app
