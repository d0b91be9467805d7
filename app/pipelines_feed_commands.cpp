/*
 * Carries out what the feed windows and the feed list ask for. A feed window's command is given no
 * feed key: the key is looked up from the calling window, so the window acts on its own feed. Live
 * entries and preferences go through FeedWindows, while names and tags live in the database, used
 * under the store lock. After a name or tag changes, the windows are refreshed from the same
 * database before the command answers. Opening a window, or bringing it to the front, is posted to
 * the window thread and waited for.
 */
#include "app/pipelines_feed_commands.h"

#include <chrono>
#include <future>
#include <memory>

#include "pipelines/engine/approvals_window.h"
#include "pipelines/engine/open_link.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/service.h"
#include "pipelines/web/feeds.h"
#include "shell/app.h"

namespace talvick::app {

namespace web = pipelines::web;
namespace store = pipelines::store;

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Runs `work` on the window thread and waits for its outcome, for a limited time: a window thread
// that never gets to it must not hold the task for good.
template <class Work>
core::Status on_window_thread(shell::App& app, Work work) {
  // Shared with the posted work, because this function may time out and return while that work is
  // still queued; a promise on this stack would be gone by then.
  auto done = std::make_shared<std::promise<core::Status>>();
  auto outcome = done->get_future();
  app.post([done, work = std::move(work)]() mutable {
    try {
      done->set_value(work());
    } catch (...) {
      done->set_value(core::fail(core::ErrorKind::Other, "Couldn't open the feed's window."));
    }
  });
  // Giving up doesn't cancel the posted work: it may still run later.
  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return core::fail(core::ErrorKind::Unavailable, "Couldn't open the feed's window: the window didn't answer in time.");
  }
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    // The window thread dropped the work (it is shutting down).
    return core::fail(core::ErrorKind::Unavailable, "Couldn't open the feed's window.");
  }
}

core::Json view_answer(const web::FeedView& view) { return core::Json(web::feed_view_json(view)); }

// The returned lock is what gives access to the database, so callers keep it alive for as long as
// they use lock->db.
core::Result<store::StoreLock> store_lock(pipelines::engine::Pipelines& p) {
  if (!p.store) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: no database");
  return store::lock_open_store(*p.store);
}

}  // namespace

Answer pipelines_feed_get(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  auto key = TRY(fw->window_feed_key(in.window()));
  return view_answer(fw->feeds().feed_view_or_empty(key));
}

Answer pipelines_feed_set_prefs(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  auto key = TRY(fw->window_feed_key(in.window()));
  auto prefs = TRY(in.arg_as("prefs", [](const core::JsonIn& json) -> core::Result<web::FeedPrefs> {
    const core::Json& j = json.value();
    // The range is checked before the cast to 16 bits: 65561 would otherwise turn into 25 and pass
    // as an allowed size below.
    if (!j.is_object() || !j.contains("keep") || !j.contains("bringToFront") ||
        !j["keep"].is_number_integer() || !j["bringToFront"].is_boolean() || j["keep"].get<std::int64_t>() < 0 ||
        j["keep"].get<std::int64_t>() > 65535)
      return core::fail(core::ErrorKind::InvalidInput, "expected {\"keep\": number, \"bringToFront\": boolean}");
    return web::FeedPrefs{static_cast<std::uint16_t>(j["keep"].get<std::uint64_t>()), j["bringToFront"].get<bool>()};
  }));
  if (prefs.keep != 25 && prefs.keep != 50 && prefs.keep != 100 && prefs.keep != 200) {
    return core::fail(core::ErrorKind::InvalidInput,
                      "A feed keeps 25, 50, 100 or 200 entries, not " + std::to_string(prefs.keep) + ".");
  }
  auto view = fw->feeds().set_prefs(key, prefs);
  fw->emit_feeds_changed();
  return view_answer(view);
}

Answer pipelines_feed_clear(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  auto key = TRY(fw->window_feed_key(in.window()));
  auto entry = TRY(in.optional_arg<std::uint64_t>("entryId"));
  if (!fw->feeds().clear(key, entry)) {
    return core::fail(core::ErrorKind::NotFound, "That entry is no longer in this feed.");
  }
  auto view = fw->feeds().feed_view_or_empty(key);
  fw->emit_feeds_changed();
  return view_answer(view);
}

Answer pipelines_feed_rename(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  auto key = TRY(fw->window_feed_key(in.window()));
  auto name = TRY(in.arg<std::string>("name"));
  // A step's own feed is turned away before the store is touched.
  if (!key.named()) return core::fail(core::ErrorKind::InvalidInput, "Only a named feed can be renamed.");
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  {
    // The block releases the store before the view is built. The refresh comes after the save and
    // ahead of the view, so the answer already has the new title.
    auto lock = TRY(store_lock(*p));
    TRY(web::save_feed_name(*lock->db, key.feed_id, name, now_ms()));
    TRY(web::refresh_feed_windows(*fw, *lock->db));
  }
  return view_answer(fw->feeds().feed_view_or_empty(key));
}

