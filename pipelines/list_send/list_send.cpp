/*
 * Turns a step's settings and input into emails for a saved list, then sends them or saves them as
 * drafts. Both paths pick the list, render subject and body, build the emails and try them on the
 * composer before handing anything to the integration. Sending goes on through the preview exits,
 * the daily cap, an approval and the cap again, and writes the send record after each delivered
 * email. That record sits in the host's cursor storage and links one run to the next: the cap
 * check reads what earlier sends wrote. Drafts neither ask nor touch the record.
 */
#include "pipelines/list_send/list_send.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/shared_text.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::list_send {
namespace {

// The run id is left out, so the record carries over from run to run, while two steps of one
// workflow keep separate counts.
std::string cap_key(const StepContext& context) {
  return "emailcap/" + context.run.workflow_id + "/" + context.node_id;
}

// Every email passes the composer with the list limit; the first refusal's sentence.
std::optional<std::string> composer_refusal(const std::vector<OutgoingEmail>& emails) {
  for (const auto& e : emails) {
    // A trial build: the result is thrown away and only a refusal of the headers is reported. No
    // email leaves here.
    auto headers = email::build_email_headers(e, email::kListEmailRecipients);
    if (!headers) return headers.error();
    (void)email::append_text_part(std::move(*headers), e.body);
  }
  return std::nullopt;
}

Json dry_run_output(const char* key, Json preview) {
  return Json{{key, true}, {"wouldSend", std::move(preview)}};
}

std::string people_text(std::size_t count) {
  return count == 1 ? std::string("1 person") : fmt::format("{} people", count);
}

}  // namespace

void list_send_definitions(Json& schema, Json& defaults, const std::vector<std::string>& address_keys,
                           bool no_cap) {
  Json& props = schema["properties"];
  const Json for_addresses = {{"sendTo", "addresses"}};
  const Json for_list = {{"sendTo", "list"}};
  // Keys the schema lacks are skipped, because indexing props with them would create empty
  // properties.
  for (const auto& key : address_keys)
    if (props.contains(key)) props[key]["x-showIf"] = for_addresses;
  props["sendTo"] = {{"type", "string"},
                     {"title", "Send to"},
                     {"description", "Addresses you type (or fields), or one of your email lists from Pipelines → Email lists."},
                     {"enum", Json::array({"addresses", "list"})},
                     {"enumLabels", Json::array({"Addresses", "An email list"})}};
  props["list"] = {{"type", "string"},
                   {"title", "Email list"},
                   {"format", "emailList"},
                   {"description", "Sending to a list always asks you first, with the list's name, how many people are on it and the first few addresses."},
                   {"x-showIf", for_list}};
  // Hidden from the form, but pick_email_list reads it to name a list that no longer exists.
  props["listName"] = {{"type", "string"}, {"format", "hidden"}};
  props["listMode"] = {
      {"type", "string"},
      {"title", "How"},
      {"enum", Json::array({"bcc", "each"})},
      {"enumLabels", Json::array({"All in Bcc (one email)",
                                  "One email per person (slower; each counts toward the daily sending limit)"})},
      {"description", "Per person, {{recipient.name}} and {{recipient.email}} fill in each person's name and address. A name that isn't known is the part of the address before @."},
      {"x-showIf", for_list}};
  props["footer"] = {{"type", "boolean"}, {"title", "End with a line saying why they get it"}, {"x-showIf", for_list}};
  if (!no_cap) {
    props["dailyCap"] = {
        {"type", "integer"},
        {"title", "Most people a day"},
        {"minimum", 0},
        {"maximum", 10000},
        {"description", "Counted over the last 24 hours, for this step; 0 is three times the list's size. Stops a pipeline that runs too often from mailing everyone again and again."},
        {"x-showIf", for_list}};
  }
  // A list send asks every time and never reads "confirm", so the switch would mean nothing there.
  if (props.contains("confirm")) props["confirm"]["x-showIf"] = for_addresses;
  defaults["sendTo"] = "addresses";
  defaults["list"] = nullptr;
  defaults["listName"] = nullptr;
  defaults["listMode"] = "bcc";
  defaults["footer"] = true;
  if (!no_cap) defaults["dailyCap"] = 0;
  // Places the new fields in an existing order and leaves a schema without one alone. With address
  // keys to and cc, the order to, cc, subject, body becomes sendTo, list, listName, listMode, to,
  // cc, subject, body, footer, dailyCap.
  if (schema.contains("order") && schema["order"].is_array()) {
    std::vector<Json> order = schema["order"].get<std::vector<Json>>();
    auto first_address = std::find_if(order.begin(), order.end(), [&](const Json& e) {
      return e.is_string() && std::find(address_keys.begin(), address_keys.end(), e.get<std::string>()) != address_keys.end();
    });
    const std::vector<Json> added = {"sendTo", "list", "listName", "listMode"};
    auto at = order.insert(first_address == order.end() ? order.begin() : first_address, added.begin(), added.end());
    (void)at;
    std::vector<Json> after_body = {"footer"};
    if (!no_cap) after_body.push_back("dailyCap");
    // Looked up only after the insert above, since inserting into a vector can invalidate
    // iterators found earlier.
    auto body = std::find(order.begin(), order.end(), Json("body"));
    order.insert(body == order.end() ? order.end() : body + 1, after_body.begin(), after_body.end());
    // The vector is a copy, so the new order takes effect only once it is written back.
    schema["order"] = order;
  }
}

