/*
 * Supplies the email steps of a pipeline: the catalog entry for each action and the function that
 * runs it against a mailbox reached through a shared MailBackend. email_action_definitions builds
 * the entries and ties each run function to a copy of the backend pointer. A run refuses a missing
 * account first, then checks its settings and input. Sends pass a compose check and then
 * confirm_send before anything leaves, while the other actions answer a test run with a
 * description of what they would do. Attachment saving shares helpers that confine the folder to
 * the home directory, clean the file name and create files without replacing existing ones; two
 * public functions at the end offer that saving to other callers.
 */
#include "pipelines/email/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "pipelines/email/reader.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/email/text_util.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::email {

namespace fs = std::filesystem;
using core::Json;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::StepOutcome;
using registry::StepOutput;
using registry::Testable;

namespace {

using Backend = std::shared_ptr<const MailBackend>;

// Errors made here are final unless the caller passes retryable as true, as the file system
// failures further down do. A bad setting or a missing email would fail the same way on a second
// try.
StepError plain_error(std::string message, bool retryable = false) {
  StepError e;
  e.message = std::move(message);
  e.retryable = retryable;
  return e;
}
StepOutcome failed(StepError error) { return registry::StepFailed{std::move(error)}; }
StepOutcome failed(std::string_view message) { return failed(plain_error(std::string(message))); }
StepOutcome output(Json value) { return StepOutput{std::move(value), std::nullopt}; }

std::string text_of(const Json& value, std::string_view key) {
  return registry::text_setting(value, key);
}
// A value of the wrong type counts as missing: the string "true" yields the fallback, not true.
// The fallback therefore decides what a damaged setting does, and callers differ: practice falls
// back to false, the read and flagged switches to true.
bool bool_setting(const Json& settings, std::string_view key, bool fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
// Fills the template from the step's input. Every field of an email is rendered before
// compose_check sees it, so the check judges the final addresses and not the placeholders.
std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(text_of(settings, key), input);
}

bool testing(const StepContext& context) { return context.testing == registry::DryRun::Yes; }

// The compose check: a bad email fails before anyone is asked.
std::optional<StepOutcome> compose_check(const OutgoingEmail& email) {
  // The headers are built for their error alone and then dropped. The result is empty when the
  // email may go on, so callers return early when it holds a value.
  auto headers = build_email_headers(email, kSingleEmailRecipients);
  if (!headers) return failed(headers.error());
  return std::nullopt;
}

// The builder send_email gets for messages without an attachment. A forward passes its own builder
// to the same call instead, which lets both kinds share one sending path.
MessageBuilder plain_builder() {
  return [](const OutgoingEmail& e) { return build_plain_email(e); };
}

StepOutcome sent_result(StepResult<Json> sent) {
  if (!sent) return failed(std::move(sent.error()));
  return output(std::move(*sent));
}

// The incoming email found again; under "Test this node" a failure is kept as a note instead.
struct LookUp {
  std::optional<FoundEmail> found;
  std::optional<std::string> failure;  // kept under test
  std::optional<StepError> error;      // ends a normal run
};
// Fills exactly one of the three fields. Callers must test error first; once that is ruled out,
// found is set in a normal run, but under test it may be empty with failure holding the reason.
// Dereferencing found is therefore allowed only after the test case has returned.
LookUp look_up(const Backend& b, const StepContext& context, const Json& input) {
  auto found = b->find_incoming_email(context, input);
  if (found) return {std::move(*found), std::nullopt, std::nullopt};
  if (testing(context)) return {std::nullopt, found.error().message, std::nullopt};
  return {std::nullopt, std::nullopt, std::move(found.error())};
}

// ---------------------------------------------------------------------------------------------
// Sending runs

StepOutcome run_send(const Backend& b, const StepContext& context, const Json& settings,
                     const Json& input) {
  // Unlike a reply or a forward, this run never asks for an incoming email: the input only fills
  // the templates, so the step can follow any kind of data.
  if (!context.account) return failed(b->no_account_text());
  OutgoingEmail email;
  email.to = rendered(settings, "to", input);
  email.cc = rendered(settings, "cc", input);
  email.bcc = rendered(settings, "bcc", input);
  email.subject = rendered(settings, "subject", input);
  email.body = rendered(settings, "body", input);
  if (auto refused = compose_check(email)) return *refused;
  // The gate takes the email over and answers with one of two things: a finished outcome, which is
  // returned as it stands, or the email to send. After this call the local email is moved from, so
  // the code below must read it from SendIt.
  auto decision = confirm_send(context, settings, "Send this email?", std::move(email));
  if (auto* finish = std::get_if<FinishStep>(&decision)) return std::move(finish->outcome);
  return sent_result(
      b->send_email(context, std::get<SendIt>(decision).email, plain_builder(), Json::object()));
}

StepOutcome run_reply(const Backend& b, const StepContext& context, const Json& settings,
                      const Json& input) {
  if (!context.account) return failed(b->no_account_text());
  if (!b->holds_email(input)) return failed(b->no_email_text());
  OutgoingEmail email = reply_headers(input, settings);
  // Checked apart from the compose check so that a blank reply gets advice that fits it. The
  // default body is the {{reply}} placeholder, so an input without a draft is a likely way to
  // arrive here. Trimming first makes a body of nothing but whitespace count as empty.
  if (trim_unicode(email.body).empty())
    return failed(
        "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the "
        "reply here.");
  if (auto refused = compose_check(email)) return *refused;
  auto decision = confirm_send(context, settings, "Send this reply?", std::move(email));
  if (auto* finish = std::get_if<FinishStep>(&decision)) return std::move(finish->outcome);
  // This refers into decision, so decision has to stay alive and unmoved until the result has been
  // built.
  const OutgoingEmail& approved = std::get<SendIt>(decision).email;
  auto sent = b->send_email(context, approved, plain_builder(),
                            Json{{"inReplyTo", approved.in_reply_to}});
  // Returning here keeps a failed send from reaching the answered mark below. The incoming email
  // is looked up only after the send has succeeded, so a look-up that fails cannot stop the reply.
  if (!sent) return failed(std::move(sent.error()));
  // The answered mark is a courtesy: its failure never changes the step's result.
  if (auto found = b->find_incoming_email(context, input))
    (void)b->set_email_mark(context, *found, EmailMark::Answered, true);
  return output(std::move(*sent));
}

// Order matters here: the cheap checks and the look-up of the incoming email come before the
// confirmation, and the full message is fetched only after it. Nobody is asked to approve a
// forward whose original can't be found, and a send that is held or declined costs no download.
StepOutcome run_forward(const Backend& b, const StepContext& context, const Json& settings,
                        const Json& input) {
  if (!context.account) return failed(b->no_account_text());
  OutgoingEmail email;
  email.to = rendered(settings, "to", input);
  email.body = rendered(settings, "note", input);
  email.subject = forward_subject(text_of(input, "subject"));
  if (auto refused = compose_check(email)) return *refused;
  if (!b->holds_email(input)) return failed(b->no_email_text());
  LookUp incoming = look_up(b, context, input);
  if (incoming.error) return failed(std::move(*incoming.error));
  auto decision = confirm_send(context, settings, "Forward this email?", std::move(email));
  if (auto* finish = std::get_if<FinishStep>(&decision)) {
    // A failure note exists only under test, where the look-up problem did not end the run. It is
    // added to the gate's own output, so the preview still appears and also says that the email
    // wasn't found. A gate outcome of another kind passes through untouched.
    if (auto* out = std::get_if<StepOutput>(&finish->outcome))
      out->value = add_not_looked_up(std::move(out->value), incoming.failure);
    return std::move(finish->outcome);
  }
  auto raw = b->fetch_raw_email(context, input);
  if (!raw) return failed(std::move(raw.error()));
  const std::string boundary = multipart_boundary();
  // The ID is reported as null when the input carries no messageId. The key is there either way,
  // so later steps can rely on it.
  Json forwarded = nullptr;
  if (input.is_object() && input.contains("messageId")) forwarded = input["messageId"];
  const std::string message = std::move(*raw);
  // The builder holds references to message and boundary, so it must not outlive this function.
  // Both are fixed before the send, which means that calling the builder again for the same email
  // uses the same boundary and the same attached bytes.
  MessageBuilder builder = [&message, &boundary](const OutgoingEmail& e) {
    return build_forward_with_attachment(e, message, boundary);
  };
  return sent_result(b->send_email(context, std::get<SendIt>(decision).email, builder,
                                   Json{{"forwarded", forwarded}}));
}

StepOutcome run_draft(const Backend& b, const StepContext& context, const Json& settings,
                      const Json& input) {
  if (!context.account) return failed(b->no_account_text());
  OutgoingEmail email;
  // Only the exact text "new" selects a new email. A missing or unknown mode is treated as a reply
  // and so needs an incoming email, while a new draft does not.
  if (text_of(settings, "mode") == "new") {
    email.to = rendered(settings, "to", input);
    email.subject = rendered(settings, "subject", input);
    email.body = rendered(settings, "body", input);
  } else {
    if (!b->holds_email(input))
      return failed(
          "There's no email to reply to here. Connect this after an email-account trigger, or "
          "choose \u201cA new email\u201d.");
    email = reply_headers(input, settings);
  }
  if (auto refused = compose_check(email)) return *refused;
  // Both cases stop before the mailbox is touched, and exactly one of the two flags in the output
  // is true. A test run gives dryRun true and practice false even if practice mode is also on;
  // practice mode in a normal run gives the reverse.
  if (testing(context) || bool_setting(settings, "practice", false)) {
    return output(Json{{"dryRun", testing(context)},
                       {"practice", !testing(context)},
                       {"wouldSave", sent_email_fields(email)}});
  }
  auto own = b->own_address(context);
  if (!own) return failed(std::move(own.error()));
  // The ID is made here, not taken from the backend, because the same value goes into the finished
  // message and into the step's output. Making a second one for the output would leave later steps
  // with an ID that no draft has.
  const std::string id = new_message_id(*own);
  auto message = build_plain_email(email);
  if (!message) return failed(message.error());
  auto saved = b->save_draft(context, finalize_email_message(*message, *own, context.now_ms, id));
  if (!saved) return failed(std::move(saved.error()));
  return output(Json{{"saved", true},
                     {"messageId", id},
                     {"to", email.to},
                     {"subject", email.subject},
                     {"body", email.body}});
}

// ---------------------------------------------------------------------------------------------
// Mailbox runs

StepOutcome set_email_flag(const Backend& b, const StepContext& context, const Json& input,
                           EmailMark mark, bool value) {
  if (!context.account) return failed(b->no_account_text());
  if (!b->holds_email(input)) return failed(b->no_email_text());
  LookUp incoming = look_up(b, context, input);
  if (incoming.error) return failed(std::move(*incoming.error));
  // The field names follow the mark, and for anything but Flagged the sense is turned round.
  // Flagged with true gives starred and flagged both true; Read with true gives unread false. The
  // second branch takes every other mark as Read, so a new kind of mark needs its own case here.
  const Json change = mark == EmailMark::Flagged ? Json{{"starred", value}, {"flagged", value}}
                                                 : Json{{"unread", !value}};
  if (testing(context))
    return output(add_not_looked_up(Json{{"dryRun", true}, {"wouldChange", change}}, incoming.failure));
  // found is known to hold a value here: an error has already returned, and the case with only a
  // failure note ended with the test branch above.
  if (auto done = b->set_email_mark(context, *incoming.found, mark, value); !done)
    return failed(std::move(done.error()));
  // Later steps receive the whole incoming email with just the changed fields replaced, so they
  // see the new state without another look-up.
  return output(extend_json_object(input, change));
}

// The target arrives already rendered. Move passes a filled-in template, which can come out blank
// even though the setting itself is not, so the blank check has to be made here as well as on the
// settings.
StepOutcome move_email_to_folder(const Backend& b, const StepContext& context, const Json& input,
                                 const std::string& target) {
  if (!context.account) return failed(b->no_account_text());
  if (trim_unicode(target).empty()) return failed("Choose the folder to move it to.");
  if (!b->holds_email(input)) return failed(b->no_email_text());
  LookUp incoming = look_up(b, context, input);
  if (incoming.error) return failed(std::move(*incoming.error));
  if (testing(context))
    return output(add_not_looked_up(Json{{"dryRun", true}, {"wouldMoveTo", target}}, incoming.failure));
  if (auto done = b->move_email(context, *incoming.found, target); !done)
    return failed(std::move(done.error()));
  // labels is replaced by a list with the new folder alone, so labels the input had before do not
  // survive into the output.
  return output(extend_json_object(input, Json{{"folder", target}, {"labels", Json::array({target})}}));
}

// Uses std::error_code because the text returned by strerror may sit in a buffer that another
// thread can overwrite.
std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A new file at the first free path for the name, opened for writing; never an existing one.
std::expected<std::pair<fs::path, int>, StepError> open_new_file(const fs::path& folder, const std::string& name) {
  // The search resumes after the number that was just tried. If the look-up settles on 3 and the
  // open finds that name taken, number becomes 3 and the loop moves on to 4, so a name that was
  // lost is not tried again.
  for (std::uint64_t number = 1;; ++number) {
    auto [path, used] = registry::free_numbered_path(folder, name, number);
    number = used;
    // O_EXCL makes the check and the creation one step, which the look-up before it cannot
    // promise: another program may take the name in between. Without the flag, that file would be
    // opened and written over. O_CLOEXEC keeps the descriptor from being passed to programs this
    // process starts. On success the caller owns the descriptor and must close it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{path, fd};
    if (errno == EEXIST) continue;  // someone took the name since the look-up
    return std::unexpected(plain_error(
        fmt::format("Couldn't save {}: {}", registry::shown_path(path), os_text(errno)), true));
  }
}

// Writes the bytes into a new file at the first free path for the name; never replaces anything.
std::expected<fs::path, StepError> write_new_file(const fs::path& folder, const std::string& name,
                                                  const std::string& bytes) {
  auto opened = open_new_file(folder, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto& [path, fd] = *opened;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than it was offered, so each round starts at done. Out of 10
    // bytes with 4 taken, the next call offers the 6 that are left. An empty attachment skips the
    // loop and yields an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may set errno itself and so replace the reason the write failed.
      const int err = errno;
      ::close(fd);
      return std::unexpected(plain_error(
          fmt::format("Couldn't save {}: {}", registry::shown_path(path), os_text(err)), true));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as saved only once
  // this succeeds.
  if (::close(fd) != 0)
    return std::unexpected(plain_error(
        fmt::format("Couldn't save {}: {}", registry::shown_path(path), os_text(errno)), true));
  return path;
}

// The folder is settled before the email is fetched, so a bad setting fails without a download.
// Attachments that match no pattern are skipped silently; if none match, the step still succeeds
// with an empty list and a count of 0.
StepOutcome run_save_attachments(const Backend& b, const StepContext& context, const Json& settings,
                                 const Json& input) {
  if (!context.account) return failed(b->no_account_text());
  auto folder_text = attachment_folder(text_of(settings, "folder"), input);
  if (!folder_text) return failed(folder_text.error());
  const fs::path folder(*folder_text);
  const std::string pattern = text_of(settings, "pattern");
  auto raw = b->fetch_raw_email(context, input);
  if (!raw) return failed(std::move(raw.error()));
  const auto attachments = extract_attachments(*raw);
  Json files = Json::array();
  bool made_folder = false;
  for (const auto& a : attachments) {
    // The pattern is matched against the name as the email gives it, before cleaning. The name on
    // disk can therefore differ from the one that matched.
    if (!registry::matches_any_pattern(pattern, a.name)) continue;
    const std::string name = attachment_file_name(a.name);
    // A test run reads the real email but writes nothing: it lists the path each attachment would
    // get and leaves the folder uncreated.
    if (testing(context)) {
      files.push_back(Json{{"path", registry::shown_path(registry::free_file_path(folder, name))},
                           {"name", name},
                           {"size", a.bytes.size()}});
      continue;
    }
    // The folder is made when the first matching attachment is about to be written, so an email
    // with nothing to save leaves no empty folder. The flag limits creation and the check after it
    // to once per run.
    if (!made_folder) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec)
        return failed(plain_error(
            fmt::format("Couldn't create {}: {}", registry::shown_path(folder), ec.message()), true));
      // Made or not, the folder must still be where the checks said once it exists.
      if (auto refused = registry::guard_hidden_folders(folder)) return failed(*refused);
      made_folder = true;
    }
    auto path = write_new_file(folder, name, a.bytes);
    if (!path) return failed(std::move(path.error()));
    Json file_name = nullptr;
    // Reports the name really used on disk, which may carry a number, and not the cleaned name
    // that was asked for.
    if (path->has_filename()) file_name = registry::shown_path(path->filename());
    files.push_back(Json{{"path", registry::shown_path(*path)}, {"name", file_name},
                         {"size", a.bytes.size()}});
  }
  Json out{{"files", files}, {"count", files.size()}};
  if (testing(context)) out["dryRun"] = true;
  return output(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// The catalog entries

Json string_property(std::string_view title, std::optional<std::string_view> description,
                     std::uint64_t max_length) {
  Json p{{"type", "string"}, {"title", title}, {"maxLength", max_length}};
  if (description) p["description"] = *description;
  return p;
}
Json bool_property(std::string_view title) { return Json{{"type", "boolean"}, {"title", title}}; }

constexpr std::string_view kBodyDescription =
    "The email's text, sent as plain text. Fields are filled in, e.g. {{summary}} from Summarize.";

}  // namespace

// The last argument of each add_setting call is the default. A body of {{reply}} lets the draft
// step pick up an earlier step's reply without set-up. The keys must match what run_draft reads,
// and the mode values must match its test for "new".
registry::SchemaParts draft_settings(std::string_view mode_help) {
  registry::SchemaParts p;
  Json mode = {{"type", "string"},
               {"title", "Draft"},
               {"description", mode_help},
               {"enum", Json::array({"reply", "new"})},
               {"enumLabels", Json::array({"A reply to the incoming email", "A new email"})}};
  registry::add_setting(p, "mode", mode, "reply");
  Json to = string_property("To",
                            "For a new email only, addresses separated by commas. A reply goes to "
                            "the sender (and everyone, with Reply to everyone).",
                            2000);
  to["x-fields"] = Json::array({"email"});
  registry::add_setting(p, "to", to, "");
  registry::add_setting(p, "subject",
                        string_property("Subject",
                                        "For a new email only; a reply keeps the conversation's "
                                        "subject with Re: in front.",
                                        500),
                        "");
  Json body = string_property("Message", kBodyDescription, 20000);
  body["format"] = "textarea";
  registry::add_setting(p, "body", body, "{{reply}}");
  registry::add_setting(p, "replyAll", bool_property("Reply to everyone (reply only)"), false);
  registry::add_setting(p, "practice", bool_property("Practice mode: log the draft, don't save it"), false);
  return p;
}

registry::SchemaParts attachment_settings() {
  registry::SchemaParts p;
  registry::add_setting(p, "folder",
                        string_property("Save to folder",
                                        "A folder on this computer, such as ~/Downloads. A file "
                                        "with the same name already there is kept; the new one "
                                        "gets a number.",
                                        1000),
                        "~/Downloads");
  registry::add_setting(p, "pattern",
                        string_property("Only names matching",
                                        "File names to save, separated by commas; * stands for "
                                        "any text, as in *.pdf, invoice*. Empty saves every attachment.",
                                        500),
                        "");
  return p;
}

// The names repeat the keys that run_save_attachments puts in its output, so a change to one has
// to be made in the other.
std::vector<OutputField> saved_files_output_fields() {
  return {{"files", "The saved files: path, name, size", "~/Downloads/invoice.pdf", FieldKind::List, false},
          {"count", "How many were saved", "1", FieldKind::Number, false}};
}

namespace {

// Fills in what the email actions have in common; callers then add settings, ports and a run
// function, and may override defaults such as testable. The type is joined from the backend's
// prefix and the name: a prefix of mail and the name send give mail.action.send. The same action
// thus gets a separate entry for each backend whose prefix differs.
NodeType base_entry(const Backend& b, std::string_view name, std::string_view title,
                    std::string_view description, std::string_view icon, std::string_view summary,
                    std::vector<std::string_view> keywords) {
  NodeType t = registry::new_node_type(
      registry::intern_text(fmt::format("{}.action.{}", b->type_prefix(), name)),
      registry::intern_text(fmt::format("{} ({})", title, b->name_suffix())), store::NodeKind::Action);
  t.description = description;
  t.icon = icon;
  t.summary = summary;
  t.category = "mail";
  t.provider = b->provider();
  bool has = false;
  // The backend's keyword is added only if the action doesn't list it already. Send names icloud
  // itself, so a backend with that keyword doesn't make it appear twice.
  for (auto k : keywords) has = has || k == b->backend_keyword();
  if (!has) keywords.push_back(b->backend_keyword());
  t.keywords = std::move(keywords);
  t.testable = {Testable::Kind::Describes, {}};
  // Captures the pointer by value, so the entry keeps the backend alive for as long as the entry
  // exists.
  t.how_it_works_fn = [b](const store::Workflow& w, std::string_view node) {
    return b->how_it_works(w, node);
  };
  t.suggest_next = {"local.notify.desktop"};
  return t;
}

// set_settings has to come first, because the later calls add to the schema and defaults it puts
// in place. Sends and drafts pass 0 retries, since repeating one that had in fact gone through
// would leave a second email. Mailbox changes and saved attachments pass 1.
void finish_settings(NodeType& t, registry::SchemaParts parts, bool gate, std::uint64_t retries,
                     std::optional<std::vector<std::string_view>> required = std::nullopt) {
  registry::set_settings(t, std::move(parts));
  // Given a list, this sets the schema's required keys outright; without one, whatever
  // set_settings left stays in place.
  if (required) t.config_schema["required"] = registry::text_list_value(*required);
  if (gate) send_confirm_settings(t.config_schema, t.default_config);
  registry::add_retries_setting(t.config_schema, t.default_config, retries);
}

// Extra fields follow the three common ones, and sent_email_output_fields then completes the list.
// Reply and Forward each add the ID of the email they acted on.
std::vector<OutputField> sent_fields(std::vector<OutputField> extra) {
  std::vector<OutputField> fields = {
      {"messageId", "The sent email's Message-ID", "<5d1e2f3a9b@example.com>", FieldKind::Text, false},
      {"sentCopy", "Where its copy in Sent came from: server, talvick, none", "server",
       FieldKind::Text, false},
      {"warning", "A problem after sending, if any", "Sent, but no copy in Sent: \u2026",
       FieldKind::Text, true},
  };
  for (auto& f : extra) fields.push_back(std::move(f));
  return sent_email_output_fields(std::move(fields));
}

// Gives the mailbox actions the same shape: an email comes in and the same email goes out, so they
// can be chained. Both output fields are declared for all of them, although a flag change sets
// only flagged and a move sets only folder.
void finish_mailbox_action(NodeType& t, registry::SchemaParts parts,
                           std::optional<std::vector<std::string_view>> required = std::nullopt) {
  finish_settings(t, std::move(parts), false, 1, std::move(required));
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.output_fields = {{"flagged", "Flagged (after Flag or unflag)", "true", FieldKind::YesNo, true},
                     {"folder", "The folder it's in now", "Receipts", FieldKind::Text, true}};
  t.passes_on = true;
}

// Adapts a run function to the registry's signature by supplying the backend. The lambda owns a
// copy of the pointer, because the reference passed in ends with the function that builds the
// catalog.
template <class Run>
registry::RunFunction bind(const Backend& b, Run run) {
  return [b, run](const StepContext& c, const Json& s, const Json& i) { return run(b, c, s, i); };
}

}  // namespace

// Fields already in value are overwritten and new ones are added: unread true combined with a
// change of unread false gives unread false. If either side is not an object, value comes back
// unchanged. It is taken by copy, so the caller's input stays as it was.
Json extend_json_object(Json value, const Json& fields) {
  if (value.is_object() && fields.is_object())
    for (const auto& [k, v] : fields.items()) value[k] = v;
  return value;
}

// Leaves the output alone when there is no failure text, so callers can pass every test result
// through it without checking first.
Json add_not_looked_up(Json output, const std::optional<std::string>& lookup_failure) {
  if (lookup_failure && output.is_object()) output["notLookedUp"] = *lookup_failure;
  return output;
}

// Serves Send and Forward alike, since both keep their recipients under the key "to". Cc and Bcc
// may stay empty.
std::vector<std::string> check_send_settings(const Json& settings) {
  constexpr registry::SettingPair kTo[] = {{"to", "To"}};
  return registry::empty_setting_problems(settings, kTo);
}
std::vector<std::string> check_move_settings(const Json& settings) {
  constexpr registry::SettingPair kFolder[] = {{"folder", "Move to folder"}};
  return registry::empty_setting_problems(settings, kFolder);
}

// Returns the folder to save in, or the text that explains the refusal. Placeholders are filled in
// a single pass and their values are never searched for further placeholders. The finished path is
// then checked as a whole, since a plain part of the setting can also lead outside the home
// folder.
std::expected<std::string, std::string> attachment_folder(std::string_view setting,
                                                          const Json& item) {
  // The template is the user's; only what fills it in is cleaned.
  std::string text;
  std::string_view rest = setting;
  for (;;) {
    const auto open = rest.find("{{");
    // With no opening braces, close takes npos too, so one test ends the loop in both cases. An
    // opening pair that is never closed stays in the path as plain text: a{{b is kept as a{{b.
    const auto close = open == std::string_view::npos ? open : rest.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    text += rest.substr(0, open);
    std::string value;
    // A missing or null field fills in as nothing. Other values that aren't strings are written as
    // JSON, so the number 42 becomes the text 42.
    if (auto v = store::lookup_placeholder(item, rest.substr(open + 2, close - open - 2));
        v && !v->is_null())
      value = v->is_string() ? v->get<std::string>() : core::to_json_text(*v);
    std::string clean;
    // Dropping separators keeps a filled-in value inside one path component: 2024/10 becomes
    // 202410 and adds no folder level. The user's own slashes around the placeholder are not
    // affected.
    for (char c : value)
      if (c != '/' && c != '\\' && c != '\0') clean.push_back(c);
    // Without separators, a value can still climb or stay put by being exactly one of the two dot
    // names. A value of ../ loses its slash, becomes .. and ends up as an underscore.
    if (clean == "." || clean == "..") clean = "_";
    text += clean;
    // For ~/In/{{who}}/x the braces open at 5 and close at 10, so the key is the 3 characters from
    // 7. Skipping 12 characters leaves /x for the next round.
    rest.remove_prefix(close + 2);
  }
  text += rest;
  const fs::path folder = registry::expand_home(text);
  // Values had their NUL characters removed above, so one found here comes from the setting
  // itself. System calls end a path at the first NUL and would work on a shorter path than the one
  // checked.
  if (registry::holds_nul(folder)) return std::unexpected(std::string(registry::kNulInPath));
  if (!folder.is_absolute())
    return std::unexpected(fmt::format(
        "Save attachments needs a folder such as ~/Downloads, not {}.", core::curly_quoted(text)));
  const auto home = core::home_dir();
  // The path is tested both resolved and as plain text, and each form must lie under home. With a
  // home of /home/u, the setting /home/u/../x normalises to /home/x and is refused on its text
  // alone. If resolving fails, the normalised text stands in for the resolved path. Without a
  // known home folder everything is refused.
  const fs::path real = registry::resolved_path(folder).value_or(folder.lexically_normal());
  const fs::path real_home = home ? registry::resolved_path(*home).value_or(*home) : fs::path();
  if (!home || !registry::path_under(real, real_home) ||
      !registry::path_under(folder.lexically_normal(), home->lexically_normal()))
    return std::unexpected(fmt::format("Save attachments only saves inside your home folder, not in {}.",
                                       registry::shown_path(folder)));
  if (auto refused = registry::guard_hidden_folders(folder)) return std::unexpected(*refused);
  // Returns the expanded folder, not the resolved one, so the paths shown to the user keep the
  // form they wrote.
  return folder.string();
}

// Reduces a name from an email to a plain, visible file name that is never empty. Both kinds of
// slash end a directory part, whatever the platform: ..\docs\.plan.txt becomes plan.txt.
std::string attachment_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string clean;
  // Walks by whole characters, because the control codes from 0x80 to 0x9F share byte values with
  // the later bytes of ordinary UTF-8 letters; a test byte by byte would damage those. Characters
  // that are kept are copied with their original bytes.
  for (std::size_t i = 0; i < name.size();) {
    auto [c, n] = core::decode_utf8(name, i);
    if (!(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))) clean.append(name.substr(i, n));
    i += n;
  }
  std::string_view t = trim_unicode(clean);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  // Trimmed again because removing the dots can expose a space: ". notes.txt" would otherwise keep
  // a leading blank. A name made only of dots is empty by now and gets the fallback name.
  t = trim_unicode(t);
  if (t.empty()) return "attachment";
  return std::string(t);
}

