/*
 * Turns the email actions into mail jobs for one account on the pipeline host and turns the
 * replies into step results. An incoming item is first resolved to a folder and UID, and that pair
 * is what the fetch, move and mark jobs work on. Sending takes a longer path, a free function with
 * an explicit account id: it submits the message, then looks for a copy in Sent and appends one if
 * needed. Failures from the host pass through step_error, and some are then marked as not worth
 * another try. The back end object keeps no state of its own, so one shared instance serves its
 * callers.
 */
#include <fmt/format.h>

#include "core/text.h"
#include "pipelines/email/composer.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/mail/jobs.h"
#include "pipelines/nodes/mail/mail.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::mail {

namespace job = engine::mail;
using email::EmailMark;
using email::FoundEmail;
using email::StepResult;
using registry::not_retryable;
using registry::StepContext;

namespace {

constexpr std::string_view kGeneralHints =
    "\u201cdidn't accept the password any more\u201d means the app password was changed or deleted "
    "(some providers delete app passwords when the account password changes): Talvick stopped "
    "trying so the account isn't locked, and a new app password goes in Pipelines \u2192 Accounts; "
    "\u201cdidn't accept the address and password\u201d on a GMX or Zoho account that never worked "
    "means IMAP access is off in that provider's settings (GMX turns it off again after a long time "
    "unused); \u201cCan't reach 127.0.0.1\u2026\u201d on Proton Mail means Proton Mail Bridge isn't "
    "running on this computer (it has to stay open); \u201cisn't the certificate you chose\u201d on "
    "Proton Mail means Bridge made a new certificate: export it from Bridge again and choose it in "
    "Accounts; \u201cThere's no folder \u2026 any more\u201d means the folder was renamed or deleted";

engine::PipelineHost& host_of(const StepContext& context) { return engine::pipeline_host(context); }

// Runs a job whose reply has to be of one kind and gives that reply or a StepError. A context
// without an account sends an empty id to the host; that isn't checked here. A reply of another
// kind arrives as the error run_job builds, so callers handle a single error type.
template <class Reply>
StepResult<Reply> step_job(const StepContext& context, engine::MailJob j) {
  auto r = run_job<Reply>(host_of(context), context.account.value_or(""), std::move(j));
  if (!r) return std::unexpected(step_error(std::move(r.error())));
  return std::move(*r);
}

std::string text_of(const core::Json& v, std::string_view key) { return registry::text_setting(v, key); }


// Decides whether an id may go into a Search job: 2 to 998 bytes, in angle brackets, without
// control characters, quotes or backslashes. `<a"b@x>` is refused, and find_incoming_email then
// goes on to the UID. Quote and backslash have a special meaning inside an IMAP quoted string.
bool searchable_message_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 998 || id.front() != '<' || id.back() != '>') return false;
  for (std::size_t i = 0; i < id.size();) {
    // Whole characters are tested, not bytes: À is the bytes C3 80, and the second one taken alone
    // would look like a control character.
    auto [c, n] = core::decode_utf8(id, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') return false;
    i += n;
  }
  return true;
}

class ImapBackend final : public email::MailBackend {
 public:
  std::string_view type_prefix() const override { return "mail"; }
  std::string_view name_suffix() const override { return "email account"; }
  std::string_view backend_keyword() const override { return "imap"; }
  std::string_view provider() const override { return "mail"; }
  std::string_view no_account_text() const override {
    return "Choose a mailbox in this step's settings (Send from), or put it after an email-account "
           "trigger.";
  }
  std::string_view no_email_text() const override {
    return "There's no email here. Connect this after an email-account trigger (New email or Email "
           "flagged).";
  }
  // Looks for the key alone. A folder that is present but empty passes here and is turned away
  // later by find_incoming_email.
  bool holds_email(const core::Json& input) const override {
    return input.is_object() && input.contains("folder");
  }
  std::optional<std::string> how_it_works(const store::Workflow& pipeline,
                                          std::string_view node_id) const override {
    return mail_actions_how_it_works(pipeline, node_id);
  }