// Every failure here is marked as not retryable: running the step again changes nothing until
// someone edits the settings or the list.
std::expected<EmailList, StepError> pick_email_list(const StepContext& context, const Json& settings) {
  const std::string id(email::trim_unicode(core::json_text_member(settings, "list")));
  if (id.empty()) return std::unexpected(registry::not_retryable("Choose an email list in this step's settings."));
  auto list = engine::pipeline_host(context).email_list(id);
  // The list is gone, so its name can only come from the copy in the settings; with no copy the
  // sentence simply leaves the name out.
  if (!list) {
    const std::string name = core::json_text_member(settings, "listName");
    return std::unexpected(registry::not_retryable(fmt::format(
        "The email list{} was deleted. Choose another in this step's settings.",
        name.empty() ? std::string() : " “" + name + "”")));
  }
  // Callers rely on a picked list having at least one address: send_to_email_list takes the front
  // of the built emails without checking.
  if (list->addresses.empty())
    return std::unexpected(registry::not_retryable(fmt::format("The email list “{}” has no addresses.", list->name)));
  return std::move(*list);
}

std::pair<std::string, std::string> render_list_email(const Json& settings, const Json& item,
                                                      const std::string& list_name, bool each) {
  Json copy = item;
  // The per-person fields must survive this rendering, which happens once for the whole list. Each
  // one is therefore given its own placeholder as its value, and fill_recipient_fields swaps in
  // the real name and address later. A "recipient" in the input is overwritten in the copy.
  if (each) {
    if (!copy.is_object()) copy = Json::object();
    copy["recipient"] = Json{{"email", "{{recipient.email}}"}, {"name", "{{recipient.name}}"}};
  }
  std::string subject = store::render_template(core::json_text_member(settings, "subject"), copy);
  std::string body = store::render_template(core::json_text_member(settings, "body"), copy);
  // Only an explicit false turns the footer off; a missing, null or non-boolean setting keeps it.
  const bool footer_off = settings.is_object() && settings.contains("footer") &&
                          settings["footer"].is_boolean() && !settings["footer"].get<bool>();
  // Added after rendering, so braces in a list's name are not run through render_template.
  if (!footer_off)
    body += fmt::format("\n\n--\nYou get this email because you're on the “{}” list.", list_name);
  return {std::move(subject), std::move(body)};
}

std::string fill_recipient_fields(std::string text, const ListAddress& person) {
  std::string name(email::trim_unicode(person.name));
  // An address starting with ana@ gives "ana"; without an @, find returns npos and the whole text
  // is used.
  if (name.empty()) name = person.email.substr(0, person.email.find('@'));
  auto replace = [&](std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a value that contains its own placeholder
    // cannot loop forever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("{{recipient.name}}", name);
  replace("{{recipient.email}}", person.email);
  return text;
}

std::vector<OutgoingEmail> build_list_emails(bool each, const std::vector<ListAddress>& addresses,
                                             const std::string& subject, const std::string& body) {
  std::vector<OutgoingEmail> out;
  if (each) {
    for (const auto& person : addresses) {
      OutgoingEmail e;
      e.to = person.email;
      e.subject = fill_recipient_fields(subject, person);
      e.body = fill_recipient_fields(body, person);
      out.push_back(std::move(e));
    }
    return out;
  }
  // "to" stays empty in this mode, and the addresses are joined with ", " into one Bcc field.
  OutgoingEmail e;
  for (const auto& person : addresses) e.bcc += (e.bcc.empty() ? "" : ", ") + person.email;
  e.subject = subject;
  e.body = body;
  out.push_back(std::move(e));
  return out;
}

// The record is a JSON array of [time in ms, people] pairs. A missing or unreadable record, or one
// with a malformed pair, comes back empty.
std::vector<std::pair<std::uint64_t, std::uint64_t>> email_cap_state(const StepContext& context,
                                                                     std::uint64_t now) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto stored = engine::pipeline_host(context).read_cursor(cap_key(context));
  if (!stored) return out;
  auto parsed = core::parse_json(*stored);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& pair : *parsed) {
    if (!pair.is_array() || pair.size() != 2) return {};
    auto at = core::json_read_u64(pair[0]);
    auto people = core::json_read_u64(pair[1]);
    if (!at || !people) return {};
    // Adding to the stored time avoids the unsigned wraparound that now - at would give for an
    // entry later than now. An entry exactly a day old is out: stored at 1,000 and read at
    // 86,401,000, it is dropped. As the sender saves this filtered result back, old entries
    // disappear from storage too.
    if (*at + kCapWindowMs > now) out.emplace_back(*at, *people);
  }
  return out;
}

