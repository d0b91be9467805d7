/*
 * Turns step settings into the pieces of a permission list and compares the resulting keys with
 * those the user accepted. Settings are read through the small member helpers, which treat a value
 * of the wrong type like a missing one, so the public functions fall back in the same way. Keys
 * are gathered by add_permission_key, while the accepted ones travel through a JSON column and
 * meet them in is_new_permission. Nothing is kept between calls; the one outside input is the home
 * folder.
 */
#include "pipelines/store/permissions.h"

#include <algorithm>
#include <array>

#include "core/crypto.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::store {

namespace {

// Types whose default "confirm" of yes does not count as asking first.
constexpr std::array<std::string_view, 2> kDefaultConfirmCountsAsNo = {"notion.action.append_text",
                                                                       "todoist.action.comment"};

// For these types the type alone decides that an app is watched. local.machine.use stays out of
// the list because its answer also depends on the metric.
constexpr std::array<std::string_view, 3> kAppWatchingTypes = {"local.cpu.high", "local.app.opened",
                                                               "local.connections.new"};
constexpr std::string_view kMachineUseType = "local.machine.use";

// Gives null both for a value that is not an object and for a missing name. The pointer leads into
// `value`, so it must not outlive it.
const core::Json* member(const core::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The view points into the string held by `value`; do not pass a temporary and keep the result. A
// missing member and an empty text look the same to the caller.
std::string_view text_member(const core::Json& value, std::string_view name) {
  const auto* m = member(value, name);
  return m != nullptr && m->is_string() ? std::string_view(m->get_ref<const std::string&>())
                                        : std::string_view();
}

// Three outcomes: yes, no, and none for anything that is not a JSON boolean, such as "yes" or 1.
// Callers use none to fall back to a default.
std::optional<bool> yes_no_member(const core::Json& value, std::string_view name) {
  const auto* m = member(value, name);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// Whether a local.machine.use step watches free memory, the one metric that belongs to no app.
bool watches_free_memory(const core::Json& settings) {
  return text_member(settings, "metric") == "memory_free";
}

// Full Unicode lower-casing in the root locale, so the result does not depend on the user's
// locale. Text that is not UTF-8 is lower-cased in its ASCII letters only.
std::string lower_case(std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return core::to_lower(text);
}

}  // namespace

std::string_view permission_class_name(PermissionClass permission_class) {
  switch (permission_class) {
    case PermissionClass::SendsOut:
      return "sendsOut";
    case PermissionClass::Sensitive:
      return "sensitive";
    case PermissionClass::Online:
      return "online";
    case PermissionClass::Code:
      return "code";
    case PermissionClass::LocalWrite:
      return "localWrite";
    case PermissionClass::LocalRead:
      return "localRead";
  }
  // Reached only by a number outside the enumerators.
  return "localRead";
}

void add_permission_key(PermissionMap& map, PermissionClass permission_class, std::string_view text,
                        std::string_view key) {
  auto& keys = map[PermissionEntry{permission_class, std::string(text)}];
  // A linear search over a vector keeps the order in which keys were added, which a set would
  // lose.
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}

AcceptedKeys accepted_keys_from_column(std::string_view keys_text) {
  auto value = core::parse_json(keys_text);
  if (!value || !value->is_array()) return {};
  AcceptedKeys keys;
  for (const auto& element : *value) {
    // One element that is not a text discards the keys already read as well: ["a", 1] gives an
    // empty set, not "a".
    if (!element.is_string()) return {};
    keys.insert(element.get<std::string>());
  }
  return keys;
}

std::string accepted_keys_column(const AcceptedKeys& keys) {
  core::Json list = core::Json::array();
  // The set iterates in byte order, so equal sets produce the same column text.
  for (const auto& key : keys) list.push_back(key);
  return core::to_json_text(list);
}

bool is_new_permission(std::span<const std::string> keys, const AcceptedKeys& accepted) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return !accepted.contains(key); });
}

std::string friendly_folder(std::string_view folder, std::optional<std::string_view> home) {
  auto trimmed = trim_unicode_space(folder);
  if (trimmed.empty()) return "a folder";
  if (!home || home->empty()) return std::string(trimmed);
  // The home folder as a whole folder name: "/home/ann" is not the start of "/home/anna".
  std::string_view base = *home;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // With "/" as home the general path would not work: cutting "/" from "/x" leaves "x", which has
  // no leading separator and would be taken for a sibling's name.
  if (base == "/") {
    if (!trimmed.starts_with('/')) return std::string(trimmed);
    return trimmed.size() == 1 ? "~" : "~" + std::string(trimmed);
  }
  if (!trimmed.starts_with(base)) return std::string(trimmed);
  std::string_view rest = trimmed.substr(base.size());
  // An empty rest means the folder is the home folder itself and becomes "~".
  if (!rest.empty() && rest.front() != '/') return std::string(trimmed);
  return "~" + std::string(rest);
}

std::string friendly_folder(std::string_view folder) {
  auto home = core::home_dir();
  if (!home) return friendly_folder(folder, std::nullopt);
  // The view points into `home`, which lives until the inner call has returned its own string.
  return friendly_folder(folder, std::string_view(home->native()));
}

std::string folder_setting(const core::Json& settings) {
  return std::string(trim_unicode_space(text_member(settings, "folder")));
}

std::optional<bool> asks_first(std::string_view type_id, const core::Json& default_settings,
                               const core::Json& settings) {
  auto by_default = yes_no_member(default_settings, "confirm");
  if (!by_default) return std::nullopt;
  bool answer =
      *by_default && std::find(kDefaultConfirmCountsAsNo.begin(), kDefaultConfirmCountsAsNo.end(),
                               type_id) == kDefaultConfirmCountsAsNo.end();
  // Applied after the exception list, so an explicit yes in the step still counts for the two
  // types whose default yes does not.
  if (auto own = yes_no_member(settings, "confirm")) answer = *own;
  return answer;
}

std::optional<std::string> watched_app_of_trigger(std::string_view type_id,
                                                  const core::Json& settings) {
  bool watches_app = std::find(kAppWatchingTypes.begin(), kAppWatchingTypes.end(), type_id) !=
                         kAppWatchingTypes.end() ||
                     (type_id == kMachineUseType && !watches_free_memory(settings));
  if (!watches_app) return std::nullopt;
  auto app = lower_case(trim_unicode_space(text_member(settings, "app")));
  // Checked after trimming, so an app name made only of spaces also gives none.
  if (app.empty()) return std::nullopt;
  return app;
}

std::string custom_code_hash(const core::Json& settings) {
  std::string bytes(text_member(settings, "source"));
  bytes.push_back('\0');
  // The mark is appended in both cases, so it is always the last byte, after the zero byte. Source
  // "a" with file reading gives 61 00 01, without it 61 00 00. A mark that is not a boolean hashes
  // like a missing one.
  bytes.push_back(yes_no_member(settings, "readFiles").value_or(false) ? '\1' : '\0');
  // The first 8 digest bytes become 16 hexadecimal digits.
  return core::to_hex(core::sha256(bytes).substr(0, 8));
}

}  // namespace talvick::pipelines::store
