/*
 * Turns a stored kill plan into a reviewed warning by asking the local model. kill_check copies
 * the plan's facts out under the table lock, chooses a model, waits for its turn in the AI queue
 * and sends the facts with a fixed answer schema. The reply then passes through read_review, which
 * refuses a wrong shape, tidy_review, which repairs the values, and review_json. That order
 * matters, because the reading step lets through restart words and over-long lists that only the
 * tidying step settles. The plan itself is not changed.
 */
#include "actions/kill_check.h"

#include <fmt/format.h>

#include "actions/kill.h"
#include "ai/ollama_client.h"
#include "core/text.h"
#include "core/unicode.h"

namespace talvick::actions {

namespace {

using core::Json;
using core::OrderedJson;

// The {startup_places} marker has to stay in this text: kill_check_instructions looks it up
// without checking, and std::string::replace throws when the position is npos. The key names
// quoted here are those of the plan's facts, and tidy_review drops steps that repeat them, so a
// renamed key has to change in both places.
constexpr std::string_view kInstructions =
    "You are Talvick, a desktop app that shows what this computer is doing. The user is about to kill a program and every process it started, at once and without saving. Review it for a non-technical user, using the facts given and what you reliably know about these programs.\n"
    "- warning: one or two short sentences: what stops working and what may be lost (unsaved work, downloads, running jobs, open connections).\n"
    "- dependents: other programs that need it and may stop working or misbehave: from otherRunningApps, chargedToItButNotEnded, or endsProcesses shown under another app (those are ended too). Each with a short reason. Only ones you're confident about; an empty list is fine.\n"
    "- restart: \"yes\" if something will start it again by itself (launchd with restartsWhenItExits true, a watchdog or updater, a parent that respawns it), \"maybe\" if it might (for example launchd with unknown settings, or an app that reopens at login), \"no\" otherwise. restartWhy: one short sentence.\n"
    "- preventSteps: when restart isn't \"no\", short steps the user can take to keep it from coming back (an app's own setting, {startup_places}, uninstalling it). Don't repeat talvickCanDo: Talvick offers that as a button, so when launchd runs it, leave out launchd and Login Items and give only other causes, if any. Empty when restart is \"no\".\n"
    "Use plain words: never the facts' key names (like restartsWhenItExits), and never tell the user to change Talvick. Never suggest ending system processes. Don't invent settings you aren't sure exist; say to check the app's settings instead.";

// The Linux places where a program is set to start at login.
constexpr std::string_view kStartupPlaces =
    "the desktop's Startup Applications settings, the ~/.config/autostart folder";

// The limits of 6 match the caps in tidy_review, which applies them again because read_review does
// not count items. The parsed schema is a function static, so it is built once, on first use.
const Json& answer_format() {
  static const Json format = Json::parse(R"({
    "properties": {
      "dependents": {"items": {"properties": {"name": {"type": "string"}, "why": {"type": "string"}},
                               "required": ["name", "why"], "type": "object"},
                     "maxItems": 6, "type": "array"},
      "preventSteps": {"items": {"type": "string"}, "maxItems": 6, "type": "array"},
      "restart": {"enum": ["yes", "maybe", "no"], "type": "string"},
      "restartWhy": {"type": "string"},
      "warning": {"type": "string"}},
    "required": ["warning", "dependents", "restart", "restartWhy", "preventSteps"],
    "type": "object"})");
  return format;
}

// An absent member and an explicit null arrive here alike, since member() gives null for both.
// Required, that is a failure; optional, it reads as an empty string. A number is refused rather
// than converted.
core::Result<std::string> text_member(const OrderedJson& v, std::string_view name, bool required) {
  if (v.is_null()) {
    if (required) return core::fail(core::missing_field(name));
    return std::string();
  }
  if (!v.is_string()) return core::fail(core::ErrorKind::InvalidInput, fmt::format("invalid type for `{}`: expected a string", name));
  return v.get<std::string>();
}

core::Result<std::vector<std::string>> text_list(const OrderedJson& v, std::string_view name) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return core::fail(core::ErrorKind::InvalidInput, fmt::format("invalid type for `{}`: expected a sequence", name));
  // Elements are read as required, so a null inside the list fails the whole answer, while a null
  // list is just empty.
  for (const auto& e : v) out.push_back(TRY(text_member(e, name, true)));
  return out;
}