Answer pipelines_feed_open_link(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  auto key = TRY(fw->window_feed_key(in.window()));
  auto id = TRY(in.arg<std::uint64_t>("entryId"));
  auto link = fw->feeds().entry_link(key, id);
  // No value means the entry is gone; an empty link means it exists but has none to open.
  if (!link) return core::fail(core::ErrorKind::NotFound, "That entry is no longer in this feed.");
  if (link->empty()) return core::fail(core::ErrorKind::NotFound, "This entry has no link.");
  // Only web addresses reach the opener, in the form a browser reads them.
  auto safe = pipelines::engine::safe_web_link(*link);
  if (!safe) return core::fail(core::ErrorKind::InvalidInput, "This entry has no link.");
  if (auto opened = in.app().open_url(*safe); !opened) {
    return core::fail(core::ErrorKind::Other, "Couldn't open the link: " + opened.error().message);
  }
  return nullptr;
}

Answer pipelines_feeds(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  return core::Json(web::feed_summaries_json(fw->feeds().feed_summaries()));
}

Answer pipelines_feed_open(Invocation& in) {
  auto fw = TRY(in.state<web::FeedWindows>("fw"));
  auto key = TRY(in.arg_as("key", [](const core::JsonIn& json) { return web::read_feed_key(json.value()); }));
  // Unlike the view a feed window asks for, this one can be absent, so a feed without content is
  // refused before a label is claimed.
  auto view = fw->feeds().feed_view(key);
  if (!view) return core::fail(core::ErrorKind::NotFound, "That feed has nothing to show yet.");
  shell::App& app = in.app();
  // Claiming the label first keeps two calls from each making a window for the same key.
  auto label = fw->claim_feed_window_label(key);
  if (!label) {
    // The key's window exists, or another call is making it: once the window thread has done
    // what was asked before, the window is there (or its failure was answered to that call).
    TRY(on_window_thread(app, [&app, fw, key] {
      // Both are checked again on the window thread, since the window may have been closed or
      // never made by the time this runs.
      if (auto open = fw->open_window_label(key); open && app.has_window(*open))
        pipelines::engine::bring_window_to_front(app, *open);
      return core::Status{};
    }));
    return nullptr;
  }
  // The captures are copies, so the work doesn't depend on this call's locals if the wait times
  // out. A failure to make the window comes back as the command's error.
  TRY(on_window_thread(app, [fw, label = *label, key, title = view->title] {
    return fw->open_feed_window(label, key, title, true);
  }));
  return nullptr;
}

Answer pipelines_feed_labels(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  // Looked up without an error when missing: the labels can be read from the database without the
  // feed windows.
  auto fw = in.states().get<web::FeedWindows>();
  auto lock = TRY(store_lock(*p));
  if (fw) fw->feeds().ensure_feed_labels(*lock->db);
  // Workflows and usage are read under one lock, so no other holder changes the store between
  // them.
  auto workflows = TRY(store::load_workflows(*lock->db));
  auto usage = TRY(pipelines::service::feed_usage(workflows, *lock->db));
  return core::Json(pipelines::service::feed_labels_json(usage));
}

Answer pipelines_feed_name_save(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  // Without an id a new name is saved; with one, the existing name is changed.
  auto id = TRY(in.optional_arg<std::string>("id"));
  auto name = TRY(in.arg<std::string>("name"));
  auto lock = TRY(store_lock(*p));
  auto saved = TRY(web::save_feed_name(*lock->db, id, name, now_ms()));
  if (auto fw = in.states().get<web::FeedWindows>()) TRY(web::refresh_feed_windows(*fw, *lock->db));
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = saved.id;
  out["name"] = saved.name;
  out["createdAt"] = saved.created_at;
  return core::Json(out);
}

Answer pipelines_feed_name_delete(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto lock = TRY(store_lock(*p));
  auto st = TRY(lock->db->prepare("DELETE FROM feeds WHERE id = ?1"));
  TRY(st.bind_all(id));
  // An id with no row deletes nothing and still counts as success.
  TRY(st.run());
  if (auto fw = in.states().get<web::FeedWindows>()) {
    TRY(web::refresh_feed_windows(*fw, *lock->db));
    // The load result is handed over unopened, so a failed load doesn't make the command fail
    // after the row is gone.
    web::refresh_feeds(*fw, store::load_workflows(*lock->db));
  }
  return nullptr;
}

Answer pipelines_feed_tag_save(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto id = TRY(in.optional_arg<std::string>("id"));
  auto name = TRY(in.arg<std::string>("name"));
  auto colour = TRY(in.arg<std::string>("colour"));
  auto lock = TRY(store_lock(*p));
  auto saved = TRY(web::save_feed_tag(*lock->db, id, name, colour, now_ms()));
  if (auto fw = in.states().get<web::FeedWindows>()) TRY(web::refresh_feed_windows(*fw, *lock->db));
  return core::Json(web::feed_tag_json(saved));
}

Answer pipelines_feed_tag_delete(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  auto id = TRY(in.arg<std::string>("id"));
  auto lock = TRY(store_lock(*p));
  auto st = TRY(lock->db->prepare("DELETE FROM feed_tags WHERE id = ?1"));
  TRY(st.bind_all(id));
  TRY(st.run());
  // The refresh follows the deletion so that entries already in a feed lose the tag.
  if (auto fw = in.states().get<web::FeedWindows>()) TRY(web::refresh_feed_windows(*fw, *lock->db));
  return nullptr;
}

}  // namespace talvick::app
