// Known weak outlines put right before the settings are asked for.
#include <algorithm>
#include <array>

#include "pipelines/planner/keywords.h"
#include "pipelines/planner/plan.h"
#include "pipelines/planner/text.h"

namespace talvick::pipelines::planner {
namespace {

using registry::DataKind;
using store::NodeKind;

// Rules 1 and 2 look for one of these, or of the status steps below, two places after a push
// trigger and decide what becomes of the step in between.
constexpr std::array<std::string_view, 6> kCommentSteps{
    "asana.action.add_comment", "todoist.action.comment",    "trello.action.comment",
    "notion.action.append_text", "jira.action.comment",      "linear.action.comment"};
// draft.cpp holds a list of the same ids for its own status rule, so an id added here is needed
// there too.
constexpr std::array<std::string_view, 6> kStatusSteps{
    "asana.action.set_status",  "todoist.action.set_status", "trello.action.set_status",
    "notion.action.set_status", "jira.action.set_status",    "linear.action.set_status"};
constexpr std::array<std::string_view, 4> kTaskSteps{
    "todo.action.create_task", "asana.action.create_task", "trello.action.create_card",
    "todoist.action.create_task"};

struct Channel {
  std::string_view word;
  std::string_view phrase;
};
// Scanned from the top, and the first word found wins: a request that names both a fax and a
// voicemail is handled as a fax.
constexpr std::array<Channel, 10> kUnsupportedChannels{{
    {"fax", "send a fax"},
    {"faxes", "send a fax"},
    {"sms", "send a text message (SMS)"},
    {"text message", "send a text message (SMS)"},
    {"text messages", "send a text message (SMS)"},
    {"imessage", "send an iMessage"},
    {"phone call", "make a phone call"},
    {"voicemail", "leave a voicemail"},
    {"pager", "page a pager"},
    {"postcard", "send a postcard"},
}};

// A step is kept when the request mentions one of its words or a keyword of its service.
struct SendingStep {
  std::string_view type;
  std::string_view service;
  std::vector<std::string_view> words;
};

const std::vector<SendingStep>& sending_step_words() {
  static const std::vector<std::string_view> mail = {"email",    "e-mail",   "mail",
                                                      "inbox",    "calendar", "meeting"};
  // Rows with no words of their own depend on the service's keywords alone. The mail steps share
  // one list, which has to be declared above this table because the rows copy it.
  static const std::vector<SendingStep> rows = {
      {"telegram.action.notify_phone", "telegram", {}},
      {"telegram.action.send", "telegram", {}},
      {"discord.action.send", "discord", {}},
      {"discord.action.dm_me", "discord", {}},
      {"slack.action.post", "slack", {}},
      {"slack.action.dm", "slack", {}},
      {"x.action.post", "x", {}},
      {"whatsapp.action.text", "whatsapp", {}},
      {"gmail.action.send", "google", mail},
      {"outlook.action.send", "microsoft", mail},
      {"mail.action.send", "mail", mail},
      {"fastmail.action.send", "fastmail", mail},
      {"local.notify.desktop", "local", {"notify", "notification", "desktop", "tell me", "show me"}},
      {"local.notify.speak", "local", {"aloud", "out loud", "say", "speak"}},
      {"local.notify.feed", "local", {"window", "feed", "live list", "on screen"}},
      {"local.notify.sound", "local", {"sound", "chime", "beep", "ding", "bell", "ping"}},
  };
  return rows;
}

template <std::size_t N>
bool one_of(std::string_view type, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

// Null stands for an unknown id as well as for a type that isn't a trigger, so callers need a
// single test.
const registry::NodeType* trigger_type(const registry::Registry& registry, std::string_view id) {
  const auto* type = registry::find_type(registry, id);
  return type && type->kind == NodeKind::Trigger ? type : nullptr;
}

}  // namespace

// Edits the outline in place, one numbered rule after another, so a later rule sees the steps as
// the earlier ones left them. The rules match on type ids and neighbours; the request's wording
// counts only in rule 6.
void correct_outline(const registry::Registry& registry, std::string_view request,
                     PlanOutline& outline) {
  auto& steps = outline.steps;
  const auto type_at = [&](std::size_t k) -> const std::string& { return steps[k].type; };
  // Erasing moves the next step into place k, which is why the loops that remove steps advance k
  // only when they keep one.
  const auto remove_at = [&](std::size_t k) { steps.erase(steps.begin() + static_cast<long>(k)); };

  // 1. Push summary.
  if (steps.size() >= 3)
    for (std::size_t k = 1; k + 1 < steps.size(); ++k)
      if (type_at(k - 1) == "github.trigger.new_push" &&
          (type_at(k) == "ai.extract_task" || type_at(k) == "logic.merge") &&
          one_of(type_at(k + 1), kCommentSteps))
        steps[k] = {"ai.summarize", "write the progress update"};
  // 2. Push status.
  if (steps.size() >= 3)
    for (std::size_t k = 1; k + 1 < steps.size();) {
      if (type_at(k - 1) == "github.trigger.new_push" &&
          (type_at(k) == "logic.merge" || type_at(k) == "ai.extract_task") &&
          one_of(type_at(k + 1), kStatusSteps))
        remove_at(k);
      else
        ++k;
    }
  // 3. Nothing to extract.
  if (steps.size() >= 2)
    for (std::size_t k = 1; k < steps.size();) {
      const auto* trigger = trigger_type(registry, type_at(k - 1));
      bool drop = false;
      if ((type_at(k) == "ai.extract_event" || type_at(k) == "ai.extract_task") && trigger) {
        bool any = false;
        bool all = true;
        // Account ports are ignored. The extraction goes when the trigger has at least one other
        // port and those are all images or deployments; a trigger with nothing but account ports
        // leaves it in place.
        for (const auto& port : trigger->outputs) {
          if (port.data_type == DataKind::Account) continue;
          any = true;
          if (port.data_type != DataKind::Image && port.data_type != DataKind::Deployment)
            all = false;
        }
        drop = any && all;
      }
      if (drop)
        remove_at(k);
      else
        ++k;
    }
  // 4. Task from an email.
  if (steps.size() >= 2)
    for (std::size_t k = 1; k < steps.size(); ++k) {
      if (!one_of(type_at(k), kTaskSteps)) continue;
      const auto* trigger = trigger_type(registry, type_at(k - 1));
      if (!trigger || std::none_of(trigger->outputs.begin(), trigger->outputs.end(),
                                   [](const auto& p) { return p.data_type == DataKind::Email; }))
        continue;
      // An email trigger followed directly by a task step becomes trigger, extract, task. The
      // extra ++k below, with the loop's own, moves past both the new step and the task step.
      steps.insert(steps.begin() + static_cast<long>(k),
                   {"ai.extract_task", "find the task and its due date in the email"});
      ++k;
    }
  // 5. Reply after approval.
  if (!steps.empty()) {
    const auto dot = type_at(0).find('.');
    if (dot != std::string::npos) {
      // The reply step is sought in the first step's own service: an id that begins with "gmail."
      // gives "gmail.action.reply". If the catalog has no such type, the rule does nothing.
      const std::string reply = type_at(0).substr(0, dot) + ".action.reply";
      if (registry::find_type(registry, reply) && steps.size() >= 3) {
        // Trigger, draft, approval becomes trigger, draft, reply. The loop below then removes an
        // approval that stands right before a reply.
        if (steps.back().type == "logic.approval" && steps[steps.size() - 2].type == "ai.draft_reply")
          steps.back() = {reply, "send the reply after asking me"};
        for (std::size_t k = 1; k + 1 < steps.size();) {
          if (type_at(k) == "logic.approval" && type_at(k + 1) == reply)
            remove_at(k);
          else
            ++k;
        }
      }
    }
  }
  // 6. Unsupported channel.
  const std::string lower = lower_text(trim_text(request));
  const Channel* channel = nullptr;
  for (const auto& row : kUnsupportedChannels)
    if (mentions_whole_word(lower, {row.word})) {
      channel = &row;
      break;
    }
  if (!channel) return;
  bool removed = false;
  if (steps.size() >= 2) {
    // Starts at 1, so the first step is never removed, whatever the request says.
    for (std::size_t k = 1; k < steps.size();) {
      const auto& rows = sending_step_words();
      auto row = std::find_if(rows.begin(), rows.end(),
                              [&](const SendingStep& r) { return r.type == type_at(k); });
      if (row == rows.end()) {
        ++k;
        continue;
      }
      bool keep = mentions_whole_word(lower, row->words);
      if (!keep)
        for (const auto& service : service_keywords())
          if (service.provider == row->service && mentions_whole_word(lower, service.words))
            keep = true;
      if (keep) {
        ++k;
        continue;
      }
      remove_at(k);
      removed = true;
      // An approval left in front of the removed step would have nothing to approve. With trigger,
      // draft, approval, send and k at 3, both last steps go and k becomes 2, the new end of the
      // list.
      if (k >= 2 && type_at(k - 1) == "logic.approval") {
        remove_at(k - 1);
        --k;
      }
    }
  }
  // If no step was swapped in for the channel, the model's list of missing things is left as it
  // was.
  if (!removed) return;
  // Cuts plural endings so that the search below finds either form: "faxes" gives "fax", and "text
  // messages" gives "text messag", which is also part of "text message".
  std::string stem(channel->word);
  while (stem.size() >= 2 && stem.ends_with("es")) stem.resize(stem.size() - 2);
  while (!stem.empty() && stem.back() == 's') stem.pop_back();
  const bool mentioned = std::any_of(outline.missing.begin(), outline.missing.end(),
                                     [&](const std::string& m) {
                                       return lower_text(m).find(stem) != std::string::npos;
                                     });
  if (!mentioned) outline.missing.emplace_back(channel->phrase);
}

}  // namespace talvick::pipelines::planner