  // Finds the email again by Message-ID, which still works after its UID has changed, and falls
  // back to the UID in the item. A failed search ends the lookup with that error; an unusable id
  // or a search without hits leads to the fallback.
  StepResult<FoundEmail> find_incoming_email(const StepContext& context,
                                             const core::Json& input) const override {
    const std::string folder = text_of(input, "folder");
    if (folder.empty()) return std::unexpected(not_retryable(std::string(no_email_text())));
    const std::string id(email::trim_unicode(text_of(input, "messageId")));
    if (searchable_message_id(id)) {
      auto uids = step_job<job::Uids>(context, job::Search{folder, id});
      if (!uids) {
        auto e = std::move(uids.error());
        return std::unexpected(std::move(e));
      }
      // Several emails in the folder can carry the same Message-ID; the last UID in the reply is
      // taken.
      if (!uids->uids.empty()) return FoundEmail{folder, uids->uids.back(), {}};
    }
    // A missing or unusable member becomes 0, which is not a valid IMAP UID, and UIDs have 32
    // bits. This range check also keeps the cast exact and u32 - 1 from wrapping.
    const auto uid = whole_number(input, "uid").value_or(0);
    if (uid > 0 && uid <= 0xFFFFFFFFu) {
      auto u32 = static_cast<std::uint32_t>(uid);
      auto status = host_of(context).account_call_typed(context.account.value_or(""),
                                                        job::Examine{folder, 1, u32 - 1});
      if (!status) return std::unexpected(step_error(std::move(status.error())));
      const auto validity = whole_number(input, "uidValidity");
      // A UID names the same email only while the folder's UIDVALIDITY stays the same; after a
      // rebuild, UID 3 may be another email. So both numbers have to match, and a missing
      // uidValidity counts as not found. The front UID is compared too: for UID 3 the job is given
      // 2, and a first entry of 4 means that 3 is gone.
      if (auto* s = std::get_if<job::Status>(&*status);
          s && validity && s->uid_validity == *validity && !s->uids.empty() && s->uids.front() == u32)
        return FoundEmail{folder, u32, {}};
    }
    return std::unexpected(not_retryable(fmt::format(
        "The email isn't in {} any more (it was moved or deleted).", core::curly_quoted(folder))));
  }

  // Resolves the item first, then fetches that one UID, so a trigger item from before a rebuild
  // can still be read through its Message-ID.
  StepResult<std::string> fetch_raw_email(const StepContext& context,
                                          const core::Json& input) const override {
    if (!holds_email(input)) return std::unexpected(not_retryable(std::string(no_email_text())));
    auto found = find_incoming_email(context, input);
    if (!found) return std::unexpected(std::move(found.error()));
    auto messages = step_job<job::Messages>(context, job::Fetch{found->folder, {found->uid}, true});
    if (!messages) {
      auto e = std::move(messages.error());
      // The reply-kind text of a fetch is not worth another try.
      if (e.message == email::kUnexpectedMailAnswer) e.retryable = false;
      return std::unexpected(std::move(e));
    }
    // The email can disappear between the lookup and the fetch, which leaves a good reply with no
    // messages in it.
    if (messages->messages.empty())
      return std::unexpected(not_retryable(std::string(email::kUnexpectedMailAnswer)));
    // A reference into the local reply, so the text, which may be many megabytes, is moved out
    // instead of copied.
    std::string& raw = messages->messages.front().raw;
    if (raw.empty() || raw.size() > email::kLargestRawMessage)
      return std::unexpected(not_retryable(std::string(email::kRawTooBig)));
    return std::move(raw);
  }

  // Goes to the host directly instead of through step_job, because a success reply of whatever
  // kind is enough here. The target is handed on as given and may be a role such as \Archive as
  // well as a folder name.
  StepResult<void> move_email(const StepContext& context, const FoundEmail& found,
                              const std::string& target) const override {
    auto r = host_of(context).account_call_typed(context.account.value_or(""),
                                                 job::Move{found.folder, {found.uid}, target});
    if (!r) return std::unexpected(step_error(std::move(r.error())));
    return {};
  }

  StepResult<void> set_email_mark(const StepContext& context, const FoundEmail& found,
                                  EmailMark mark, bool value) const override {
    // The last branch takes in whatever is neither Read nor Flagged, so a new EmailMark value
    // would be stored as \Answered until it gets a branch here.
    std::string flag = mark == EmailMark::Read      ? "\\Seen"
                       : mark == EmailMark::Flagged ? "\\Flagged"
                                                    : "\\Answered";
    auto r = host_of(context).account_call_typed(
        context.account.value_or(""), job::StoreFlags{found.folder, {found.uid}, {flag}, value});
    if (!r) return std::unexpected(step_error(std::move(r.error())));
    return {};
  }

  StepResult<core::Json> send_email(const StepContext& context, const email::OutgoingEmail& e,
                                    const email::MessageBuilder& builder,
                                    core::Json extra) const override {
    return send_via_smtp_and_keep_copy(context, context.account.value_or(""), e, builder,
                                       std::move(extra));
  }

  // The message is stored under the Drafts role, with \Draft marking it as unfinished and \Seen
  // keeping it from showing as unread.
  StepResult<void> save_draft(const StepContext& context, std::string message) const override {
    auto r = host_of(context).account_call_typed(
        context.account.value_or(""), job::Append{"\\Drafts", {"\\Draft", "\\Seen"}, std::move(message)});
    if (!r) return std::unexpected(step_error(std::move(r.error())));
    return {};
  }

