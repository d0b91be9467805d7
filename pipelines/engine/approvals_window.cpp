#include "pipelines/engine/approvals_window.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` to a new file at `path`, flushed to disk before it is closed.
core::Status write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::ErrorKind::Io, core::errno_text(errno));
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(core::ErrorKind::Io, core::errno_text(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  int synced = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (synced != 0) return core::fail(core::ErrorKind::Io, core::errno_text(err));
  return {};
}

}  // namespace

core::OrderedJson approvals_prefs_json(const ApprovalsPrefs& prefs) {
  core::OrderedJson out = core::OrderedJson::object();
  out["keep"] = prefs.keep;
  out["openInWindow"] = prefs.openInWindow;
  return out;
}

std::string approvals_prefs_file_text(const ApprovalsPrefs& prefs) {
  return core::to_pretty_json_text(approvals_prefs_json(prefs));
}

core::Result<ApprovalsPrefs> read_json(const core::JsonIn& in, std::type_identity<ApprovalsPrefs>) {
  ApprovalsPrefs prefs;
  TRY(core::read_record(
      in, "ApprovalsPrefs",
      {core::field("keep", prefs.keep, core::Absent::KeepsDefault),
       core::field("openInWindow", prefs.openInWindow, core::Absent::KeepsDefault)}));
  return prefs;
}

ApprovalsPrefs read_approvals_prefs_file(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return {};
  auto prefs = core::read_json_text<ApprovalsPrefs>(*text);
  if (!prefs) return {};
  return *prefs;
}

core::Status write_approvals_prefs_file(const fs::path& path, const ApprovalsPrefs& prefs) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto written = write_new_file(tmp, approvals_prefs_file_text(prefs)); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::fail(core::ErrorKind::Io, core::errno_text(err));
  }
  return {};
}

core::Status set_approvals_prefs(shell::App& app, std::string_view window, ApprovalsWindowState& aw,
                                 std::uint16_t keep, bool open_in_window) {
  if (window != "main" && window != "approvals")
    return core::fail(core::ErrorKind::PermissionDenied, "This window can't do that.");
  if (keep != 25 && keep != 50 && keep != 100 && keep != 200)
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("The window shows 25, 50, 100 or 200 approvals, not {}.", keep));
  ApprovalsPrefs now;
  {
    auto prefs = TRY(aw.prefs.lock());
    prefs->keep = keep;
    prefs->openInWindow = open_in_window;
    now = *prefs;
    // Written under the lock so that two changes in a row leave the file with the later one and
    // never share the temporary file.
    if (aw.path) (void)write_approvals_prefs_file(*aw.path, now);
  }
  app.emit("pipelines_approvals_prefs", core::Json(approvals_prefs_json(now)),
           shell::EventTarget::all());
  // The approvals view event follows here once the engine's view of the cards exists.
  return {};
}

}  // namespace talvick::pipelines::engine
