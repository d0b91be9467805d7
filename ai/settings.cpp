/*
 * Turns the AI settings record into JSON text and back, loads and saves it as a file, and applies
 * changes to the copy held in an Ai state. Reading runs from the file's bytes through a UTF-8
 * check and a strict decode to a second, order-keeping parse that collects unknown members. A
 * change takes the writer lock and ends in one shared routine that saves the file, sets the
 * process-wide offline flag and swaps the record in. Because the save comes first, a failed write
 * leaves both the flag and the record as they were.
 */
#include "ai/settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <utility>

#include "ai/ai.h"
#include "core/diag.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"

namespace talvick::ai {

namespace fs = std::filesystem;

namespace {

// Atomic, so that it can be read from any thread without the Ai state or its locks.
std::atomic<bool> g_offline{false};

// parse_cloud_provider searches this list, so a provider left out of it could be written but not
// read back.
constexpr std::array kProviders = {CloudProvider::Anthropic, CloudProvider::OpenAi,
                                   CloudProvider::Gemini, CloudProvider::OpenRouter};
// Keys found here are skipped when unknown members are collected. A new setting needs its key here
// as well as in ai_settings_text and read_json; left out here, it would also be stored in
// other_members.
constexpr std::array<std::string_view, 13> kKnownKeys = {
    "ollamaUrl",     "model",         "alwaysAllowWeb",         "cloudProvider",
    "cloudModels",   "cloudKeepIdentifiers", "ollamaAutostart", "chatgptHostId",
    "googleProject", "reverseDns",    "ollamaKeepAliveMinutes", "ollamaOffline",
    "ollamaPausedPipelines"};
// Used for the error text alone; the matching itself goes through cloud_provider_name.
constexpr std::array<std::string_view, 4> kProviderNames = {"anthropic", "openai", "gemini",
                                                            "openrouter"};

// A member whose null means the same as its absence: the type's default.
template <class T>
core::Result<T> or_default(const core::JsonIn& in) {
  // T{} is false for a bool and empty for a list, which equals the member defaults in AiSettings.
  // A setting whose default were true couldn't use this reader, since null and absence would then
  // differ.
  if (in->is_null()) return T{};
  return core::JsonRead<T>::read(in);
}

core::Result<CloudProvider> read_provider(const core::JsonIn& in) {
  if (!in->is_string()) return std::unexpected(in.invalid_type("a provider name"));
  // The match is exact, letter case included: "openai" is accepted, "OpenAI" is an unknown
  // variant.
  if (auto p = parse_cloud_provider(in->get_ref<const std::string&>())) return *p;
  return std::unexpected(
      in.error(core::unknown_variant(in->get_ref<const std::string&>(), kProviderNames)));
}

core::Result<std::map<CloudProvider, std::string>> read_cloud_models(const core::JsonIn& in) {
  std::map<CloudProvider, std::string> out;
  if (in->is_null()) return out;
  if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
  // One bad name or value fails the whole map; no entry is skipped. The file's order isn't kept,
  // since the map sorts by enumerator: openrouter listed before anthropic comes out after it.
  for (const core::JsonMember& m : in.members()) {
    auto provider = parse_cloud_provider(m.name);
    if (!provider) return std::unexpected(m.error(core::unknown_variant(m.name, kProviderNames)));
    out.insert_or_assign(*provider, TRY(core::JsonRead<std::string>::read(m.value)));
  }
  return out;
}

}  // namespace

std::string_view cloud_provider_name(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Anthropic: return "anthropic";
    case CloudProvider::OpenAi: return "openai";
    case CloudProvider::Gemini: return "gemini";
    case CloudProvider::OpenRouter: return "openrouter";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "anthropic";
}

std::optional<CloudProvider> parse_cloud_provider(std::string_view name) {
  // Compares with the names the writer uses, so reading and writing share one spelling.
  for (auto p : kProviders)
    if (cloud_provider_name(p) == name) return p;
  return std::nullopt;
}

bool local_ai_offline() { return g_offline.load(); }
void set_local_ai_offline(bool offline) { g_offline.store(offline); }

// ---------------------------------------------------------------------------------------------
// settings.json

std::optional<fs::path> ai_settings_path() {
  auto dir = core::app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kAiSettingsFile;
}

std::string ai_settings_text(const AiSettings& s) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  // The object keeps insertion order, so the order of the assignments below is the order of the
  // keys in the file.
  core::OrderedJson j = core::OrderedJson::object();
  j["ollamaUrl"] = text_or_null(s.ollama_url);
  j["model"] = text_or_null(s.model);
  j["alwaysAllowWeb"] = s.always_allow_web;
  j["cloudProvider"] = s.cloud_provider
                           ? core::OrderedJson(std::string(cloud_provider_name(*s.cloud_provider)))
                           : core::OrderedJson(nullptr);
  // The map's order is the providers' order.
  core::OrderedJson models = core::OrderedJson::object();
  for (const auto& [provider, model] : s.cloud_models)
    models[std::string(cloud_provider_name(provider))] = model;
  j["cloudModels"] = std::move(models);
  j["cloudKeepIdentifiers"] = s.cloud_keep_identifiers;
  j["ollamaAutostart"] =
      s.ollama_autostart ? core::OrderedJson(*s.ollama_autostart) : core::OrderedJson(nullptr);
  j["chatgptHostId"] = text_or_null(s.chatgpt_host_id);
  j["googleProject"] = text_or_null(s.google_project);
  j["reverseDns"] = s.reverse_dns;
  j["ollamaKeepAliveMinutes"] = s.ollama_keep_alive_minutes
                                    ? core::OrderedJson(*s.ollama_keep_alive_minutes)
                                    : core::OrderedJson(nullptr);
  j["ollamaOffline"] = s.ollama_offline;
  core::OrderedJson paused = core::OrderedJson::array();
  for (const auto& id : s.ollama_paused_pipelines) paused.push_back(id);
  j["ollamaPausedPipelines"] = std::move(paused);
  // The known keys are already in place, so a kept member with the same name can't replace a
  // setting. A null other_members, as in a default record, adds nothing.
  if (s.other_members.is_object())
    for (const auto& [name, value] : s.other_members.items())
      if (!j.contains(name)) j[name] = value;
  return core::to_pretty_json_text(j);
}

