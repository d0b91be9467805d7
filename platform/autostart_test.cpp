/*
 * Pins down how autostart entries are parsed, edited, quoted and stored. The first tests work on
 * text in memory, comparing whole files so that an edit which disturbs a neighbouring line shows
 * up. The fixture tests then use a temporary folder and real environment variables, which are put
 * back afterwards because they belong to the whole process.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/paths.h"

namespace talvick::platform {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ReadsExecAndTheDesktopsOffState) {
  struct Case {
    const char* text;
    std::optional<std::string> exec;
    bool off;
  };
  // Spaces around the key and before the value are dropped, but those after an Exec value stay. In
  // the escape row the file holds four backslashes between a and b, which decode to two, while the
  // unknown escape \q is kept with its backslash. Boolean values tolerate trailing spaces, and a
  // later Hidden=false overrides an earlier Hidden=true.
  const Case cases[] = {
      {"", std::nullopt, false},
      {"Exec=x\n", std::nullopt, false},  // outside any group
      {"[Desktop Entry]\nExec=\"/p\" --background\n", "\"/p\" --background", false},
      {"[Desktop Entry]\nExec=a\nExec=b\n", "b", false},  // the last one counts
      {"[Desktop Action x]\nExec=x\n[Desktop Entry]\nName=y\n", std::nullopt, false},
      {"[Desktop Entry]\n# Exec=x\n", std::nullopt, false},
      {"[Desktop Entry]\n  Exec  =   v w  \n", "v w  ", false},
      {"[Desktop Entry]\nExec=\n", "", false},
      {"[Desktop Entry]\nExec=\\s\"a\\\\\\\\b\"\\t\\n\\r\\q\n", " \"a\\\\b\"\t\n\r\\q", false},
      {"[Desktop Entry]\nHidden=true\n", std::nullopt, true},
      {"[Desktop Entry]\nHidden=1\n", std::nullopt, true},
      {"[Desktop Entry]\nHidden=true  \n", std::nullopt, true},
      {"[Desktop Entry]\nHidden=false\n", std::nullopt, false},
      {"[Desktop Entry]\nHidden=\n", std::nullopt, false},  // empty is not off
      {"[Desktop Entry]\nHidden=yes\n", std::nullopt, false},
      {"[Desktop Entry]\nHidden=true\nHidden=false\n", std::nullopt, false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", std::nullopt, true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n", std::nullopt, true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", std::nullopt, false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=\n", std::nullopt, false},
      {"[Desktop Entry]\nName=x\n[Other]\nHidden=true\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto f = AutostartFile::parse(c.text);
    // Comparing optionals keeps "no Exec key" (none) apart from "Exec= with nothing after it" (an
    // empty string).
    EXPECT_EQ(f.exec(), c.exec) << c.text;
    EXPECT_EQ(f.turned_off(), c.off) << c.text;
  }
}

TEST(Autostart, EditsKeepEveryOtherLine) {
  const AutostartNames names{"Talvick", "Starts in the tray"};
  enum class Op { SetExec, TurnOn };
  struct Case {
    const char* before;
    Op op;
    const char* after;
  };
  // Expected texts are complete files, so blank lines and key order count too. In the third case
  // the first Exec line takes the new value where it stands and the later repeat goes; if the
  // repeat stayed, its old value would win on the next read. The last case shows that turning on
  // adds no keys to a file that lacks them.
  const Case cases[] = {
      {"", Op::SetExec,
       "[Desktop Entry]\nType=Application\nName=Talvick\nComment=Starts in the tray\n"
       "Exec=NEW\n"},
      // A file without the group gets it at its top.
      {"[Other]\nExec=x\n", Op::SetExec,
       "[Desktop Entry]\nType=Application\nName=Talvick\nComment=Starts in the tray\n"
       "Exec=NEW\n\n[Other]\nExec=x\n"},
      // Replaced in place, repeats dropped, comments and other keys kept.
      {"# mine\n[Desktop Entry]\nName[de]=T\nExec=old\nX-Delay=5\nExec=older\n", Op::SetExec,
       "# mine\n[Desktop Entry]\nName[de]=T\nExec=NEW\nX-Delay=5\n"},
      // Added after the group's last entry, before its blank lines and the next group.
      {"[Desktop Entry]\nName=T\n\n[Desktop Action a]\nExec=a\n", Op::SetExec,
       "[Desktop Entry]\nName=T\nExec=NEW\n\n[Desktop Action a]\nExec=a\n"},
      {"[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=false\nExec=e\n", Op::TurnOn,
       "[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\nExec=e\n"},
      {"[Desktop Entry]\nExec=e\n", Op::TurnOn, "[Desktop Entry]\nExec=e\n"},
  };
  for (const auto& c : cases) {
    auto f = AutostartFile::parse(c.before);
    if (c.op == Op::SetExec)
      f.set_exec("NEW", names);
    else
      f.turn_on();
    EXPECT_EQ(f.text(), c.after) << c.before;
  }
}

TEST(Autostart, ExecValuesAreEscapedForTheFile) {
  auto f = AutostartFile::parse("[Desktop Entry]\n");
  // The leading space must become \s, since parsing strips plain spaces before a value; the inner
  // space can stay as it is. Tab and newline become \t and \n, which keeps the value on one line,
  // and the two backslashes become four.
  const std::string value = " \"a\\\\b\" c\td\ne";
  f.set_exec(value, {});
  EXPECT_EQ(f.text(), "[Desktop Entry]\nExec=\\s\"a\\\\\\\\b\" c\\td\\ne\n");
  // Reading the written text back must give the starting value, so escaping and unescaping stay
  // exact inverses.
  EXPECT_EQ(AutostartFile::parse(f.text()).exec(), value);
}

TEST(Autostart, QuotesExecArguments) {
  EXPECT_EQ(quote_exec_argument("/opt/Talvick/talvick"), "\"/opt/Talvick/talvick\"");
  // This is the quoting of a single argument, separate from the escaping that set_exec adds for
  // the file. A backslash in a path thus becomes two here and four once written.
  EXPECT_EQ(quote_exec_argument("/my apps/a\"b`c$d\\e%f"),
            "\"/my apps/a\\\"b\\`c\\$d\\\\e%%f\"");
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // holds the real folder name afterwards.
    std::string tmpl = (core::temp_dir() / "talvick-autostart-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    for (auto name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // None records a variable that was unset, as distinct from one set to an empty string, so
      // that TearDown can restore either state.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The steps build on one another: HOME stays set while XDG_CONFIG_HOME is tried empty, relative
// and unset, and goes last, because the fallback needs it.
TEST_F(AutostartFiles, FolderFollowsXdgConfigHome) {
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(autostart_file("app.talvick").value(), dir_ / "config" / "autostart" / "app.talvick.desktop");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(autostart_dir().value(), dir_ / "home" / ".config" / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(autostart_dir().value(), dir_ / "home" / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_dir().value(), dir_ / "home" / ".config" / "autostart");
  ::unsetenv("HOME");
  EXPECT_FALSE(autostart_dir());
}

TEST_F(AutostartFiles, WritesReadsAndRemovesRealFiles) {
  auto file = dir_ / "config" / "autostart" / "app.talvick.desktop";
  // A missing file is a success that holds no entry, so the result and the optional inside it are
  // checked separately.
  auto missing = read_autostart(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(remove_autostart(file));  // nothing to remove

  auto entry = AutostartFile::parse("");
  entry.set_exec("\"/p\" --background", {"Talvick", "c"});
  ASSERT_TRUE(write_autostart(file, entry));  // creates the folders
  auto back = read_autostart(file);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->exec(), "\"/p\" --background");
  // The mask keeps the nine permission bits, and the expected mode is 0644: the owner may write,
  // everyone may read.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  EXPECT_TRUE(remove_autostart(file));
  EXPECT_FALSE(fs::exists(file));

  // Something that cannot be removed is an error with the system's text.
  fs::create_directories(file / "inside");
  // A non-empty folder now stands at the file's path. Removal has to report the system's EISDIR
  // text and must not delete the folder's content.
  auto removed = remove_autostart(file);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, core::errno_text(EISDIR));
  // Reading a folder must be an error and not "no entry", which is kept for a path where nothing
  // exists.
  auto unreadable = read_autostart(file);
  EXPECT_FALSE(unreadable);
}

}  // namespace
}  // namespace talvick::platform