// Each block completes one entry and moves it into the result, so the entries come back in the
// order written here. A setting's key has to match the one its run function reads, since nothing
// but the text links the two.
std::vector<NodeType> email_action_definitions(Backend backend) {
  const Backend& b = backend;
  std::vector<NodeType> out;

  {  // 1. Send
    NodeType t = base_entry(b, "send", "Send email",
                            "Sends an email from the connected mailbox (a copy is kept in Sent). Use "
                            "{{field}} to fill in data from earlier steps. Asks you first unless you "
                            "turn that off.",
                            "send", "To {to}",
                            {"email", "mail", "send", "message", "write", "smtp", "icloud"});
    registry::SchemaParts p;
    Json to = string_property("To",
                              "Email addresses, separated by commas. Fields work, e.g. "
                              "{{fromAddress}} from an email trigger. One that isn't an address "
                              "stops the step before you're asked.",
                              2000);
    to["x-fields"] = Json::array({"email"});
    registry::add_setting(p, "to", to, "");
    registry::add_setting(p, "cc", string_property("Cc", "Copies, separated by commas. Everyone sees them.", 2000), "");
    registry::add_setting(p, "bcc", string_property("Bcc", "Hidden copies, separated by commas. Nobody else sees them.", 2000), "");
    registry::add_setting(p, "subject", string_property("Subject", "The subject line. Fields are filled in, e.g. Re: {{subject}}.", 500), "");
    Json body = string_property("Message", kBodyDescription, 20000);
    body["format"] = "textarea";
    registry::add_setting(p, "body", body, "");
    finish_settings(t, std::move(p), true, 0);
    t.inputs = {{"in", "Data", DataKind::Any}};
    t.outputs = {{"out", "Sent", DataKind::Json}};
    t.output_fields = sent_fields({});
    t.check_fn = check_send_settings;
    t.run_fn = bind(b, run_send);
    out.push_back(std::move(t));
  }
  {  // 2. Reply
    NodeType t = base_entry(b, "reply", "Reply to email",
                            "Replies in the same conversation to the email that started the "
                            "pipeline, and marks it answered. Asks you first unless you turn that off.",
                            "reply", "{body}", {"email", "reply", "answer", "respond"});
    registry::SchemaParts p;
    Json body = string_property("Reply",
                                "The reply's text, sent in the same conversation. {{reply}} is the "
                                "draft from Draft a reply (local AI); you can write your own or add to it.",
                                20000);
    body["format"] = "textarea";
    registry::add_setting(p, "body", body, "{{reply}}");
    registry::add_setting(p, "replyAll", bool_property("Reply to everyone"), false);
    // Names body as the required setting. Reply has no settings check of its own, so text that
    // renders to nothing is caught during the run.
    finish_settings(t, std::move(p), true, 0, std::vector<std::string_view>{"body"});
    t.inputs = {{"in", "Email", DataKind::Email}};
    t.outputs = {{"out", "Sent", DataKind::Json}};
    t.output_fields =
        sent_fields({{"inReplyTo", "The email it answers (its ID)", "18f2a9c4e1b7d3a0", FieldKind::Text, false}});
    t.run_fn = bind(b, run_reply);
    out.push_back(std::move(t));
  }
  {  // 3. Forward
    NodeType t = base_entry(b, "forward", "Forward email",
                            "Forwards the email that started the pipeline, attached whole with its "
                            "attachments, plus your note. Asks you first unless you turn that off.",
                            "forward", "To {to}", {"email", "forward", "fwd", "pass on"});
    registry::SchemaParts p;
    registry::add_setting(p, "to", string_property("Forward to", "Email addresses, separated by commas.", 2000), "");
    Json note = string_property("Note above it", "Your text above the forwarded email. Fields work.", 5000);
    note["format"] = "textarea";
    registry::add_setting(p, "note", note, "");
    finish_settings(t, std::move(p), true, 0);
    t.inputs = {{"in", "Email", DataKind::Email}};
    t.outputs = {{"out", "Sent", DataKind::Json}};
    t.output_fields =
        sent_fields({{"forwarded", "The email it forwarded (its ID)", "18f2a9c4e1b7d3a0", FieldKind::Text, false}});
    t.check_fn = check_send_settings;
    t.run_fn = bind(b, run_forward);
    out.push_back(std::move(t));
  }
  {  // 4. Create draft
    NodeType t = base_entry(b, "draft", "Create draft",
                            "Saves an email in the mailbox's Drafts for you to check and send "
                            "yourself, in any mail app. Nothing is sent.",
                            "draft", "{mode}", {"email", "draft", "reply", "save"});
    registry::SchemaParts p = draft_settings(
        "A reply stays in the incoming email's conversation, to its sender. A new email "
        "goes to the addresses (or list) below.");
    // No confirmation settings are added, because a draft is only stored in the mailbox and
    // run_draft never calls confirm_send.
    finish_settings(t, std::move(p), false, 0, std::vector<std::string_view>{"mode"});
    t.inputs = {{"in", "Data", DataKind::Any}};
    t.outputs = {{"out", "Draft", DataKind::Json}};
    t.output_fields = {
        {"saved", "The draft was saved", "true", FieldKind::YesNo, false},
        {"messageId", "The draft's Message-ID", "<5d1e2f3a9b@example.com>", FieldKind::Text, false},
        {"to", "Who it's to", "anna@example.com", FieldKind::Text, false},
        {"subject", "The subject line", "Re: Invoice for October", FieldKind::Text, false},
        {"body", "The draft's text", "Hi Anna, thanks for", FieldKind::LongText, false},
    };
    t.run_fn = bind(b, run_draft);
    out.push_back(std::move(t));
  }
  // Builds the two actions that consist of a single switch. The switch is on by default, so an
  // untouched step marks the email read or adds the flag.
  auto mark_entry = [&](std::string_view name, std::string_view title, std::string_view description,
                        std::string_view icon, std::vector<std::string_view> keywords,
                        std::string_view key, std::string_view key_title, EmailMark mark) {
    NodeType t = base_entry(b, name, title, description, icon, "", std::move(keywords));
    registry::SchemaParts p;
    registry::add_setting(p, key, bool_property(key_title), true);
    finish_mailbox_action(t, std::move(p));
    // The run function is called long after this one returns, so it holds its own string and not
    // the view it was given. The fallback of true repeats the default set above.
    const std::string k(key);
    t.run_fn = [b, k, mark](const StepContext& c, const Json& s, const Json& i) {
      return set_email_flag(b, c, i, mark, bool_setting(s, k, true));
    };
    out.push_back(std::move(t));
  };
  mark_entry("mark_read", "Mark as read or unread", "Marks the email read or unread.", "read",
             {"email", "read", "unread", "seen"}, "read", "Read (off: unread)", EmailMark::Read);
  mark_entry("flag", "Flag or unflag email",
             "Adds or removes the email's flag (a star in some mail apps).", "star",
             {"email", "flag", "star", "follow up"}, "flagged", "Flagged (off: remove the flag)",
             EmailMark::Flagged);
  {  // 7. Move
    NodeType t = base_entry(b, "move", "Move email",
                            "Moves the email to another folder: one of yours by name, or \\Archive, "
                            "\\Trash or \\Junk for the mailbox's own (whatever it calls them). "
                            "Servers that can't move single messages safely are refused rather than risked.",
                            "move", "{folder}", {"email", "move", "folder", "file", "trash", "delete"});
    registry::SchemaParts p;
    registry::add_setting(p, "folder",
                          string_property("Move to folder",
                                          "A folder's name, or \\Archive, \\Trash or \\Junk for the "
                                          "mailbox's own, whatever it calls them. Fields work, e.g. "
                                          "{{category}}.",
                                          200),
                          "\\Trash");
    finish_mailbox_action(t, std::move(p), std::vector<std::string_view>{"folder"});
    t.check_fn = check_move_settings;
    // Not made with bind, because the target has to be rendered from the input first. Archive
    // shares the same move function but passes a fixed folder, so it needs no settings check.
    t.run_fn = [b](const StepContext& c, const Json& s, const Json& i) {
      return move_email_to_folder(b, c, i, rendered(s, "folder", i));
    };
    out.push_back(std::move(t));
  }
  {  // 8. Archive
    NodeType t = base_entry(b, "archive", "Archive email",
                            "Moves the email to the mailbox's Archive folder.", "archive", "",
                            {"email", "archive", "done"});
    finish_mailbox_action(t, registry::SchemaParts{});
    t.run_fn = [b](const StepContext& c, const Json&, const Json& i) {
      return move_email_to_folder(b, c, i, "\\Archive");
    };
    out.push_back(std::move(t));
  }
  {  // 9. Save attachments
    NodeType t = base_entry(b, "attachments", "Save attachments",
                            "Saves the email's attached files to a folder on this computer. A file "
                            "with the same name already there is kept; the new one gets a number.",
                            "download", "{folder}", {"attachment", "download", "save", "file", "pdf"});
    registry::SchemaParts p = attachment_settings();
    finish_settings(t, std::move(p), false, 1, std::vector<std::string_view>{"folder"});
    t.inputs = {{"in", "Email", DataKind::Email}};
    t.outputs = {{"out", "Saved files", DataKind::Json}};
    t.suggest_next = {"local.notify.desktop", "logic.approval"};
    t.output_fields = saved_files_output_fields();
    // Replaces the Describes value from base_entry. Under test the run function really fetches the
    // email to list its attachments, and it stops short of writing them.
    t.testable = {Testable::Kind::Live, {}};
    t.run_fn = bind(b, run_save_attachments);
    out.push_back(std::move(t));
  }
  return out;
}