// The unnamed tag parameter picks this overload by type, without needing an AiSettings object.
// Fields are filled in a local record and a failure leaves before the return, so a half-read
// record is never handed out. The plain switches and the list go through or_default because,
// unlike the optionals, they have no empty state for a null.
core::Result<AiSettings> read_json(const core::JsonIn& in, std::type_identity<AiSettings>) {
  AiSettings s;
  using core::Absent;
  TRY(core::read_record(
      in, "AiSettings",
      {
          core::field("ollamaUrl", s.ollama_url, Absent::KeepsDefault),
          core::field("model", s.model, Absent::KeepsDefault),
          core::field("alwaysAllowWeb", s.always_allow_web, or_default<bool>, Absent::KeepsDefault),
          core::field("cloudProvider", s.cloud_provider, read_provider, Absent::KeepsDefault),
          core::field("cloudModels", s.cloud_models, read_cloud_models, Absent::KeepsDefault),
          core::field("cloudKeepIdentifiers", s.cloud_keep_identifiers, or_default<bool>,
                      Absent::KeepsDefault),
          core::field("ollamaAutostart", s.ollama_autostart, Absent::KeepsDefault),
          core::field("chatgptHostId", s.chatgpt_host_id, Absent::KeepsDefault),
          core::field("googleProject", s.google_project, Absent::KeepsDefault),
          core::field("reverseDns", s.reverse_dns, or_default<bool>, Absent::KeepsDefault),
          core::field("ollamaKeepAliveMinutes", s.ollama_keep_alive_minutes, Absent::KeepsDefault),
          core::field("ollamaOffline", s.ollama_offline, or_default<bool>, Absent::KeepsDefault),
          core::field("ollamaPausedPipelines", s.ollama_paused_pipelines,
                      or_default<std::vector<std::string>>, Absent::KeepsDefault),
      }));
  return s;
}

core::Result<AiSettings> parse_ai_settings(std::string_view text) {
  if (!core::is_valid_utf8(text))
    return core::fail(core::ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
  // With duplicates refused, {"model": "m", "model": "n"} is a failure instead of one value
  // silently winning.
  auto settings = TRY(core::read_json_text<AiSettings>(
      text, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused}));
  // The members of another version ride along, in their order.
  if (auto ordered = core::parse_json<core::OrderedJson>(text); ordered && ordered->is_object()) {
    for (const auto& [name, value] : ordered->items()) {
      if (std::find(kKnownKeys.begin(), kKnownKeys.end(), name) != kKnownKeys.end()) continue;
      // Made an object only at the first unknown key, so that a file without any, such as "{}",
      // still compares equal to a default record.
      if (!settings.other_members.is_object()) settings.other_members = core::OrderedJson::object();
      settings.other_members[name] = value;
    }
  }
  return settings;
}

