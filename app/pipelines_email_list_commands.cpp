/*
 * Answers the email-list commands by decoding their arguments, calling the mailbox functions and
 * turning the results into JSON. Listing, saving and deleting first get the shared store and fail
 * if there is none. Parsing pasted text and importing a file touch no store: they give back what
 * was read, and a separate save has to keep it.
 */
#include "app/pipelines_email_list_commands.h"

#include <algorithm>

#include "app/dialog_wait.h"
#include "core/time.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/mailbox/email_lists.h"
#include "shell/app.h"

namespace talvick::app {

namespace {

namespace mailbox = pipelines::mailbox;

core::Result<std::shared_ptr<pipelines::store::SharedStore>> store_of(Invocation& in) {
  auto p = TRY(in.state<pipelines::engine::Pipelines>("p"));
  // The Pipelines state can exist with a null store, so callers that dereference the result get an
  // error here first.
  if (!p->store) return core::fail("Pipelines are unavailable: no database");
  return p->store;
}

}  // namespace

Answer pipelines_email_lists(Invocation& in) {
  auto store = TRY(store_of(in));
  return core::Json::parse(core::to_json_text(TRY(mailbox::email_lists_json(*store))));
}

Answer pipelines_save_email_list(Invocation& in) {
  auto store = TRY(store_of(in));
  auto id = TRY(in.optional_arg<std::string>("id"));
  auto list = TRY(in.arg_as("list", mailbox::read_new_list));
  // A clock before the epoch counts as 0; cast as it is, -1 would become the largest unsigned
  // value.
  auto now = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms()));
  auto saved = TRY(mailbox::save_email_list(*store, std::move(id), std::move(list), now));
  return core::Json::parse(core::to_json_text(mailbox::email_list_json(saved)));
}

Answer pipelines_delete_email_list(Invocation& in) {
  auto store = TRY(store_of(in));
  auto id = TRY(in.arg<std::string>("id"));
  TRY(mailbox::delete_email_list(*store, id));
  return nullptr;
}

Answer pipelines_parse_email_addresses(Invocation& in) {
  auto text = TRY(in.arg<std::string>("text"));
  // Bytes are counted before parsing, and exactly kListTextMax is still accepted.
  if (text.size() > mailbox::kListTextMax) return core::fail("That's too much text for a list (over 1 MB).");
  return core::Json::parse(core::to_json_text(mailbox::parsed_json(mailbox::parse_email_addresses(text))));
}

Answer pipelines_import_email_addresses(Invocation& in) {
  shell::OpenDialogSettings dialog;
  dialog.title = "Import email addresses";
  dialog.filters = {shell::FileFilter{"Addresses", {"*.csv", "*.txt", "*.tsv"}}};
  dialog.parent = in.window();
  shell::App& app = in.app();
  auto path = wait_for_dialog([&](shell::OpenDialogDone done) { app.pick_open_path(dialog, std::move(done)); });
  // A cancelled dialog answers null, not an error.
  if (!path) return nullptr;
  auto parsed = TRY(mailbox::read_address_file(*path));
  return core::Json::parse(core::to_json_text(mailbox::parsed_json(parsed)));
}

}  // namespace talvick::app