std::expected<void, StepError> list_send_daily_cap(const StepContext& context, const Json& settings,
                                                   const EmailList& list) {
  const std::uint64_t size = list.addresses.size();
  // Three full sends fit by default: a list of 40 gets a cap of 120. A dailyCap of 0, or one that
  // cannot be read as a number, leaves this in place.
  std::uint64_t cap = 3 * size;
  if (settings.is_object() && settings.contains("dailyCap"))
    if (auto set = core::json_read_u64(settings["dailyCap"]); set && *set > 0) cap = *set;
  std::uint64_t sent = 0;
  for (const auto& [at, people] : email_cap_state(context, static_cast<std::uint64_t>(context.now_ms)))
    sent += people;
  // The whole list must fit, and reaching the cap exactly is allowed. With a cap of 120 and 40
  // people, 80 already sent passes and 81 is refused. A cap below the list's size refuses even the
  // first send.
  if (sent + size <= cap) return {};
  return std::unexpected(registry::not_retryable(fmt::format(
      "Not sent: this step already sent to {} people in the last 24 hours, and the {} on “{}” "
      "would pass its daily cap of {}. Raise “Most people a day” in its settings if that's expected.",
      sent, size, list.name, cap)));
}

Json list_send_preview(const EmailList& list, bool each, const std::string& subject,
                       const std::string& body) {
  Json shown = Json::array();
  // At most five people are shown and "more" carries the rest: 12 addresses give five entries and
  // a "more" of 7.
  for (std::size_t i = 0; i < list.addresses.size() && i < 5; ++i) {
    const auto& a = list.addresses[i];
    shown.push_back(a.name.empty() ? a.email : a.name + " <" + a.email + ">");
  }
  const std::size_t count = list.addresses.size();
  return Json{{"body", body},
              {"list", {{"count", count}, {"mode", each ? "each" : "bcc"}, {"more", count > 5 ? count - 5 : 0},
                        {"name", list.name}, {"shown", std::move(shown)}}},
              {"subject", subject}};
}

