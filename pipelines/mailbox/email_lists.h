// The user's saved email lists: the one reader every caller uses, and the list commands' saving,
// deleting and listing with the pipelines that send to each list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sqlite.h"
#include "pipelines/engine/mail_port.h"
#include "pipelines/mailbox/addresses.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::mailbox {

using engine::EmailList;

// Every list, by name without regard to ASCII case, then oldest first. A list whose addresses
// text can't be decoded reads with no members.
[[nodiscard]] core::Result<std::vector<EmailList>> load_email_lists(core::Database& db);
[[nodiscard]] core::Result<EmailList> read_list_addresses(const core::Statement& row);
// The reader as the engine's host takes it.
[[nodiscard]] engine::EmailListReader email_list_reader();

// What the list editor saves: the name, the people as text, and an optional note.
struct NewList {
  std::string name;
  std::string text;
  std::optional<std::string> note;
};
[[nodiscard]] core::Result<NewList> read_new_list(const core::JsonIn& in);

[[nodiscard]] std::string new_list_id();
// The members as compact JSON ("name" left out when empty).
[[nodiscard]] std::string members_json(const std::vector<ListAddress>& members);

[[nodiscard]] core::Result<EmailList> save_email_list(store::SharedStore& store,
                                                      std::optional<std::string> id, NewList list,
                                                      std::uint64_t now_ms);
[[nodiscard]] core::Status delete_email_list(store::SharedStore& store, const std::string& id);
// Every list with "usedBy": the names of the pipelines with a step that sends to it.
[[nodiscard]] core::Result<core::OrderedJson> email_lists_json(store::SharedStore& store);

// The names of the pipelines (in the given order) with a step whose settings have "sendTo"
// "list" and "list" the list's id; each named once.
[[nodiscard]] std::vector<std::string> lists_in_use(const std::vector<store::Workflow>& workflows,
                                                    const std::string& list_id);

[[nodiscard]] core::OrderedJson email_list_json(const EmailList& list);

}  // namespace talvick::pipelines::mailbox