std::expected<std::filesystem::path, StepError> write_new_attachment_file(
    const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
  return write_new_file(folder, name, bytes);
}

namespace {

// The flag belongs to the caller and should be shared by all attachments saved to the same folder,
// so the folder is made and checked once. It is set only after the check passes; a refusal leaves
// it false, and the next call checks again. Failing to create the folder may be retried, but a
// refused location may not.
std::expected<void, StepError> ensure_attachment_folder(const fs::path& folder, bool& made_folder) {
  if (made_folder) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(StepError{core::ErrorKind::Other,
                                     fmt::format("Couldn't create {}: {}", registry::shown_path(folder), ec.message()),
                                     true});
  if (auto refused = registry::guard_hidden_folders(folder))
    return std::unexpected(StepError{core::ErrorKind::Other, *refused, false});
  made_folder = true;
  return {};
}

// Gives the same three keys as the records in run_save_attachments, so saved files look alike
// whichever way they were written.
core::Json saved_file_record(const fs::path& path, std::uint64_t size) {
  return core::Json{{"path", registry::shown_path(path)},
                    {"name", path.has_filename() ? core::Json(registry::shown_path(path.filename())) : core::Json(nullptr)},
                    {"size", size}};
}

}  // namespace

// For attachments already held in memory. The folder and name are used as given, so callers should
// pass them through attachment_folder and attachment_file_name first: only the hidden-folder check
// is repeated here.
std::expected<core::Json, StepError> save_attachment_bytes(const std::filesystem::path& folder,
                                                          const std::string& name, const std::string& bytes,
                                                          bool& made_folder) {
  if (auto made = ensure_attachment_folder(folder, made_folder); !made) return std::unexpected(std::move(made.error()));
  auto path = write_new_attachment_file(folder, name, bytes);
  if (!path) return std::unexpected(std::move(path.error()));
  return saved_file_record(*path, bytes.size());
}

