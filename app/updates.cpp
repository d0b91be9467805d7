/*
 * Asks the update server for a newer release, remembers the answer and installs it on request.
 * start_updates reads the saved Prefs, registers the shared Updates and starts the loop thread;
 * the loop and the commands then meet in update_check, where check_lock lets one request run at a
 * time. A release found there waits in pending, in memory only, until update_install takes it,
 * downloads it and restarts the program. note_program_arguments and set_update_loop_times must run
 * before built_in_update_config, which copies what they stored. build_updates_status locks prefs,
 * so it must be called without that lock held.
 */
#include "app/updates.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "app/background.h"
#include "app/context.h"
#include "app/update_install.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/thread.h"
#include "core/text.h"

#ifndef TALVICK_VERSION
#error "TALVICK_VERSION is a build setting (app/CMakeLists.txt)"
#endif

namespace talvick::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoUpdate = "There's no update to install right now.";

std::int64_t now_seconds(core::Clock& clock) {
  return std::max<core::Millis>(clock.now_ms(), 0) / 1000;
}

template <class J>
std::optional<std::string> optional_text(const J& object, std::string_view key, bool& bad) {
  // A missing key and null both mean no value. Another type sets bad, which is not cleared here,
  // so one flag can collect the result of several calls.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->template get<std::string>();
}

// The calendar date of an RFC 3339 time as it is written (its own offset's date).
std::optional<std::string> date_part(const std::optional<std::string>& time) {
  if (!time || !core::parse_rfc3339(*time) || time->size() < 10) return std::nullopt;
  return time->substr(0, 10);
}

// Reads dotted numbers: "v1.10.0" gives 1, 10, 0. An empty part, trailing text as in "1.2-beta" or
// a number beyond 64 bits makes the whole version unreadable.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

core::OrderedJson found_json(const Found& f) {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = f.version;
  j["notes"] = f.notes ? core::OrderedJson(*f.notes) : core::OrderedJson(nullptr);
  j["date"] = f.date ? core::OrderedJson(*f.date) : core::OrderedJson(nullptr);
  return j;
}

// What the server said, as the flow records it.
struct CheckOutcome {
  // Both fields empty means the server answered and has nothing newer.
  std::optional<std::string> failure;
  std::optional<Release> release;
};

CheckOutcome ask_server(Updates& updates) {
  const auto failed = [](std::string reason) {
    return CheckOutcome{"The update check failed: " + std::move(reason), std::nullopt};
  };
  // The endpoint is read without a test: update_check returns early when unavailable is set, and a
  // missing endpoint sets it.
  auto body = updates.fetcher->get_manifest(*updates.config.endpoint, update_user_agent());
  if (!body) return failed(body.error().message);
  auto parsed = core::parse_json(*body);
  if (!parsed) return failed("the release manifest isn't valid JSON: " + parsed.error().message);
  const core::Json& manifest = *parsed;
  if (!manifest.is_object()) return failed("the release manifest isn't a JSON object");
  bool bad = false;
  auto version = optional_text(manifest, "version", bad);
  if (!version || bad) return failed("the release manifest has no version");
  // Decided before the other fields are looked at, so a release that isn't newer can't fail the
  // check over its notes or platform entry.
  if (!is_newer_release(*version, current_version())) return {};

  Release release;
  release.version = *version;
  release.notes = optional_text(manifest, "notes", bad);
  release.date = date_part(optional_text(manifest, "pub_date", bad));
  if (bad) return failed("the release manifest's notes or date aren't texts");
  auto platforms = manifest.find("platforms");
  const core::Json* entry = nullptr;
  if (platforms != manifest.end() && platforms->is_object()) {
    auto it = platforms->find(kUpdatePlatform);
    if (it != platforms->end() && it->is_object()) entry = &*it;
  }
  if (!entry)
    return failed(fmt::format("the release manifest has no entry for {}", kUpdatePlatform));
  auto url = optional_text(*entry, "url", bad);
  auto signature = optional_text(*entry, "signature", bad);
  if (!url || !signature || bad)
    return failed(
        fmt::format("the release manifest's entry for {} has no url or signature", kUpdatePlatform));
  release.url = *url;
  release.signature = *signature;
  return {std::nullopt, std::move(release)};
}

