/*
 * Keeps named lists of email addresses in the email_lists table and turns them into JSON. Members
 * are stored as one JSON array in a text column, which members_json writes and decode_members
 * reads back. Saving loads the existing lists, checks the input against them and writes the row,
 * all under one hold of the store's lock. The listing joins each list with the names of the
 * workflows that send to it.
 */
#include "pipelines/mailbox/email_lists.h"

#include <fmt/format.h>

#include "core/text.h"
#include "pipelines/mailbox/ascii.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/engine/run_queue.h"

namespace talvick::pipelines::mailbox {

namespace {

constexpr std::size_t kNameChars = 80;
constexpr std::size_t kNoteChars = 500;
// Counted after parsing: 500 addresses are accepted and 501 refused.
constexpr std::size_t kMembersMax = 500;

// All or nothing: one malformed entry gives an empty result, not a partial list. A missing name is
// allowed and becomes empty, but a name that isn't a string is malformed.
std::vector<ListAddress> decode_members(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value || !value->is_array()) return {};
  std::vector<ListAddress> out;
  for (const auto& e : *value) {
    if (!e.is_object()) return {};
    auto email = e.find("email");
    if (email == e.end() || !email->is_string()) return {};
    ListAddress a{email->get<std::string>(), ""};
    if (auto name = e.find("name"); name != e.end()) {
      if (!name->is_string()) return {};
      a.name = name->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// A name of at most 80 characters without control characters.
bool one_line_name(std::string_view name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = core::decode_utf8(name, i);
    // Refuses the control ranges 0x00 to 0x1F and 0x7F to 0x9F, which include tab and line breaks.
    // Length counts code points, not bytes, so "é" is one character although it takes two bytes.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    ++chars;
    i += len;
  }
  return chars <= kNameChars;
}

}  // namespace

// Reads columns by position, so the SELECT in load_email_lists must keep this order.
core::Result<EmailList> read_list_addresses(const core::Statement& row) {
  EmailList list;
  auto addresses = TRY(row.text(2));
  list.id = TRY(row.text(0));
  list.name = TRY(row.text(1));
  list.addresses = decode_members(addresses);
  list.note = TRY(row.text(3));
  // Negative times are raised to 0 because email_list_json casts them to unsigned, where -1 would
  // become 18446744073709551615.
  list.created_ms = std::max<std::int64_t>(0, TRY(row.int64(4)));
  list.updated_ms = std::max<std::int64_t>(0, TRY(row.int64(5)));
  return list;
}

// NOCASE folds ASCII letters only; names that compare equal are ordered by creation time.
core::Result<std::vector<EmailList>> load_email_lists(core::Database& db) {
  auto st = TRY(db.prepare(
      "SELECT id, name, addresses, note, created_ms, updated_ms FROM email_lists ORDER BY name "
      "COLLATE NOCASE, created_ms"));
  std::vector<EmailList> lists;
  while (TRY(st.step())) lists.push_back(TRY(read_list_addresses(st)));
  return lists;
}

engine::EmailListReader email_list_reader() {
  return [](core::Database& db) { return load_email_lists(db); };
}

core::Result<NewList> read_new_list(const core::JsonIn& in) {
  NewList list;
  TRY(core::read_record(in, "NewList",
                        {core::field("name", list.name), core::field("text", list.text),
                         core::field("note", list.note)}));
  return list;
}

std::string new_list_id() { return "list-" + engine::new_random_id(); }

std::string members_json(const std::vector<ListAddress>& members) {
  core::OrderedJson array = core::OrderedJson::array();
  for (const auto& m : members) array.push_back(address_json(m));
  try {
    return core::to_json_text(array);
  } catch (...) {
    return "[]";
  }
}

core::OrderedJson email_list_json(const EmailList& list) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = list.id;
  j["name"] = list.name;
  core::OrderedJson members = core::OrderedJson::array();
  for (const auto& m : list.addresses) members.push_back(address_json(m));
  j["addresses"] = std::move(members);
  j["note"] = list.note;
  j["createdAt"] = static_cast<std::uint64_t>(list.created_ms);
  j["updatedAt"] = static_cast<std::uint64_t>(list.updated_ms);
  return j;
}

// Creates a list when id is empty and otherwise replaces that list. An unknown id fails instead of
// creating one. Checks stop at the first problem, and nothing is written until all have passed.
core::Result<EmailList> save_email_list(store::SharedStore& shared, std::optional<std::string> id,
                                        NewList input, std::uint64_t now_ms) {
  // Held until return, so no other holder of the lock can add a clashing name between the check
  // and the write.
  auto lock = TRY(store::lock_open_store(shared));
  core::Database& db = *lock->db;
  auto lists = TRY(load_email_lists(db));
  // Points into lists, which must not be changed while found is in use.
  const EmailList* found = nullptr;
  if (id) {
    for (const auto& l : lists) {
      if (l.id == *id) found = &l;
    }
    if (!found) return core::fail("That list was deleted.");
  }
  std::string name(engine::trim_unicode_space(input.name));
  if (name.empty()) return core::fail("Give the list a name, such as Release.");
  if (!one_line_name(name))
    return core::fail(fmt::format("A list's name is one line of at most {} characters.", kNameChars));
  for (const auto& l : lists) {
    // The list being edited is skipped, so it can keep its name or change only its case. Only
    // ASCII case is ignored: "Release" clashes with "RELEASE", but "É" doesn't clash with "é".
    if ((!id || l.id != *id) && lower_ascii(l.name) == lower_ascii(name))
      return core::fail(fmt::format("There's already a list called “{}”.", name));
  }
  // Measured in bytes, before parsing, so oversized text is never parsed.
  if (input.text.size() > kListTextMax) return core::fail("That's too much text for a list (over 1 MB).");
  auto parsed = parse_email_addresses(input.text);
  if (parsed.bad_count == 1) return core::fail(fmt::format("“{}” isn't an email address.", parsed.bad[0]));
  if (parsed.bad_count > 1)
    return core::fail(fmt::format("{} entries aren't email addresses, such as “{}”.", parsed.bad_count,
                                  parsed.bad[0]));
  if (!parsed.duplicates.empty())
    return core::fail(fmt::format("{} is in the list more than once.", parsed.duplicates[0]));
  if (parsed.addresses.empty()) return core::fail("Add at least one address.");
  if (parsed.addresses.size() > kMembersMax)
    return core::fail(fmt::format(
        "A list can have at most {} addresses (it has {}): that's what one Gmail message can be "
        "sent to.",
        kMembersMax, parsed.addresses.size()));
  EmailList list;
  list.id = found ? found->id : new_list_id();
  list.name = name;
  list.addresses = std::move(parsed.addresses);
  // An overlong note is shortened, whereas an overlong name is refused; a missing note is stored
  // as empty.
  list.note = core::truncate_chars(engine::trim_unicode_space(input.note.value_or("")), kNoteChars);
  // REPLACE rewrites the whole row, so an edit must carry the old creation time over or it would
  // be lost.
  list.created_ms = found ? found->created_ms : store::to_db_time(now_ms);
  list.updated_ms = store::to_db_time(now_ms);
  // No column names are given, so the bound values must follow the table's column order.
  auto st = TRY(db.prepare("INSERT OR REPLACE INTO email_lists VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TRY(st.bind_all(list.id, list.name, members_json(list.addresses), list.note, list.created_ms,
                  list.updated_ms));
  TRY(st.run());
  return list;
}

// Deleting an id that has no row changes nothing and is not an error.
core::Status delete_email_list(store::SharedStore& shared, const std::string& id) {
  auto lock = TRY(store::lock_open_store(shared));
  TRY(store::execute_with_text(*lock->db, "DELETE FROM email_lists WHERE id = ?1", id));
  return {};
}

std::vector<std::string> lists_in_use(const std::vector<store::Workflow>& workflows,
                                      const std::string& list_id) {
  std::vector<std::string> names;
  for (const auto& w : workflows) {
    for (const auto& n : w.nodes) {
      const auto& c = n.config;
      if (!c.is_object()) continue;
      auto send_to = c.find("sendTo");
      auto list = c.find("list");
      // Both fields must agree: a node that still holds this list's id but whose sendTo has
      // another value doesn't count as using it.
      if (send_to != c.end() && *send_to == "list" && list != c.end() && *list == list_id) {
        names.push_back(w.name);
        // One matching node is enough, so a workflow is named once however many of its nodes use
        // the list.
        break;
      }
    }
  }
  return names;
}

core::Result<core::OrderedJson> email_lists_json(store::SharedStore& shared) {
  std::vector<EmailList> lists;
  std::vector<store::Workflow> workflows;
  {
    // Lists and workflows are read under one lock so that they match each other. The block ends
    // before the JSON is built, which needs only these copies.
    auto lock = TRY(store::lock_open_store(shared));
    lists = TRY(load_email_lists(*lock->db));
    workflows = TRY(store::load_workflows(*lock->db));
  }
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& l : lists) {
    auto j = email_list_json(l);
    j["usedBy"] = lists_in_use(workflows, l.id);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace talvick::pipelines::mailbox