// For attachments written straight to disk by the caller's fetch function, so the whole file
// needn't be in memory. fetch is lent the descriptor and must not close it, since it is still
// measured and closed here. As above, the folder and name must have been cleaned beforehand.
std::expected<core::Json, StepError> download_attachment_file(
    const std::filesystem::path& folder, const std::string& name, bool& made_folder,
    const std::function<std::expected<void, StepError>(int fd)>& fetch) {
  if (auto made = ensure_attachment_folder(folder, made_folder); !made) return std::unexpected(std::move(made.error()));
  auto opened = open_new_file(folder, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto [path, fd] = *opened;
  auto fetched = fetch(fd);
  struct stat st {};
  // The size is read from the file after the transfer, because fetch doesn't report how much it
  // wrote. It has to be read before close, while the descriptor is still valid.
  const bool sized = fetched && ::fstat(fd, &st) == 0;
  // Closed whatever happened before, so a failed transfer doesn't leak the descriptor.
  const bool closed = ::close(fd) == 0;
  if (!fetched || !sized || !closed) {
    // A transfer that failed leaves nothing behind.
    ::unlink(path.c_str());
    // The transfer's own error comes first and keeps its retryable flag. The general message below
    // is for a file that arrived but could not be measured or closed.
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return std::unexpected(plain_error(fmt::format("Couldn't save {}: {}", registry::shown_path(path), os_text(errno)), true));
  }
  return saved_file_record(path, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace talvick::pipelines::email
