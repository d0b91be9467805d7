/*
 * Turns invocations into calls on the actions module and their results into JSON answers. Handlers
 * read their arguments first, then gather shared state with parts, and build an ActionContext from
 * it with context where the called function needs one. Card deeds and the preparing and running of
 * a kill go through on_pool, the proposal and the kill check are awaited directly, and the log,
 * the dismissals and the fix run in place. An argument or required state that can't be read ends
 * the command before the action is called.
 */
#include "app/actions_commands.h"

#include "actions/carry_out.h"
#include "actions/kill.h"
#include "actions/kill_check.h"
#include "actions/log.h"
#include "actions/propose.h"
#include "ai/ai.h"
#include "ai/ollama_launch.h"
#include "app/background.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "shell/app.h"

namespace talvick::app {

namespace {

using core::Json;

// Goes through text to get from the ordered document to the plain Json that an Answer is built
// from.
Json as_json(const core::OrderedJson& o) { return Json::parse(o.dump()); }

// Shared pointers, so a copy captured by a pool body keeps the state alive for as long as that
// body exists.
struct Parts {
  std::shared_ptr<actions::Actions> actions;
  std::shared_ptr<monitor::History> history;
  std::shared_ptr<monitor::LatestSnapshot> latest;
  std::shared_ptr<Background> background;
};

// Missing actions state fails the command, and so does a missing snapshot holder when one is asked
// for. Without that request latest stays null. History and background are not checked here;
// context tests background before using it.
core::Result<Parts> parts(Invocation& in, bool with_snapshot) {
  Parts p;
  p.actions = TRY(in.state<actions::Actions>("actions"));
  p.history = in.states().get<monitor::History>();
  p.background = in.states().get<Background>();
  if (with_snapshot) p.latest = TRY(in.state<monitor::LatestSnapshot>("latest"));
  return p;
}

// The context gets history as a raw pointer, so p has to outlive it; the pool bodies see to that
// by building the context from their own captured copy.
actions::ActionContext context(const Parts& p) {
  actions::ActionContext ctx{*p.actions, p.history.get()};
  ctx.windows = &actions::display_windows();
  // Talvick's own login item is the open-at-login choice of the background settings.
  if (auto background = p.background) {
    ctx.own_login_item = [background](bool on) -> core::Status {
      // The setting is worded the other way round: turning the login item on sends DontOpenAtLogin
      // with false.
      auto changed = apply_background_change(
          *background, BackgroundChange{BackgroundChange::What::DontOpenAtLogin, !on});
      if (!changed) return std::unexpected(changed.error());
      return {};
    };
  }
  auto latest = p.latest;
  // Gives no value, rather than an empty list, both when parts was called without a snapshot and
  // when the holder has none to copy.
  ctx.snapshot = [latest]() -> std::optional<std::vector<monitor::AppUsage>> {
    if (!latest) return std::nullopt;
    auto snap = latest->copy();
    if (!snap) return std::nullopt;
    return snap->apps;
  };
  return ctx;
}

// Runs the blocking body on the blocking pool and answers with its JSON.
core::asio::awaitable<Answer> on_pool(Invocation& in,
                                      std::function<core::Result<core::OrderedJson>()> body) {
  auto result = co_await ai::on_blocking_pool<core::Result<core::OrderedJson>>(in.runtime(), std::move(body));
  if (!result) co_return std::unexpected(result.error());
  co_return as_json(*result);
}

}  // namespace

Answer actions_log(Invocation& in) {
  auto p = TRY(parts(in, false));
  return as_json(actions::actions_log(*p.actions, p.history.get()));
}

core::asio::awaitable<Answer> actions_propose(Invocation& in) {
  auto question = in.arg<std::string>("question");
  if (!question) co_return std::unexpected(question.error());
  auto answer = in.arg<std::string>("answer");
  if (!answer) co_return std::unexpected(answer.error());
  auto turn = in.optional_arg<std::string>("turnId");
  if (!turn) co_return std::unexpected(turn.error());
  auto p = parts(in, true);
  if (!p) co_return std::unexpected(p.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  std::shared_ptr<ai::Ai> ai_state = *ai;
  std::optional<std::vector<monitor::AppUsage>> apps = context(*p).snapshot();
  actions::ProposeRequest request{*question, *answer, *turn};
  auto out = co_await actions::actions_propose(*p->actions, std::move(ai_state), in.runtime(),
                                               std::move(apps), std::move(request));
  if (!out) co_return std::unexpected(out.error());
  co_return as_json(*out);
}

Answer actions_dismiss(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto p = TRY(parts(in, false));
  actions::dismiss(*p.actions, id);
  return nullptr;
}

namespace {

// A card's deed by its id, carried out on the blocking pool.
using CardDeed = core::Result<core::OrderedJson> (*)(actions::ActionContext&, const std::string&);

core::asio::awaitable<Answer> on_card(Invocation& in, bool with_apps, CardDeed deed) {
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto p = parts(in, with_apps);
  if (!p) co_return std::unexpected(p.error());
  // Captures copies of the state, the id and the function pointer, so the body needs nothing from
  // the invocation. The context is built inside the body, next to the deed that uses it.
  std::function<core::Result<core::OrderedJson>()> body = [p = *p, id = *id, deed] {
    auto ctx = context(p);
    return deed(ctx, id);
  };
  co_return co_await on_pool(in, std::move(body));
}

}  // namespace

// Not a coroutine itself: it passes on the awaitable of on_card, and nothing runs until that is
// awaited.
core::asio::awaitable<Answer> actions_approve(Invocation& in) {
  return on_card(in, true, &actions::approve);
}

core::asio::awaitable<Answer> actions_undo(Invocation& in) {
  return on_card(in, false, &actions::undo);
}

core::asio::awaitable<Answer> actions_force_quit(Invocation& in) {
  return on_card(in, true, &actions::force_quit);
}

core::asio::awaitable<Answer> kill_prepare(Invocation& in) {
  auto subject = in.arg_as("subject", [](const core::JsonIn& j) -> core::Result<actions::KillSubject> {
    return actions::read_kill_subject(j.value());
  });
  if (!subject) co_return std::unexpected(subject.error());
  auto p = parts(in, true);
  if (!p) co_return std::unexpected(p.error());
  std::function<core::Result<core::OrderedJson>()> body = [p = *p, s = *subject] {
    auto ctx = context(p);
    return actions::kill_prepare(ctx, s);
  };
  co_return co_await on_pool(in, std::move(body));
}

// Needs the AI state but builds no context, so neither history nor a snapshot is handed to the
// check.
core::asio::awaitable<Answer> kill_check(Invocation& in) {
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto p = parts(in, false);
  if (!p) co_return std::unexpected(p.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  std::shared_ptr<ai::Ai> ai_state = *ai;
  std::string plan_id = *id;
  auto review = co_await actions::kill_check(*p->actions, std::move(ai_state), std::move(plan_id));
  if (!review) co_return std::unexpected(review.error());
  co_return as_json(*review);
}

core::asio::awaitable<Answer> kill_run(Invocation& in) {
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto p = parts(in, false);
  if (!p) co_return std::unexpected(p.error());
  // Taken out here as a pointer so the body doesn't have to capture the invocation.
  shell::App* app = &in.app();
  std::function<core::Result<core::OrderedJson>()> body = [p = *p, id = *id, app] {
    auto ctx = context(p);
    // Each payload handed to this callback goes to all event targets; the run's final result comes
    // back separately as the command's answer.
    return actions::kill_run(ctx, id, [app](const core::OrderedJson& payload) {
      app->emit("kill_progress", as_json(payload), shell::EventTarget::all());
    });
  };
  co_return co_await on_pool(in, std::move(body));
}

Answer kill_dismiss(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto p = TRY(parts(in, false));
  actions::kill_dismiss(*p.actions, id);
  return nullptr;
}

core::asio::awaitable<Answer> kill_fix(Invocation& in) {
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto fix_id = in.arg<std::string>("fixId");
  if (!fix_id) co_return std::unexpected(fix_id.error());
  auto p = parts(in, false);
  if (!p) co_return std::unexpected(p.error());
  // Runs in place rather than on the pool. Only a failure carries content; success answers null.
  if (auto fixed = actions::kill_fix(*p->actions, *id, *fix_id); !fixed)
    co_return std::unexpected(fixed.error());
  co_return nullptr;
}

}  // namespace talvick::app
