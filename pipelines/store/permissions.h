// What a pipeline may touch, as the user reviews it before switching the pipeline on: the
// permission map (entries of class and sentence, each with the permission keys behind it), the
// rule that ties those keys to the keys the user accepted (the `accepted_permissions` table), and
// the small readings of step settings that the list builder turns into sentences and keys.
//
// A permission key is a topic, a colon and the thing ("custom:" and a code hash, "machine:" and
// an app, "folder.watch:" and a folder, …); it changes exactly when the thing changes, which is
// what makes the user review it again. None of these operations fails: a missing or malformed
// setting takes its documented default.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::store {

// The group an entry is shown in, in the order the groups are shown.
enum class PermissionClass : std::uint8_t {
  SendsOut = 0,  // sends data out of the computer
  Sensitive = 1,
  Online = 2,
  Code = 3,        // runs the user's code
  LocalWrite = 4,  // changes this computer
  LocalRead = 5,   // reads this computer
};
inline constexpr int kPermissionClassCount = 6;

// "sendsOut", "sensitive", "online", "code", "localWrite", "localRead": the values the permission
// lines carry to the user interface.
[[nodiscard]] std::string_view permission_class_name(PermissionClass permission_class);

// One entry of the list: ordered by class, then by its sentence byte for byte (a sentence that
// is a prefix of another comes first).
struct PermissionEntry {
  PermissionClass permission_class = PermissionClass::SendsOut;
  std::string text;  // the sentence the user reads
  friend auto operator<=>(const PermissionEntry&, const PermissionEntry&) = default;
};

// Each entry with its permission keys, in the order they were added, each at most once.
using PermissionMap = std::map<PermissionEntry, std::vector<std::string>>;

// Adds `key` to the entry (class, text), creating the entry with no keys first; a key the entry
// already holds is not added again. Two steps that give the same entry share it.
void add_permission_key(PermissionMap& map, PermissionClass permission_class, std::string_view text,
                        std::string_view key);

// The keys a user accepted for one pipeline, sorted by bytes, each once.
using AcceptedKeys = std::set<std::string, std::less<>>;

// The statements over `accepted_permissions` (workflow_id, keys, updated_ms): the keys of one
// pipeline, and the row replaced as a whole when the user accepts.
inline constexpr std::string_view kReadAcceptedKeysSql =
    "SELECT keys FROM accepted_permissions WHERE workflow_id = ?1";
inline constexpr std::string_view kStoreAcceptedKeysSql =
    "INSERT OR REPLACE INTO accepted_permissions VALUES (?1, ?2, ?3)";

// The keys column read back: a JSON list of texts. Anything else counts as nothing accepted, so
// every entry with keys shows as new and accepting writes a fresh, readable row.
[[nodiscard]] AcceptedKeys accepted_keys_from_column(std::string_view keys_text);
// The keys column to write: a compact JSON list of texts, such as ["a","b"]; no keys is [].
[[nodiscard]] std::string accepted_keys_column(const AcceptedKeys& keys);

// Whether an entry with these keys asks to be reviewed again: at least one key is not among the
// accepted ones. An entry without keys is never new.
[[nodiscard]] bool is_new_permission(std::span<const std::string> keys,
                                     const AcceptedKeys& accepted);

// A folder setting as a permission sentence shows it: trimmed; "a folder" when nothing is left;
// a folder that begins with the home folder ($HOME, compared byte for byte) as "~" followed by
// the rest, separator included.
[[nodiscard]] std::string friendly_folder(std::string_view folder);
// The same with the home folder given (none or empty: folders show as typed).
[[nodiscard]] std::string friendly_folder(std::string_view folder,
                                          std::optional<std::string_view> home);

// The step's "folder" setting trimmed, or the empty text when it is missing or not a text.
[[nodiscard]] std::string folder_setting(const core::Json& settings);

// Whether a step asks the user before it acts: none when its type has no yes/no "confirm" in
// its default settings (the type has no such setting), else the step's own "confirm" when it is
// a yes/no, else the type's default.
[[nodiscard]] std::optional<bool> asks_first(std::string_view type_id,
                                             const core::Json& default_settings,
                                             const core::Json& settings);

// The app a machine trigger watches, trimmed and lower-cased; none for a type that watches no
// app, for a local.machine.use step that watches free memory, and for an empty "app" setting.
[[nodiscard]] std::optional<std::string> watched_app_of_trigger(std::string_view type_id,
                                                                const core::Json& settings);

// The code hash of a custom code step's settings: 16 lower-case hexadecimal digits of SHA-256
// over the "source" text, a zero byte and the "readFiles" mark (1 for yes, else 0), so any change
// to the code or to its permission to read files asks the user again.
[[nodiscard]] std::string custom_code_hash(const core::Json& settings);

}  // namespace talvick::pipelines::store