std::optional<Release> take_pending_update(Updates& updates) {
  auto pending = updates.pending.lock();
  if (!pending) return std::nullopt;
  return std::exchange(**pending, std::nullopt);
}

}  // namespace

std::string_view current_version() { return TALVICK_VERSION; }

std::string update_user_agent() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#else
  constexpr const char* arch = "unknown";
#endif
  return fmt::format("Talvick/{} (linux; {})", current_version(), arch);
}

std::vector<std::string> update_disclosure() {
  return {"Your IP address (as with any visit to a website)",
          fmt::format("Talvick's version and your OS: \"{}\"", update_user_agent())};
}

namespace {
std::atomic<core::Millis> g_first_turn_ms{UpdateConfig{}.first_turn_ms};
std::atomic<core::Millis> g_turn_ms{UpdateConfig{}.turn_ms};
std::mutex g_arguments_mutex;
std::optional<std::vector<std::string>> g_arguments;
}  // namespace

void note_program_arguments(std::vector<std::string> args) {
  std::lock_guard lock(g_arguments_mutex);
  g_arguments = std::move(args);
}

void set_update_loop_times(core::Millis first_turn_ms, core::Millis turn_ms) {
  g_first_turn_ms = first_turn_ms;
  g_turn_ms = turn_ms;
}

UpdateConfig built_in_update_config(const std::vector<std::string>& args) {
  UpdateConfig config;
  config.first_turn_ms = g_first_turn_ms.load();
  config.turn_ms = g_turn_ms.load();
  const std::string origin = core::endpoints()->talvick_updates;
  if (!origin.empty()) config.endpoint = origin + "/updates/latest.json";
  config.public_key = updater_public_key();
  config.program = core::program_path();
  if (config.program) {
    std::lock_guard lock(g_arguments_mutex);
    const std::vector<std::string>& given = g_arguments ? *g_arguments : args;
    // The program path becomes args[0], so the given list must hold only what follows it:
    // {"--quiet"} turns into the path and then "--quiet".
    config.program_args.push_back(config.program->string());
    config.program_args.insert(config.program_args.end(), given.begin(), given.end());
  }
  return config;
}

std::optional<std::string> updates_unavailable(const UpdateConfig& config) {
  if (!config.endpoint) return "This build of Talvick has no update server.";
  auto key = parse_minisign_key(config.public_key);
  if (!key || is_placeholder_key(*key)) return "This build of Talvick has no update signing key.";
  return std::nullopt;
}

// unavailable is worked out from the member config because cfg has been moved from by then, so the
// class must declare config before it.
Updates::Updates(std::optional<fs::path> path, Prefs initial, UpdateConfig cfg,
                 std::shared_ptr<UpdateFetcher> f, core::Clock& c)
    : settings_path(std::move(path)),
      prefs("updates state", std::move(initial)),
      config(std::move(cfg)),
      unavailable(updates_unavailable(config)),
      fetcher(std::move(f)),
      clock(c) {
  // The lambda keeps this, so the object must stay at its address; start_updates builds it in
  // place in a shared_ptr.
  restart = [this]() -> core::Status {
    if (!config.program) return core::fail("the program's file is unknown");
    return restart_program(*config.program, config.program_args);
  };
}

