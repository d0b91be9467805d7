/*
 * Asks the local model which actions fit a question already answered, and turns its picks into
 * waiting proposal cards; nothing is carried out here. actions_propose gathers startup items and
 * caches, builds the candidates, sends them with the question and answer, and passes the reply
 * through select_picks to make_proposals. The model only names ids, and the targets come from the
 * candidate map. A turn in the AI queue is held during the chat and given back on success and on
 * each handled error.
 */
#include "actions/propose.h"

#include <set>

#include <fmt/format.h>

#include "actions/caches.h"
#include "actions/policy.h"
#include "actions/startup.h"
#include "ai/ollama_client.h"
#include "ai/ollama_launch.h"
#include "core/text.h"
#include "core/unicode.h"

namespace talvick::actions {

namespace {

using core::Json;
using core::OrderedJson;

// Counts characters, not bytes, so a cut never splits one: 2 characters of "héllo" are 3 bytes. A
// decoded length of 0 still moves on one byte, or the loop would never end.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto [c, len] = core::decode_utf8(text, i);
    i += len ? len : 1;
    ++count;
  }
  return core::valid_utf8(text.substr(0, i));
}

std::string clean_reason(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < 300;) {
    auto [c, len] = core::decode_utf8(text, i);
    if (len == 0) len = 1;
    // Drops control characters, line breaks included, without putting a space in their place:
    // "a\nb" becomes "ab". Only kept characters count towards the 300.
    if (!(c < 32 || (c >= 127 && c <= 159))) {
      kept.append(text.substr(i, len));
      ++count;
    }
    i += len;
  }
  return std::string(core::trim_white_space(core::valid_utf8(kept)));
}

}  // namespace

// Asks for exact ids because select_picks looks them up as written, apart from white space around
// them. Protected targets may be picked on request, since a card can carry the refusal text.
std::string propose_instructions() {
  return "You are Talvick, a desktop app that shows what this computer is doing. After answering the user's question, you may suggest a few actions Talvick can take for them. The user approves each one before anything happens.\n"
         "Rules:\n"
         "- Pick targets only from the list you're given, by their exact id.\n"
         "- If the user explicitly asks for something that's in the list (quit an app, stop a startup item, clear a cache), include it, even if it's marked protected: Talvick will then explain to the user why it won't do it.\n"
         "- Otherwise suggest an action only if it directly helps with the user's question and the data shows a clear cause (for example an app using a lot of CPU or memory when the computer is slow). Never suggest anything marked protected on your own.\n"
         "- Clearing a cache only helps when the user is short of disk space.\n"
         "- Turning off a startup item only helps with slow startups or programs the user doesn't want running in the background.\n"
         "- At most 2 suggestions; an empty list is fine and often right.\n"
         "- Each reason is one short sentence for a non-technical user saying how the action would help, with the numbers. Don't mention refusals or what Talvick can't do.";
}

core::Result<std::vector<ChosenTarget>> select_picks(std::string_view answer,
                                                     const std::map<std::string, ActionTarget>& candidates) {
  core::JsonReadOptions options;
  options.duplicates = core::DuplicateMembers::Refused;
  options.depth_limit = 8;
  auto parsed = core::parse_json<OrderedJson>(core::trim_white_space(answer), options);
  if (!parsed) return core::fail(core::ErrorKind::InvalidInput, "unusable answer: " + parsed.error().message);
  const auto unusable = [](std::string why) {
    return core::fail(core::ErrorKind::InvalidInput, "unusable answer: " + why);
  };
  const OrderedJson& v = *parsed;
  // Stays null for a missing or null "actions" and for an empty array, which all mean no
  // suggestions rather than an error.
  OrderedJson list = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("actions"); it != v.end()) list = *it;
  } else if (v.is_array()) {
    // An array is read by position, its first element standing for "actions". So
    // [[{"target":"quit:zed"}]] works, while [{"target":"quit:zed"}] yields an object here and is
    // rejected below.
    if (!v.empty()) list = v[0];
  } else {
    return unusable("invalid type: expected struct ModelAnswer");
  }
  std::vector<ChosenTarget> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return unusable("invalid type: expected a sequence");
  // Every entry is checked for shape before any is looked up, so one malformed entry rejects the
  // whole answer, even after three good ones.
  std::vector<std::pair<std::string, std::string>> picks;
  for (const auto& a : list) {
    OrderedJson target = nullptr, reason = nullptr;
    if (a.is_object()) {
      if (auto it = a.find("target"); it != a.end()) target = *it;
      if (auto it = a.find("reason"); it != a.end()) reason = *it;
    } else if (a.is_array()) {
      if (a.size() > 0) target = a[0];
      if (a.size() > 1) reason = a[1];
    } else {
      return unusable("invalid type: expected struct ModelAction");
    }
    if (target.is_null()) return unusable("missing field `target`");
    if (!target.is_string() || (!reason.is_null() && !reason.is_string()))
      return unusable("invalid type: expected a string");
    picks.emplace_back(target.get<std::string>(), reason.is_null() ? "" : reason.get<std::string>());
  }
  std::set<std::string> taken;
  for (const auto& [target, reason] : picks) {
    if (out.size() == 3) break;
    const std::string id(core::trim_white_space(target));
    auto it = candidates.find(id);
    // Unknown and repeated ids are skipped without an error and don't use up one of the three
    // places. For "quit:zed ", "quit:zed", "x" and "cache:npm", two targets come out, and the
    // first reason for quit:zed is the one kept.
    if (it == candidates.end() || !taken.insert(id).second) continue;
    out.push_back({it->second, clean_reason(reason)});
  }
  return out;
}

