/*
 * Loads, checks, stores and announces the approvals window's preferences, builds and raises the
 * window, and does the work of its commands. Each command compares the calling window's label
 * before it touches the shared ApprovalsWindowState. A change of preferences goes from those
 * checks through the lock and the file to an event, and ends in emit_approvals_view, which reads
 * the list and the preferences afresh. The list is held weakly, so there is no view before attach
 * has run or after the list is gone. open_approvals_window_for raises the opening flag, and
 * open_approvals_window lowers it on every path.
 */
#include "pipelines/engine/approvals_window.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/diag.h"
#include "core/files.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` to a new file at `path`, flushed to disk before it is closed.
core::Status write_new_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC empties a leftover file of the same name, so no old bytes can trail behind a shorter
  // text.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::ErrorKind::Io, core::errno_text(errno));
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop drops what was taken and goes on with the
    // rest. EINTR means that a signal came before anything was written, so the same bytes are
    // tried again.
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(core::ErrorKind::Io, core::errno_text(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The bytes must reach the disk before the caller renames the file, or a crash could leave the
  // final name on incomplete content.
  int synced = ::fsync(fd);
  // Kept before close, which may overwrite errno; it has a meaning only when fsync failed.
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
  // The record starts from the struct's defaults, so {"keep": 200} gives 200 and true. There is no
  // check against the four sizes here: a stored 30 stays 30.
  TRY(core::read_record(
      in, "ApprovalsPrefs",
      {core::field("keep", prefs.keep, core::Absent::KeepsDefault),
       core::field("openInWindow", prefs.openInWindow, core::Absent::KeepsDefault)}));
  return prefs;
}

ApprovalsPrefs read_approvals_prefs_file(const fs::path& path) {
  auto text = core::read_file(path);
  // Both kinds of failure, reading the file and parsing it, end up in this one result, so that a
  // single message below covers them.
  core::Result<ApprovalsPrefs> prefs;
  if (!text) {
    // No file is the normal state before the first change, hence no message.
    if (text.error().kind == core::ErrorKind::NotFound) return {};
    prefs = std::unexpected(std::move(text).error());
  } else {
    prefs = core::read_json_text<ApprovalsPrefs>(*text);
  }
  if (prefs) return *prefs;
  // The user's choices are not silently lost: the line says why the defaults hold, and the file
  // stays as it is until the user changes a choice.
  core::diag("pipelines: ", fmt::format("can't read {}, using the defaults: {}",
                                        kApprovalsWindowFile, prefs.error().message));
  return {};
}

core::Status write_approvals_prefs_file(const fs::path& path, const ApprovalsPrefs& prefs) {
  fs::path tmp = path;
  // Appends to the file name itself, which keeps the temporary file in the same folder: rename
  // can't move a file across file systems.
  tmp += ".tmp";
  if (auto written = write_new_file(tmp, approvals_prefs_file_text(prefs)); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Replaces the old file in one step; until then the old content stays in place under its name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return core::fail(core::ErrorKind::Io, core::errno_text(err));
  }
  return {};
}

// Both checks come before the lock, so a refused call changes, writes and sends nothing. The
// lock's block must end before the events go out, since emit_approvals_view takes the prefs lock
// again through approvals_view.
core::Status set_approvals_prefs(shell::App& app, std::string_view window, ApprovalsWindowState& aw,
                                 std::uint16_t keep, bool open_in_window) {
  if (window != "main" && window != "approvals")
    return core::fail(core::ErrorKind::PermissionDenied, "This window can't do that.");
  if (keep != 25 && keep != 50 && keep != 100 && keep != 200)
    return core::fail(core::ErrorKind::InvalidInput,
                      fmt::format("The window shows 25, 50, 100 or 200 approvals, not {}.", keep));
  // A copy taken under the lock, so the event carries this call's values even if another change
  // follows at once.
  ApprovalsPrefs now;
  {
    // A poisoned lock returns its error here, before the file is written or a window is told.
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
  emit_approvals_view(app, aw);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The view

void ApprovalsWindowState::attach(const std::shared_ptr<Approvals>& approvals) {
  std::lock_guard lock(approvals_mutex_);
  approvals_ = approvals;
}

// Gives null before attach or once the list is destroyed. Otherwise the returned pointer keeps the
// list alive while the caller uses it. The mutex is needed because a weak pointer may not be read
// while attach assigns it.
std::shared_ptr<Approvals> ApprovalsWindowState::approvals() const {
  std::lock_guard lock(approvals_mutex_);
  return approvals_.lock();
}

core::OrderedJson approvals_view_json(const ApprovalsView& view) {
  core::OrderedJson out = core::OrderedJson::object();
  out["waiting"] = approval_cards_json(view.waiting);
  core::OrderedJson decided = core::OrderedJson::array();
  for (const auto& d : view.decided) decided.push_back(decided_approval_json(d));
  out["decided"] = std::move(decided);
  out["prefs"] = approvals_prefs_json(view.prefs);
  return out;
}

std::optional<ApprovalsView> approvals_view(ApprovalsWindowState& aw) {
  auto approvals = aw.approvals();
  if (!approvals) return std::nullopt;
  ApprovalsView view;
  view.waiting = pending_approvals(*approvals);
  view.decided = decided_approvals(*approvals);
  // Broken preferences show as the defaults rather than hiding the cards.
  if (auto prefs = aw.prefs.lock()) view.prefs = **prefs;
  return view;
}

void emit_approvals_view(shell::App& app, ApprovalsWindowState& aw) {
  // Checked first, so that no cards are collected for a window that isn't there.
  if (!app.has_window(kApprovalsLabel)) return;
  auto view = approvals_view(aw);
  if (!view) return;
  app.emit("pipelines_approvals_view", core::Json(approvals_view_json(*view)),
           shell::EventTarget::window(std::string(kApprovalsLabel)));
}

// ---------------------------------------------------------------------------------------------
// The window

namespace {

// Also used by position_beside_main, so a new width moves the window's place along with its size.
constexpr double kApprovalsWidth = 440;
constexpr double kApprovalsHeight = 560;

std::unexpected<core::Error> refuse_window() {
  return core::fail(core::ErrorKind::PermissionDenied, "This window can't do that.");
}

}  // namespace

std::optional<shell::LogicalPosition> position_beside_main(shell::App& app, double offset) {
  auto main = app.window_state("main");
  if (!main || !main->visible || main->minimized) return std::nullopt;
  // Positions and sizes are divided by the scale to get logical pixels; a scale of zero or less
  // counts as 1 to keep the division sound.
  double scale = main->scale_factor > 0 ? main->scale_factor : 1;
  double left = main->outer_position.x / scale;
  double top = main->outer_position.y / scale;
  double width = main->outer_size.width / scale;
  // With main at x 200 and 1000 wide, offset 0 gives 200 + 1000 - 440 - 24 = 736. If main is only
  // 300 wide the sum is 36, and max keeps the window at main's left edge, 200.
  return shell::LogicalPosition{std::max(left, left + width - kApprovalsWidth - 24 - offset),
                                top + 48 + offset};
}

void raise_without_focus(shell::App& app, std::string_view label) {
  auto state = app.window_state(label);
  if (state && state->focused) return;
  app.raise_window_without_focus(label);
}

void bring_window_to_front(shell::App& app, std::string_view label) {
  if (!app.has_window(label)) return;
  app.unminimize_window(label);
  app.show_window(label);
  bool ours_in_front = false;
  // Looks for the focus in all of the program's windows. If none has it, the user is working in
  // another program, and taking the focus would interrupt their typing.
  for (const auto& other : app.window_labels()) {
    auto state = app.window_state(other);
    if (state && state->focused) ours_in_front = true;
  }
  if (ours_in_front) app.focus_window(label);
  // The state is read again, because the focus request may have been skipped or may not have taken
  // effect; raising then still puts the window on top.
  auto state = app.window_state(label);
  if (!state || !state->focused) app.raise_window_without_focus(label);
  app.request_user_attention(label);
}

void open_approvals_window(shell::App& app, ApprovalsWindowState& aw,
                           std::optional<PreviousOpening> previous) {
  if (app.has_window(kApprovalsLabel)) {
    // The flag is lowered on this path too; left up, it would make open_approvals_window_for skip
    // every later build.
    aw.opening = false;
    bring_window_to_front(app, kApprovalsLabel);
    return;
  }
  shell::WindowSettings w;
  w.label = std::string(kApprovalsLabel);
  w.page = "index.html?approvals=1";
  w.title = "Approvals \u00b7 Talvick";
  w.inner_size = {kApprovalsWidth, kApprovalsHeight};
  w.min_inner_size = shell::LogicalSize{320, 260};
  w.background = shell::Rgba{6, 18, 31, 255};
  w.position = position_beside_main(app, 0);
  auto built = app.create_window(w);
  // Lowered whether or not the build worked, so that a failure doesn't block the next try.
  aw.opening = false;
  if (!built) {
    core::diag("pipelines: ", "couldn't open the approvals window: " + built.error().message);
    // An empty `previous` means there is no time to put back. One that holds an empty time does
    // reset lastOpened to "not opened yet".
    if (previous) {
      if (auto last = aw.lastOpened.lock()) **last = previous->lastOpened;
    }
    return;
  }
  raise_without_focus(app, kApprovalsLabel);
}

// ---------------------------------------------------------------------------------------------
// Commands

core::Result<core::OrderedJson> approvals_view_for_window(std::string_view window,
                                                          ApprovalsWindowState& aw) {
  if (window != kApprovalsLabel) return refuse_window();
  auto view = approvals_view(aw);
  if (!view) return core::fail(core::ErrorKind::Unavailable, "Pipelines aren't running.");
  return approvals_view_json(*view);
}

core::Result<ApprovalsPrefs> approvals_prefs_for_window(std::string_view window,
                                                        ApprovalsWindowState& aw) {
  if (window != "main") return refuse_window();
  // A poisoned lock is an error here, whereas approvals_view falls back to the defaults.
  auto prefs = TRY(aw.prefs.lock());
  return *prefs;
}

core::Status open_approvals_window_for(shell::App& app, std::string_view window,
                                       ApprovalsWindowState& aw) {
  if (window != "main") return refuse_window();
  if (app.has_window(kApprovalsLabel)) {
    bring_window_to_front(app, kApprovalsLabel);
    return {};
  }
  // exchange returns the old value, so of two calls arriving together only the one that saw false
  // builds the window.
  if (!aw.opening.exchange(true)) open_approvals_window(app, aw, std::nullopt);
  return {};
}

core::Status set_approvals_panel(std::string_view window, ApprovalsWindowState& aw, bool open) {
  if (window != "main") return refuse_window();
  aw.panelOpen = open;
  return {};
}

core::Status open_approval_link(shell::App& app, std::string_view window, ApprovalsWindowState& aw,
                                std::string_view id) {
  if (window != kApprovalsLabel && window != "main" && !window.starts_with("pipeline-"))
    return refuse_window();
  // Two levels: the outer one says whether a card with the id was found, the inner one whether
  // that card has a link. A waiting card without a link therefore ends the search, and the decided
  // cards aren't looked at.
  std::optional<std::optional<std::string>> found;
  if (auto approvals = aw.approvals()) {
    for (const auto& card : pending_approvals(*approvals))
      if (card.info.id == id) {
        found = card.info.link;
        break;
      }
    if (!found) {
      for (const auto& d : decided_approvals(*approvals))
        if (d.card.id == id) {
          found = d.card.link;
          break;
        }
    }
  }
  if (!found || !*found)
    return core::fail(core::ErrorKind::NotFound, "This step doesn't have a page to open.");
  if (auto opened = app.open_url(**found); !opened)
    return core::fail(core::ErrorKind::Other,
                      fmt::format("Couldn't open the link: {}", opened.error().message));
  return {};
}

core::Status clear_decided_for_window(shell::App& app, std::string_view window,
                                      ApprovalsWindowState& aw) {
  if (window != kApprovalsLabel) return refuse_window();
  // Clearing runs the decided-changed hook when it dropped cards; the view follows in any case.
  if (auto approvals = aw.approvals()) (void)clear_decided_approvals(*approvals);
  emit_approvals_view(app, aw);
  return {};
}

}  // namespace talvick::pipelines::engine
