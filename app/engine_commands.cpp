/*
 * Each handler unpacks an Invocation, calls into pipelines::engine and turns the result into an
 * Answer. TRY leaves the handler early with the error, so the order of the lines decides which
 * error a caller sees: managed state is looked up before arguments are read. Handlers with nothing
 * to report return nullptr as their value. Sound and speech come from the engine's own service
 * functions, not from the managed states.
 */
#include "app/engine_commands.h"

#include "pipelines/engine/approvals_window.h"
#include "pipelines/engine/notifications.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/engine/speech.h"

namespace talvick::app {

namespace engine = pipelines::engine;

Answer pipelines_approvals_view(Invocation& in) {
  auto aw = TRY(in.state<engine::ApprovalsWindowState>("aw"));
  // The calling window is passed along because the engine decides who may ask: "approvals" gets
  // the view, "main" gets an error.
  return core::Json(TRY(engine::approvals_view_for_window(in.window(), *aw)));
}

Answer pipelines_approvals_prefs(Invocation& in) {
  auto aw = TRY(in.state<engine::ApprovalsWindowState>("aw"));
  auto prefs = TRY(engine::approvals_prefs_for_window(in.window(), *aw));
  return core::Json(engine::approvals_prefs_json(prefs));
}

Answer pipelines_approvals_open_window(Invocation& in) {
  auto aw = TRY(in.state<engine::ApprovalsWindowState>("aw"));
  TRY(engine::open_approvals_window_for(in.app(), in.window(), *aw));
  return nullptr;
}

Answer pipelines_approvals_panel(Invocation& in) {
  auto aw = TRY(in.state<engine::ApprovalsWindowState>("aw"));
  // Only a JSON boolean passes; the string "yes" fails here, before the panel state is touched.
  auto open = TRY(in.arg<bool>("open"));
  TRY(engine::set_approvals_panel(in.window(), *aw, open));
  return nullptr;
}

Answer pipelines_approval_open_link(Invocation& in) {
  auto aw = TRY(in.state<engine::ApprovalsWindowState>("aw"));
  auto id = TRY(in.arg<std::string>("id"));
  TRY(engine::open_approval_link(in.app(), in.window(), *aw, id));
  return nullptr;
}

Answer pipelines_approvals_clear_decided(Invocation& in) {
  auto aw = TRY(in.state<engine::ApprovalsWindowState>("aw"));
  TRY(engine::clear_decided_for_window(in.app(), in.window(), *aw));
  return nullptr;
}

Answer pipelines_play_sound(Invocation& in) {
  auto sound = TRY(in.arg<std::string>("sound"));
  auto volume = TRY(in.arg<std::string>("volume"));
  // sound_level has no TRY, so a volume is never refused at this point; an unknown sound name is.
  TRY(engine::play_named_sound(engine::sound_service(), sound, engine::sound_level(volume)));
  return nullptr;
}

Answer pipelines_sounds(Invocation& in) {
  auto pipelines = TRY(in.state<engine::Pipelines>("pipelines"));
  // Passes a borrowed pointer that is null without a database, so the listing is still requested
  // then.
  return core::Json(engine::sounds_listing(engine::sound_service(), pipelines->store.get()));
}

Answer pipelines_set_sounds_muted(Invocation& in) {
  auto pipelines = TRY(in.state<engine::Pipelines>("pipelines"));
  auto muted = TRY(in.arg<bool>("muted"));
  // Must come before the dereference below. A bad "muted" is reported ahead of the missing
  // database.
  if (!pipelines->store)
    return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: no database");
  return core::Json(TRY(engine::set_sounds_muted(*pipelines->store, muted)));
}

Answer pipelines_voices(Invocation&) {
  return core::Json(TRY(engine::voices_listing(engine::speech_service())));
}

Answer pipelines_voice_preview(Invocation& in) {
  auto voice = TRY(in.arg<std::string>("voice"));
  auto speed = TRY(in.arg<std::string>("speed"));
  TRY(engine::voice_preview(engine::speech_service(), voice, speed));
  return nullptr;
}

Answer notifications_permission(Invocation&) {
  return core::Json(std::string(engine::kNotificationPermission));
}

Answer notifications_request(Invocation&) {
  // Asks nobody and changes nothing, so a permission read before or after gives the same text.
  return core::Json(std::string(engine::kNotificationPermission));
}

Answer notifications_open_settings(Invocation&) {
  return core::fail(core::ErrorKind::Unsupported, std::string(engine::kNoNotificationSettings));
}

}  // namespace talvick::app