core::asio::awaitable<core::Result<OrderedJson>> actions_propose(
    Actions& actions, std::shared_ptr<ai::Ai> ai, core::Runtime& runtime,
    std::optional<std::vector<monitor::AppUsage>> apps, ProposeRequest request) {
  std::optional<ai::AiTicket> ticket;
  if (request.turn_id) ticket = ai::take_kept_queue_turn(ai->kept_turn, *request.turn_id);
  // Error returns go through here so that a held turn is finished; otherwise it would stay taken.
  // That includes the early checks, as a kept turn is claimed before them.
  auto fail = [&](std::string text) -> core::Result<OrderedJson> {
    if (ticket) ai::finish_ai_turn(std::move(*ticket));
    return core::fail(std::move(text));
  };
  if (!apps) co_return fail("no sample yet");
  const char* home = std::getenv("HOME");
  if (!home || !*home) co_return fail("no home folder");
  // The folder walks and the autostart listing run on the blocking pool.
  struct Inputs {
    std::vector<StartupItem> startup;
    std::vector<CacheEntry> caches;
  };
  // Folder and names are captured as copies, but actions by reference, so it has to outlive the
  // work on the pool.
  std::function<Inputs()> gather = [&actions, folder = std::string(home), names = running_names(*apps)] {
    return Inputs{scan_startup_items(actions), scan_known_caches(actions, folder, names)};
  };
  const Inputs inputs = co_await ai::on_blocking_pool<Inputs>(runtime, std::move(gather));
  const std::vector<StartupItem>& startup = inputs.startup;
  const std::vector<CacheEntry>& caches = inputs.caches;
  Candidates candidates = build_candidates(*apps, request.question, startup, caches);
  auto model = co_await ai::choose_local_model(*ai);
  if (!model) co_return fail(ai::fmt_local_ai_error(model.error()));
  const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(*ai);
  // Without a kept turn, the wait starts only now, so the folder walks don't hold up the queue.
  if (!ticket) {
    std::string label = "Ask";
    ticket = co_await ai->queue->wait_for_turn(std::move(label));
  }
  Json user = Json::object();
  user["possibleActions"] = candidates.json;
  user["question"] = first_chars(request.question, 2000);
  user["yourAnswer"] = first_chars(request.answer, 2000);
  // The schema limits "target" to the candidate ids, and select_picks still checks each one
  // against the same map.
  Json ids = Json::array();
  for (const auto& [id, _] : candidates.targets) ids.push_back(id);
  Json schema = {{"type", "object"},
                 {"required", {"actions"}},
                 {"properties",
                  {{"actions",
                    {{"type", "array"},
                     {"maxItems", 3},
                     {"items",
                      {{"type", "object"},
                       {"required", {"target", "reason"}},
                       {"properties",
                        {{"target", {{"type", "string"}, {"enum", ids}}}, {"reason", {{"type", "string"}}}}}}}}}}}};
  const std::vector<ai::ChatMessage> messages = {{"system", propose_instructions()}, {"user", user.dump()}};
  ai::ChatRequest chat;
  // The request points to the endpoint and messages, which live in this coroutine and so last
  // until the chat returns.
  chat.endpoint = &endpoint;
  chat.model = *model;
  chat.messages = &messages;
  chat.format = schema;
  chat.temperature = 0.2;
  auto answer = co_await ai::ollama_chat(std::move(chat));
  if (!answer) co_return fail(ai::fmt_local_ai_error(answer.error()));
  auto picks = select_picks(*answer, candidates.targets);
  if (!picks) co_return fail(picks.error().message);
  auto made = make_proposals(actions, *apps, caches, *picks, std::nullopt);
  ai::finish_ai_turn(std::move(*ticket));
  // Empties the optional, which would otherwise still hold a moved-from ticket that fail would
  // take for a held turn.
  ticket.reset();
  OrderedJson out = OrderedJson::object();
  OrderedJson list = OrderedJson::array();
  for (const auto& p : made) list.push_back(proposal_json(p));
  out["proposals"] = std::move(list);
  out["note"] = nullptr;
  co_return out;
}

}  // namespace talvick::actions