LoadedAiSettings read_ai_settings_file(const std::optional<fs::path>& file) {
  if (!file) return {};
  auto text = core::read_file(*file);
  if (!text) {
    // Nothing there (a folder of the path missing, or a file in its place) is a first start.
    std::error_code ec;
    // The second test covers a path that runs through a plain file, where the read may report
    // another kind of error although nothing exists there. The error-code overload keeps the
    // look-up from throwing.
    if (text.error().kind == core::ErrorKind::NotFound ||
        !fs::exists(fs::symlink_status(*file, ec)))
      return {};
    return {{}, "can't read " + std::string(kAiSettingsFile) + ", using the defaults: " +
                    text.error().message};
  }
  auto settings = parse_ai_settings(*text);
  if (!settings)
    return {{}, "can't read " + std::string(kAiSettingsFile) + ", using the defaults: " +
                    settings.error().message};
  return {std::move(*settings), std::nullopt};
}

// Drops the message, so a caller that has to know whether the file must be set aside needs
// read_ai_settings_file.
AiSettings load_ai_settings(const std::optional<fs::path>& file) {
  return read_ai_settings_file(file).settings;
}

core::Status save_ai_settings(const std::optional<fs::path>& file, const AiSettings& settings) {
  if (!file) return core::fail(core::ErrorKind::NotFound, "no config directory");
  // On a first start the configuration folder may not exist yet, and the write needs it.
  TRY(core::ensure_dir(file->parent_path()));
  TRY(core::write_file_atomic(*file, ai_settings_text(settings)));
  return {};
}

// ---------------------------------------------------------------------------------------------
// The settings inside the Ai state

Ai::Ai() : Ai(AiSettings{}, std::nullopt) {}

// Neither reads the file nor touches the offline flag: a caller starting from a record with
// ollama_offline on has to set the flag itself.
Ai::Ai(AiSettings initial, std::optional<fs::path> file)
    : settings("AI settings", std::move(initial)), settings_file(std::move(file)) {}

AiSettings ai_settings_snapshot(const Ai& ai) {
  auto locked = ai.settings.lock();
  // A poisoned lock gives no access to the record; the caller then gets the defaults, not an
  // error.
  if (!locked) return {};
  return **locked;
}

namespace {

// Save, then the flag, then the swap; the caller holds the writer lock. A file start-up couldn't
// read is first moved aside, so that its content outlives the defaults written in its place.
core::Status save_and_swap(Ai& ai, AiSettings next) {
  if (ai.settings_file_unreadable && ai.settings_file) {
    auto aside = core::set_aside_unreadable(*ai.settings_file, core::system_clock().now_ms());
    // NotFound means the file has gone since start-up, so there is nothing to keep and the save
    // goes on. Other failures stop here, before the write could replace the content.
    if (!aside && aside.error().kind != core::ErrorKind::NotFound)
      return core::fail(core::ErrorKind::Io,
                        "couldn't set the unreadable " + std::string(kAiSettingsFile) +
                            " aside: " + aside.error().message);
    // Cleared before the save: if that save fails, the original is already out of the way and a
    // retry must not move anything again.
    ai.settings_file_unreadable = false;
    if (aside)
      core::diag("ai: ", "kept the unreadable " + std::string(kAiSettingsFile) + " as " +
                             aside->filename().string());
  }
  TRY(save_ai_settings(ai.settings_file, next));
  // Read from next before the line below moves it away.
  set_local_ai_offline(next.ollama_offline);
  // With a poisoned lock the swap is skipped, yet the result is still success because the file was
  // written.
  if (auto locked = ai.settings.lock()) **locked = std::move(next);
  return {};
}

}  // namespace

// Replaces the whole record, other_members included, so a caller that wants to keep unknown
// members should start from a snapshot. The lock spans save and swap, which keeps file and memory
// in the same order when calls overlap.
core::Status apply_ai_settings(Ai& ai, AiSettings next) {
  std::lock_guard writer(ai.settings_writer);
  return save_and_swap(ai, std::move(next));
}

// The writer lock is taken before the copy, so a second change starts from the first one's result
// and neither is lost. The callback runs under that lock and must not call this function or
// apply_ai_settings on the same Ai. The record's own lock is held only for the copy and the swap,
// so readers don't wait for the disk.
core::Status update_ai_settings(Ai& ai, const std::function<void(AiSettings&)>& change) {
  std::lock_guard writer(ai.settings_writer);
  AiSettings next = ai_settings_snapshot(ai);
  change(next);
  return save_and_swap(ai, std::move(next));
}

}  // namespace talvick::ai