// The order of the steps matters: previews leave before the cap and the approval, and nothing is
// sent until the approval has been answered and the final text checked.
StepOutcome send_to_email_list(const StepContext& context, const Json& settings, const Json& input,
                               const ListSender& sender) {
  auto list = pick_email_list(context, settings);
  if (!list) return registry::StepFailed{list.error()};
  const bool each = core::json_text_member(settings, "listMode") == "each";
  auto [subject, body] = render_list_email(settings, input, list->name, each);
  {
    // One email is enough to catch a bad subject or address format before asking anyone. The full
    // set is checked after the approval, when the text is final.
    auto first = build_list_emails(each, list->addresses, subject, body);
    if (auto refused = composer_refusal({first.front()})) return registry::StepFailed{registry::not_retryable(*refused)};
  }
  if (context.testing == registry::DryRun::Yes)
    return registry::StepOutput{dry_run_output("dryRun", list_send_preview(*list, each, subject, body)), std::nullopt};
  if (settings.is_object() && settings.value("practice", Json(false)) == Json(true))
    return registry::StepOutput{dry_run_output("practice", list_send_preview(*list, each, subject, body)), std::nullopt};
  // Checked before asking, so nobody is asked to approve a send that the cap would refuse anyway.
  if (auto capped = list_send_daily_cap(context, settings, *list); !capped)
    return registry::StepFailed{capped.error()};

  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::size_t count = list->addresses.size();
  registry::ApprovalRequest ask;
  ask.run_id = context.run.run_id;
  ask.workflow_id = context.run.workflow_id;
  ask.workflow_name = context.run.workflow_name;
  ask.node_id = context.node_id;
  ask.title = fmt::format("Send this email to the list “{}”?", list->name);
  ask.message = fmt::format("To {} on “{}”: {}.", people_text(count), list->name,
                            each ? fmt::format("{} separate emails", count)
                                 : std::string("one email with everyone in Bcc"));
  // 86,400 seconds are the 24 hours named in the expiry message below; change both together.
  ask.wait_limit = std::chrono::seconds(86'400);
  ask.data = list_send_preview(*list, each, subject, body);
  auto decision = host.notify_approval(std::move(ask));
  if (decision.kind == registry::ApprovalDecision::Kind::Refused)
    return registry::StepRejected{"You chose not to send it"};
  if (decision.kind == registry::ApprovalDecision::Kind::Expired)
    return registry::StepExpired{"No answer within 24 hours; not sent"};
  // The answer may bring an edited subject or body. These are used as they come, without another
  // rendering or footer, but per-person placeholders written exactly as {{recipient.name}} or
  // {{recipient.email}} are still filled when the emails are built.
  if (decision.data.is_object()) {
    if (decision.data.contains("subject") && decision.data["subject"].is_string())
      subject = decision.data["subject"].get<std::string>();
    if (decision.data.contains("body") && decision.data["body"].is_string())
      body = decision.data["body"].get<std::string>();
  }
  // The wait can last up to a day, and another run of this step may have added to the record
  // meanwhile, so it is read again.
  if (auto capped = list_send_daily_cap(context, settings, *list); !capped)
    return registry::StepFailed{capped.error()};
  auto emails = build_list_emails(each, list->addresses, subject, body);
  // All emails are checked before the first goes out, so a refusal cannot leave the list half
  // mailed.
  if (auto refused = composer_refusal(emails)) return registry::StepFailed{registry::not_retryable(*refused)};

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < emails.size(); ++i) {
    if (i > 0) host.sleep(sender.pause);
    auto sent = sender.send ? sender.send(emails[i])
                            : std::unexpected(registry::not_retryable("Sending isn't ready yet."));
    if (!sent) {
      // With nothing delivered yet, the sender's own error passes through with its retry marking.
      // After the first delivery the failure becomes not retryable, because a new attempt would
      // start again from the first person.
      if (total == 0) return registry::StepFailed{sent.error()};
      return registry::StepFailed{registry::not_retryable(fmt::format(
          "Sent to {} of {} on “{}”, then stopped: {}. Not retried, so nobody gets it twice.", total,
          count, list->name, sent.error().message))};
    }
    // The single Bcc email counts as everyone on the list, so both modes use up the cap alike.
    const std::uint64_t people = each ? 1 : count;
    total += people;
    // Saved after each email rather than once at the end, so a run that stops midway still counts
    // the people it reached. Three separate emails add three pairs of one person each.
    auto record = email_cap_state(context, static_cast<std::uint64_t>(context.now_ms));
    record.emplace_back(static_cast<std::uint64_t>(context.now_ms), people);
    Json stored = Json::array();
    for (const auto& [at, n] : record) stored.push_back(Json::array({at, n}));
    host.save_trigger_position(cap_key(context), core::to_json_text(stored));
  }
  // In per-person mode this subject still shows the placeholders, since only the built emails hold
  // filled copies.
  return registry::StepOutput{Json{{"count", total}, {"list", list->name}, {"mode", each ? "each" : "bcc"},
                                   {"sent", true}, {"subject", subject}},
                              std::nullopt};
}

StepOutcome save_list_drafts(const StepContext& context, const Json& settings, const Json& input,
                             const ListDrafter& drafter) {
  auto list = pick_email_list(context, settings);
  if (!list) return registry::StepFailed{list.error()};
  const bool each = core::json_text_member(settings, "listMode") == "each";
  auto [subject, body] = render_list_email(settings, input, list->name, each);
  auto emails = build_list_emails(each, list->addresses, subject, body);
  if (auto refused = composer_refusal(emails)) return registry::StepFailed{registry::not_retryable(*refused)};
  const bool dry = context.testing == registry::DryRun::Yes;
  // One exit serves both flags, and a dry run wins when both are set: "practice" is then reported
  // as false.
  if (dry || (settings.is_object() && settings.value("practice", Json(false)) == Json(true)))
    return registry::StepOutput{Json{{"dryRun", dry}, {"practice", !dry},
                                     {"wouldSave", list_send_preview(*list, each, subject, body)}},
                                std::nullopt};
  Json ids = Json::array();
  for (const auto& e : emails) {
    auto saved = drafter.save ? drafter.save(e) : std::unexpected(registry::not_retryable("Saving isn't ready yet."));
    if (!saved) return registry::StepFailed{saved.error()};
    // A missing id is stored as null, so the ids stay in step with the emails.
    ids.push_back(saved->is_object() && saved->contains("id") ? (*saved)["id"] : Json(nullptr));
  }
  // "count" is people and "drafts" is emails: 40 people in Bcc mode give 40 and 1.
  return registry::StepOutput{Json{{"count", list->addresses.size()}, {"draftIds", ids},
                                   {"drafts", emails.size()}, {"list", list->name}, {"subject", subject}},
                              std::nullopt};
}

}  // namespace talvick::pipelines::list_send