// The member by name (object) or by place (array); null when absent.
OrderedJson member(const OrderedJson& v, std::string_view name, std::size_t index) {
  if (v.is_object()) {
    auto it = v.find(name);
    return it == v.end() ? OrderedJson(nullptr) : *it;
  }
  // A short array reads as if its last members were null, so ["w", [], "no"] is a complete review
  // with the optional parts empty.
  return index < v.size() ? v[index] : OrderedJson(nullptr);
}

std::string end_sentence(std::string text) {
  // Empty text stays empty; otherwise a missing restartWhy would be shown as a lone full stop.
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?' && text.back() != ':')
    text += ".";
  return text;
}

}  // namespace

std::string kill_check_instructions() {
  std::string text(kInstructions);
  // 16 is the length of the marker {startup_places}, braces included.
  text.replace(text.find("{startup_places}"), 16, kStartupPlaces);
  return text;
}

std::string tidy_review_text(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  // The limit counts kept characters, not bytes, so a two-byte é uses one of the 400 and a dropped
  // control uses none.
  for (std::size_t i = 0; i < text.size() && count < 400;) {
    auto [c, len] = core::decode_utf8(text, i);
    // A length of zero would leave i where it is and the loop would not end, so it moves on by one
    // byte.
    if (len == 0) len = 1;
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      kept.append(text.substr(i, len));
      ++count;
    }
    i += len;
  }
  // Trimming comes after the cut, so leading spaces use up the limit: 10 spaces and 500 letters
  // leave 390 letters.
  return std::string(core::trim_white_space(core::valid_utf8(kept)));
}

core::Result<Review> read_review(std::string_view text) {
  core::JsonReadOptions options;
  // With a repeated key it would be unclear which value counts, so the answer is refused as a
  // whole.
  options.duplicates = core::DuplicateMembers::Refused;
  options.depth_limit = 16;
  auto parsed = core::parse_json<OrderedJson>(core::trim_white_space(text), options);
  if (!parsed) return std::unexpected(parsed.error());
  const OrderedJson& v = *parsed;
  if (!v.is_object() && !v.is_array())
    return core::fail(core::ErrorKind::InvalidInput, "invalid type: expected struct Review");
  Review r;
  r.warning = TRY(text_member(member(v, "warning", 0), "warning", true));
  const OrderedJson deps = member(v, "dependents", 1);
  if (!deps.is_null()) {
    if (!deps.is_array()) return core::fail(core::ErrorKind::InvalidInput, "invalid type for `dependents`: expected a sequence");
    for (const auto& d : deps) {
      if (!d.is_object() && !d.is_array())
        return core::fail(core::ErrorKind::InvalidInput, "invalid type: expected struct Dependent");
      // The schema asks for why, but a dependent without one is still accepted with an empty
      // reason. A missing name fails the review.
      r.dependents.push_back({TRY(text_member(member(d, "name", 0), "name", true)),
                              TRY(text_member(member(d, "why", 1), "why", false))});
    }
  }
  // Any string passes here; tidy_review narrows it to yes, maybe or no.
  r.restart = TRY(text_member(member(v, "restart", 2), "restart", true));
  r.restart_why = TRY(text_member(member(v, "restartWhy", 3), "restartWhy", false));
  r.prevent_steps = TRY(text_list(member(v, "preventSteps", 4), "preventSteps"));
  (void)TRY(text_member(member(v, "model", 5), "model", false));
  return r;
}