// Reads all or nothing: an unreadable file, a duplicate member or one field of the wrong type
// gives default Prefs. A saved consent is dropped along with the rest.
Prefs read_updates_prefs(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto text = core::read_file(*path);
  if (!text || !core::is_valid_utf8(*text)) return {};
  auto parsed = core::parse_json(*text, {core::DuplicateMembers::Refused});
  if (!parsed || !parsed->is_object()) return {};
  const core::Json& j = *parsed;
  Prefs prefs;
  bool bad = false;
  if (auto it = j.find("consent"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return {};
    prefs.consent = it->get<bool>();
  }
  if (auto it = j.find("lastCheck"); it != j.end() && !it->is_null()) {
    // Signed integers are taken as they are; unsigned ones must fit the signed type, so
    // 9223372036854775807 passes and the next number is refused like a fraction or a text.
    if (it->is_number_integer() && !it->is_number_unsigned())
      prefs.last_check = it->get<std::int64_t>();
    else if (it->is_number_unsigned() &&
             it->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      prefs.last_check = static_cast<std::int64_t>(it->get<std::uint64_t>());
    else
      return {};
  }
  prefs.last_error = optional_text(j, "lastError", bad);
  if (auto it = j.find("found"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return {};
    auto version = optional_text(*it, "version", bad);
    if (!version) return {};
    prefs.found = Found{*version, optional_text(*it, "notes", bad), optional_text(*it, "date", bad)};
  }
  if (bad) return {};
  return prefs;
}

std::string updates_prefs_text(const Prefs& prefs) {
  core::OrderedJson j = core::OrderedJson::object();
  j["consent"] = prefs.consent ? core::OrderedJson(*prefs.consent) : core::OrderedJson(nullptr);
  j["lastCheck"] =
      prefs.last_check ? core::OrderedJson(*prefs.last_check) : core::OrderedJson(nullptr);
  j["lastError"] =
      prefs.last_error ? core::OrderedJson(*prefs.last_error) : core::OrderedJson(nullptr);
  j["found"] = prefs.found ? found_json(*prefs.found) : core::OrderedJson(nullptr);
  return core::to_pretty_json_text(j);
}

// Takes no lock, because its callers hold the one on prefs. Without a path nothing is stored and
// that counts as success; a folder that can't be made shows as the write's error.
core::Status save_updates_prefs(const Updates& updates, const Prefs& prefs) {
  if (!updates.settings_path) return {};
  (void)core::ensure_dir(updates.settings_path->parent_path());
  if (auto written = core::write_file_atomic(*updates.settings_path, updates_prefs_text(prefs));
      !written)
    return core::fail("Couldn't save the update setting: " + written.error().message);
  return {};
}

bool is_newer_release(std::string_view found, std::string_view current) {
  // 1.10.0 beats 1.9.3 because 10 > 9 as numbers, and 1.2.0 beats 1.2 by length. If either text
  // can't be read the answer is no, so such a release isn't offered.
  auto a = version_numbers(found);
  auto b = version_numbers(current);
  if (!a || !b) return false;
  return *a > *b;  // lexicographic: the first difference decides, a longer list is newer
}

core::OrderedJson build_updates_status(Updates& updates) {
  Prefs prefs;
  if (auto locked = updates.prefs.lock()) prefs = **locked;
  const bool checking = updates.checking.load();

  const auto or_null = [](const auto& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  core::OrderedJson j = core::OrderedJson::object();
  j["unavailable"] = or_null(updates.unavailable);
  j["consent"] = or_null(prefs.consent);
  j["endpoint"] = updates.config.endpoint.value_or("");
  j["sends"] = update_disclosure();
  j["currentVersion"] = current_version();
  j["lastCheck"] = or_null(prefs.last_check);
  j["lastError"] = or_null(prefs.last_error);
  // The saved release may be the one now running, after an update, so it is compared again and
  // shown as null until the next check replaces it.
  j["found"] = prefs.found && is_newer_release(prefs.found->version, current_version())
                   ? found_json(*prefs.found)
                   : core::OrderedJson(nullptr);
  j["checking"] = checking;
  j["installing"] = updates.installing.load();
  return j;
}

void emit_updates_changed(shell::App& app, Updates& updates) {
  app.emit("updates-changed", core::Json(build_updates_status(updates)));
}

core::Status update_check(shell::App& app, Updates& updates, bool manual) {
  if (updates.unavailable) {
    // Nothing is contacted; only a check by hand says why.
    if (manual) return core::fail(core::ErrorKind::Unavailable, *updates.unavailable);
    return {};
  }
  if (!manual) {
    Prefs prefs;
    if (auto locked = updates.prefs.lock()) prefs = **locked;
    // Unset consent stops the check as a refusal does; a check by hand skips this test and the
    // daily one.
    if (prefs.consent != true) return {};
    if (prefs.last_check && now_seconds(updates.clock) - *prefs.last_check < kDailySeconds)
      return {};
  }

  // Holds only trouble with the saved state. A failure of the server goes into last_error and the
  // call can still succeed, so callers read it from the status.
  core::Status result;
  {
    // Held through the whole request, so a check by hand waits for the loop's to end and then asks
    // again. prefs isn't locked during the request, which keeps the status readable.
    std::lock_guard check(updates.check_lock);
    updates.checking.store(true);
    emit_updates_changed(app, updates);
    CheckOutcome outcome = ask_server(updates);
    const std::int64_t checked_at = now_seconds(updates.clock);

    // After a failure the release found earlier stays in pending and in p.found; an answer without
    // a release clears both.
    if (!outcome.failure) {
      if (auto pending = updates.pending.lock()) **pending = outcome.release;
    }
    if (auto prefs = updates.prefs.lock()) {
      Prefs& p = **prefs;
      p.last_check = checked_at;
      p.last_error = outcome.failure;
      if (!outcome.failure) {
        p.found = outcome.release ? std::optional<Found>(Found{outcome.release->version,
                                                               outcome.release->notes,
                                                               outcome.release->date})
                                  : std::nullopt;
      }
      // Saved under the prefs lock, so this write and that of updates_set_consent reach the file
      // in the order the changes were made.
      result = save_updates_prefs(updates, p);
    } else {
      result = std::unexpected(prefs.error());
    }
    updates.checking.store(false);
  }
  emit_updates_changed(app, updates);
  return result;
}

UpdateLoop::UpdateLoop(shell::App& app, std::shared_ptr<Updates> updates)
    : updates_(std::move(updates)) {
  // The thread uses this and app by reference, so app must outlive the loop; the destructor joins
  // before this goes away.
  thread_ = core::spawn_thread("update-loop", [this, &app] {
    core::Clock& clock = updates_->clock;
    // Another waker of the same clock cuts a sleep short: sleep on until the turn is due.
    const auto wait = [&](core::Millis ms) {
      // With ms 1000 at time 5000, due is 6000; a wake at 5400 sleeps another 600. The monotonic
      // clock keeps changes of the system time out of it.
      const core::Millis due = clock.monotonic_ms() + ms;
      for (core::Millis now = clock.monotonic_ms(); !stop_ && now < due; now = clock.monotonic_ms())
        clock.sleep_for(due - now);
    };
    wait(updates_->config.first_turn_ms);
    while (!stop_) {
      (void)update_check(app, *updates_, false);
      wait(updates_->config.turn_ms);
    }
  });
}

UpdateLoop::~UpdateLoop() {
  // Set before the wake, or the thread could find stop_ still false and go back to sleep for the
  // rest of the turn.
  stop_ = true;
  updates_->clock.wake();
  if (thread_.joinable()) thread_.join();
}

core::Status update_install(shell::App& app, Updates& updates,
                            const std::function<void(bool)>& note) {
  std::optional<Release> release = take_pending_update(updates);
  if (!release) {
    // Runs as a check by hand, so consent isn't asked for; if the server failed, pending may still
    // be empty and the answer is that there is no update.
    TRY(update_check(app, updates, true));
    release = take_pending_update(updates);
    if (!release) return core::fail(core::ErrorKind::NotFound, std::string(kNoUpdate));
  }
  if (updates.installing.exchange(true))
    return core::fail(core::ErrorKind::Busy, "An update is already being installed.");
  emit_updates_changed(app, updates);

  // A lambda, so a TRY inside leaves only the install and the cleanup below runs after each kind
  // of failure.
  const auto install = [&]() -> core::Status {
    if (!updates.config.program) return core::fail("the program's file is unknown");
    auto key = TRY(parse_minisign_key(updates.config.public_key));
    auto signature = TRY(parse_minisign_signature(release->signature));
    auto staged = TRY(download_update(
        *updates.fetcher, release->url, update_user_agent(), *updates.config.program,
        [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
          core::Json progress = core::Json::object();
          progress["downloaded"] = downloaded;
          progress["total"] = total ? core::Json(*total) : core::Json(nullptr);
          app.emit("updates-progress", progress);
        }));
    // Noted before the swap, because a successful exec leaves nothing of this code to run
    // afterwards.
    note(true);
    TRY(staged.verify_and_replace(key, signature, release->version));
    updates.installing.store(false);
    core::Status restarted = updates.restart();
    // A failed restart comes back: the old program goes back in place.
    if (!restarted) {
      // The rename has happened by now, so the new file would otherwise stay in place. A failed
      // restore is only logged; the caller gets the restart's error.
      if (auto restored = restore_previous_copy(*updates.config.program); !restored)
        core::diag("talvick: ", restored.error().message);
    }
    return restarted;
  };
  core::Status installed = install();
  updates.installing.store(false);
  if (installed) return {};

  note(false);
  // The release goes back so that another try needs no new check.
  if (auto pending = updates.pending.lock()) **pending = std::move(release);
  emit_updates_changed(app, updates);
  return core::fail("The update couldn't be installed: " + installed.error().message);
}

void note_restart(States& states, core::Clock& clock, bool yes) {
  auto background = states.get<Background>();
  if (!background) return;
  auto settings = background->settings();
  if (yes) {
    settings->restartHidden = !background->window_shown.load();
    settings->restartNotedMs =
        static_cast<std::uint64_t>(std::max<core::Millis>(clock.now_ms(), 0));
  } else {
    // A failed install takes both notes back, so the settings don't announce a restart that didn't
    // happen.
    settings->restartHidden.reset();
    settings->restartNotedMs.reset();
  }
  if (auto saved = save_background(*background, settings, *settings); !saved)
    core::diag("background: ",
               "couldn't note the window for the restart: " + saved.error().message);
}

void start_updates(shell::App& app, States& states, const std::optional<fs::path>& data_folder,
                   UpdateConfig config, core::Clock& clock) {
  std::optional<fs::path> path;
  // Without a data folder path stays unset: Prefs start at their defaults and later saves store
  // nothing.
  if (data_folder) path = *data_folder / kUpdatesFile;
  Prefs prefs = read_updates_prefs(path);
  auto fetcher = make_update_fetcher(config.fetch);
  auto updates =
      std::make_shared<Updates>(path, std::move(prefs), std::move(config), fetcher, clock);
  states.manage(updates);
  // The loop lives with the process.
  if (auto registered = states.get<Updates>()) new UpdateLoop(app, registered);
}

Answer updates_status(Invocation& in) {
  auto updates = TRY(in.state<Updates>("updates"));
  return core::Json(build_updates_status(*updates));
}

Answer updates_set_consent(Invocation& in) {
  auto on = TRY(in.arg<bool>("on"));
  auto updates = TRY(in.state<Updates>("updates"));
  {
    // The braces end the lock before the event and the answer, which lock prefs again. Turning
    // consent on starts no check; the loop acts on it at its next turn.
    auto prefs = TRY(updates->prefs.lock());
    prefs->consent = on;
    TRY(save_updates_prefs(*updates, *prefs));
  }
  emit_updates_changed(in.app(), *updates);
  return core::Json(build_updates_status(*updates));
}

Answer updates_check_now(Invocation& in) {
  auto updates = TRY(in.state<Updates>("updates"));
  // Errors here are a build without updates or state that couldn't be locked or saved; a server
  // failure comes back inside the status as lastError.
  TRY(update_check(in.app(), *updates, true));
  return core::Json(build_updates_status(*updates));
}

Answer updates_install(Invocation& in) {
  auto updates = TRY(in.state<Updates>("updates"));
  States& states = in.states();
  core::Clock& clock = updates->clock;
  TRY(update_install(in.app(), *updates, [&](bool yes) { note_restart(states, clock, yes); }));
  // The restart set in the constructor returns only on failure, so with it this answer isn't
  // reached after an install.
  return nullptr;
}

}  // namespace talvick::app