  StepResult<std::string> own_address(const StepContext& context) const override {
    auto text = step_job<job::Text>(context, job::Address{});
    if (!text) {
      auto e = std::move(text.error());
      // A reply of the wrong kind is recognised by its text alone, so this constant has to stay
      // equal to the sentence in run_job.
      if (e.message == email::kUnexpectedMailAnswer) e.retryable = false;
      return std::unexpected(std::move(e));
    }
    return std::move(text->text);
  }
};

}  // namespace

registry::StepError step_error(engine::ApiError error) {
  return engine::step_error_from_api(std::move(error));
}

// The static is built once, on first use, and C++ makes that safe across threads.
std::shared_ptr<const email::MailBackend> imap_backend() {
  static const auto backend = std::make_shared<const ImapBackend>();
  return backend;
}

// Gives no text for an id that isn't in the pipeline. The node's type isn't checked beyond the
// three sending actions, which get the extra hint about daily limits.
std::optional<std::string> mail_actions_how_it_works(const store::Workflow& pipeline,
                                                     std::string_view node_id) {
  for (const auto& node : pipeline.nodes) {
    if (node.id != node_id) continue;
    std::string text(kGeneralHints);
    if (node.type_id == "mail.action.send" || node.type_id == "mail.action.reply" ||
        node.type_id == "mail.action.forward")
      text += "; a refusal that mentions a limit or quota means the provider's daily sending limit "
              "was reached: it lifts after a day";
    return text;
  }
  return std::nullopt;
}

// The order matters. The address is needed for the Message-ID, and both go into the finished
// message before it is submitted. A failure up to and including the Send job fails the step; after
// that, an error could lead to a retry and a second delivery, so problems end up in "warning".
StepResult<core::Json> send_via_smtp_and_keep_copy(const StepContext& context,
                                                   const std::string& account_id,
                                                   const email::OutgoingEmail& e,
                                                   const email::MessageBuilder& builder,
                                                   core::Json extra) {
  auto& host = host_of(context);
  auto own = run_job<job::Text>(host, account_id, job::Address{});
  if (!own) {
    auto err = step_error(std::move(own.error()));
    if (err.message == email::kUnexpectedMailAnswer) err.retryable = false;
    return std::unexpected(std::move(err));
  }
  const std::string& address = own->text;
  const std::string message_id = email::new_message_id(address);
  auto message = builder(e);
  if (!message) return std::unexpected(not_retryable(message.error()));
  const std::string finished =
      email::finalize_email_message(*message, address, context.now_ms, message_id);
  // The envelope comes from the composed email and still names the Bcc recipients, while the
  // submitted text has lost that line. The full text in `finished` is kept for the Sent copy.
  auto sent = host.account_call_typed(
      account_id, job::Send{address, envelope_recipients(e), without_bcc(finished)});
  if (!sent) return std::unexpected(step_error(std::move(sent.error())));

  // Gone out: from here on nothing fails the step.
  std::string copy;
  std::optional<std::string> warning;
  auto search = [&] {
    return run_job<job::Uids>(host, account_id, job::Search{"\\Sent", message_id});
  };
  auto first = search();
  // Without an answer to the search it is unknown whether the server filed a copy, and appending
  // now could make a second one.
  if (!first) {
    copy = "none";
    warning = "Sent, but no copy in Sent: " + first.error().message;
  } else if (!first->uids.empty()) {
    copy = "server";
  } else {
    // Some servers file their own copy shortly after accepting a message. One that appears after 2
    // seconds is found by the second search; one that takes 5 comes too late, and Sent ends up
    // with two.
    host.sleep(std::chrono::seconds(3));
    auto second = search();
    // A second search that fails counts the same as one without hits, and the copy is appended.
    if (second && !second->uids.empty()) {
      copy = "server";
    } else {
      auto appended = host.account_call_typed(account_id, job::Append{"\\Sent", {"\\Seen"}, finished});
      if (appended) {
        copy = "talvick";
      } else {
        copy = "none";
        warning = "Sent, but no copy in Sent: " + appended.error().message;
      }
    }
  }
  core::Json out{{"sent", true},
                 {"to", e.to},
                 {"cc", e.cc},
                 {"subject", e.subject},
                 {"messageId", message_id}};
  // The caller's members go in before the two below, so they can replace "to" or "messageId" but
  // not "sentCopy". A "warning" among them is overwritten or erased.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) out[k] = v;
  out["sentCopy"] = copy;
  if (warning) out["warning"] = *warning;
  else out.erase("warning");
  return out;
}

}  // namespace talvick::pipelines::nodes::mail