void tidy_review(Review& r, const std::string& model) {
  r.warning = end_sentence(tidy_review_text(r.warning));
  r.restart_why = end_sentence(tidy_review_text(r.restart_why));
  const std::string restart(core::trim_white_space(r.restart));
  // The comparison is case-sensitive, so "Yes" becomes "maybe". Falling back to "maybe" rather
  // than "no" keeps the prevention steps.
  r.restart = restart == "no" || restart == "maybe" || restart == "yes" ? restart : "maybe";
  std::vector<Dependent> deps;
  for (const auto& d : r.dependents) {
    Dependent t{tidy_review_text(d.name), tidy_review_text(d.why)};
    // Checked after tidying, so a name made only of spaces or controls goes too and does not use
    // up one of the six places.
    if (t.name.empty()) continue;
    deps.push_back(std::move(t));
    if (deps.size() == 6) break;
  }
  r.dependents = std::move(deps);
  std::vector<std::string> steps;
  // This needs the settled restart value from above. With "no" the steps end up empty, whatever
  // the model sent.
  if (r.restart != "no") {
    // Matched as substrings of the lower-cased step, so a new entry must be lower case or it will
    // not match.
    static constexpr std::string_view kWords[] = {
        "talvick",     "startedby",      "endsprocesses",          "shownunderotherapp",
        "keptrunning", "chargedtoitbutnotended", "restartswhenitexits", "startsatlogin",
        "installedfor", "talvickcando",  "otherrunningapps"};
    for (const auto& s : r.prevent_steps) {
      std::string t = tidy_review_text(s);
      if (t.empty()) continue;
      const std::string lower = core::to_lower(t);
      if (std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
        continue;
      steps.push_back(std::move(t));
      if (steps.size() == 6) break;
    }
  }
  r.prevent_steps = std::move(steps);
  // The name comes from the caller. A model member in the answer is only checked for its type in
  // read_review and then dropped.
  r.model = model;
}

OrderedJson review_json(const Review& r) {
  OrderedJson o = OrderedJson::object();
  o["warning"] = r.warning;
  OrderedJson deps = OrderedJson::array();
  for (const auto& d : r.dependents) deps.push_back(OrderedJson{{"name", d.name}, {"why", d.why}});
  o["dependents"] = std::move(deps);
  o["restart"] = r.restart;
  o["restartWhy"] = r.restart_why;
  o["preventSteps"] = r.prevent_steps;
  o["model"] = r.model;
  return o;
}

// ai and id are taken by value so that they live in the coroutine across its suspensions; actions
// is a reference and must outlive the call.
core::asio::awaitable<core::Result<OrderedJson>> kill_check(Actions& actions, std::shared_ptr<ai::Ai> ai,
                                                            std::string id) {
  Json facts;
  {
    // The block ends the lock before the first co_await. The facts are copied because the plan may
    // be dismissed or expire while the model is working.
    auto lock = lock_kill_plans(actions);
    auto it = actions.kill_plans().plans.find(id);
    if (it == actions.kill_plans().plans.end())
      co_return core::fail(std::string(kKillPlanOutOfDate));
    facts = it->second.facts;
  }
  // Chosen before queueing, so a failure here leaves no ticket to give back.
  auto model = co_await ai::choose_local_model(*ai);
  if (!model) co_return core::fail(ai::fmt_local_ai_error(model.error()));
  const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(*ai);
  std::string label = "Kill check";
  ai::AiTicket ticket = co_await ai->queue->wait_for_turn(std::move(label));
  const std::vector<ai::ChatMessage> messages = {{"system", kill_check_instructions()},
                                                 {"user", facts.dump()}};
  ai::ChatRequest request;
  // The request holds pointers to endpoint and messages, so both locals have to stay alive until
  // the answer is in.
  request.endpoint = &endpoint;
  request.model = *model;
  request.messages = &messages;
  request.format = answer_format();
  request.temperature = 0.2;
  auto answer = co_await ai::ollama_chat(std::move(request));
  if (!answer) {
    ai::finish_ai_turn(std::move(ticket));
    co_return core::fail(ai::fmt_local_ai_error(answer.error()));
  }
  auto review = read_review(*answer);
  // The turn is given back before the result is checked, so an unusable answer frees the queue as
  // well.
  ai::finish_ai_turn(std::move(ticket));
  if (!review) co_return core::fail("the model's answer wasn't usable: " + review.error().message);
  tidy_review(*review, *model);
  co_return review_json(*review);
}

}  // namespace talvick::actions
