#include "app/cloud_commands.h"

#include <cstdlib>

#include "ai/cloud_credentials.h"
#include "ai/cloud_questions.h"
#include "ai/cloud_send.h"
#include "ai/describe.h"
#include "ai/machine_snapshot.h"
#include "app/cloud_auth_commands.h"
#include "core/text.h"
#include "core/time.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "pipelines/ask/ask.h"
#include "pipelines/engine/pipelines_state.h"
#include "shell/app.h"

namespace talvick::app {

namespace {

constexpr std::string_view kNoSample = "no sample yet";

Answer view_answer(const ai::PreparedCloudView& view) {
  auto json = ai::cloud_preview_to_json(view);
  if (!json) return std::unexpected(json.error());
  return core::Json::parse(json->dump());
}

// What every prepare starts from: the provider, its chosen model and credential, the settings
// copy and the preview switch as they were when the prepare began.
struct PrepareStart {
  ai::AiSettings settings;
  ai::CloudProvider provider = ai::CloudProvider::Anthropic;
  const ai::CloudModel* model = nullptr;
  bool preview_skipped = false;
  std::optional<ai::KeyStatus> key;
};

core::Result<PrepareStart> prepare_start(ai::Ai& ai, ai::CloudAuth& auth,
                                         std::optional<ai::CloudProvider> provider) {
  PrepareStart start;
  start.settings = ai::ai_settings_snapshot(ai);
  if (provider) start.settings.cloud_provider = *provider;
  const auto choice = ai::settings_cloud_model(start.settings);
  start.provider = choice.provider;
  start.model = choice.model;
  start.preview_skipped = ai.preview_skipped.load();
  start.key = TRY(ai::cloud_key_status(auth, start.provider));
  return start;
}

// The view of a provider without a credential: no request, nothing kept.
ai::PreparedCloudView no_credential_view(const PrepareStart& start) {
  ai::PreparedCloudRequest view;
  view.provider = start.provider;
  view.provider_label = std::string(ai::cloud_provider_label(start.provider));
  view.preview_skipped = start.preview_skipped;
  return view;
}

ai::CloudRequestOptions request_options(const PrepareStart& start,
                                        const std::optional<ai::IdentifyingStrings>& identifying,
                                        std::uint64_t now_ms) {
  ai::CloudRequestOptions options;
  options.auth = start.key->kind;
  options.auth_label = start.key->label;
  options.identifying = identifying;
  options.google_project = start.settings.google_project;
  options.now_ms = now_ms;
  return options;
}

std::optional<ai::IdentifyingStrings> identifiers_to_remove(const PrepareStart& start) {
  if (start.settings.cloud_keep_identifiers) return std::nullopt;
  return ai::identifying_strings();
}

// HOME, else USERPROFILE; none when neither is set (or not UTF-8).
std::optional<std::string> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value && core::is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The system text of a question about pipelines: the same picture the local chat is given, one
// pipeline's when the question is about it, else the overview, with identifying strings removed.
core::Result<std::string> pipelines_system_text(
    Invocation& in, const std::optional<std::string>& pipeline_id, bool focus,
    const std::optional<ai::IdentifyingStrings>& identifying,
    std::vector<std::string>& redactions) {
  auto p = in.states().get<pipelines::engine::Pipelines>();
  if (!p) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
  const auto now = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms()));
  const bool one = focus && pipeline_id;
  core::Json picture = one ? TRY(pipelines::ask::ask_pipeline_context(*p, *pipeline_id, now))
                           : TRY(pipelines::ask::ask_pipelines_overview(*p, pipeline_id, now));
  if (identifying) picture = ai::redact_json(picture, *identifying, redactions);
  return one ? pipelines::ask::append_pipeline_json(picture)
             : pipelines::ask::pipelines_overview_text(picture);
}

}  // namespace

Answer cloud_prepare(Invocation& in) {
  auto messages = TRY(in.arg_as("messages", ai::read_chat_messages));
  const auto topic = TRY(in.optional_arg<std::string>("topic"));
  const auto pipeline_id = TRY(in.optional_arg<std::string>("pipelineId"));
  const auto focus = TRY(in.optional_arg<bool>("focus"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  auto latest = TRY(in.state<monitor::LatestSnapshot>("latest"));
  auto history = TRY(in.state<monitor::History>("history"));
  const auto start = TRY(prepare_start(*ai, *auth, std::nullopt));
  if (!start.key) return view_answer(no_credential_view(start));

  const auto identifying = identifiers_to_remove(start);
  const std::uint64_t now = ai::price_clock_ms();
  std::string id = "cloud-" + std::to_string(now) + "-" + std::to_string(messages.size());
  std::vector<std::string> redactions;
  std::string system;
  if (topic && *topic == "pipelines") {
    system =
        TRY(pipelines_system_text(in, pipeline_id, focus.value_or(false), identifying, redactions));
  } else {
    const monitor::LatestSnapshot::Ref snapshot = latest->copy();
    if (!snapshot) return core::fail(core::ErrorKind::Unavailable, std::string(kNoSample));
    const auto digest = monitor::history_digest(*history, snapshot->timestamp_ms);
    core::Json summary = ai::machine_snapshot_for_ai(*snapshot, digest);
    if (identifying) summary = ai::redact_json(summary, *identifying, redactions);
    system = ai::machine_system_text(core::to_json_text(summary));
  }

  std::vector<ai::CloudMessage> sent;
  sent.reserve(messages.size());
  for (auto& m : messages) sent.push_back({std::move(m.role), std::move(m.content)});
  auto request = ai::build_cloud_request(std::move(id), *start.model, std::move(system), std::move(sent),
                                         std::move(redactions), request_options(start, identifying, now));
  return view_answer(ai::remember_cloud_preview(*ai, std::move(request), start.preview_skipped));
}

Answer cloud_check_questions(Invocation&) {
  core::Json list = core::Json::array();
  for (const auto& q : ai::check_questions()) list.push_back({{"id", q.id}, {"text", q.text}});
  return list;
}

Answer cloud_check_prepare(Invocation& in) {
  auto subject = TRY(in.arg_as("subject", ai::read_subject));
  auto question_id = TRY(in.arg<std::string>("questionId"));
  auto provider = TRY(in.optional_arg_as("provider", parse_provider_arg));
  const ai::CheckQuestion* question = ai::find_check_question(question_id);
  if (!question) return core::fail(core::ErrorKind::InvalidInput, "unknown question");
  auto ai = TRY(in.state<ai::Ai>("ai"));
  auto auth = TRY(in.state<ai::CloudAuth>("cloudAuth"));
  auto latest = TRY(in.state<monitor::LatestSnapshot>("latest"));
  auto history = TRY(in.state<monitor::History>("history"));
  const auto start = TRY(prepare_start(*ai, *auth, provider));
  if (!start.key) return view_answer(no_credential_view(start));

  const monitor::LatestSnapshot::Ref snapshot = latest->copy();
  if (!snapshot) return core::fail(core::ErrorKind::Unavailable, std::string(kNoSample));
  auto found = ai::find_app_in_snapshot(*snapshot, subject);
  if (!found) return core::fail(core::ErrorKind::NotFound, "it isn't running any more");
  const auto home = home_folder();
  core::Json facts = ai::describe_facts(snapshot->apps, subject, found->app->name, found->processes, home);

  std::optional<core::Json> opinion;
  const std::uint64_t now = ai::price_clock_ms();
  const std::string key = ai::description_key(subject, found->processes);
  if (auto d = ai::parse_description(ai::cached_description(*history, key, now)))
    opinion = ai::description_to_json(std::move(*d));
  facts = ai::check_facts(std::move(facts), home, opinion);

  const auto identifying = identifiers_to_remove(start);
  std::string id = "check-" + std::to_string(now);
  std::vector<std::string> redactions;
  if (identifying) facts = ai::redact_json(facts, *identifying, redactions);
  std::vector<ai::CloudMessage> messages{{"user", ai::check_user_message(question->text, facts)}};
  auto request = ai::build_cloud_request(std::move(id), *start.model, ai::check_system_text(),
                                         std::move(messages), std::move(redactions),
                                         request_options(start, identifying, now));
  return view_answer(ai::remember_cloud_preview(*ai, std::move(request), start.preview_skipped));
}

Answer cloud_discard(Invocation& in) {
  auto request_id = TRY(in.arg<std::string>("requestId"));
  auto ai = TRY(in.state<ai::Ai>("ai"));
  (void)ai::take_kept_request(*ai, request_id);
  return nullptr;
}

core::asio::awaitable<Answer> cloud_send(Invocation& in) {
  ai::CloudSendArgs args;
  auto request_id = in.arg<std::string>("requestId");
  if (!request_id) co_return std::unexpected(request_id.error());
  auto chat_id = in.arg<std::string>("chatId");
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto skip = in.arg<bool>("skipPreviewFromNow");
  if (!skip) co_return std::unexpected(skip.error());
  args.request_id = std::move(*request_id);
  args.chat_id = std::move(*chat_id);
  args.skip_preview_from_now = *skip;
  auto state = in.state<ai::Ai>("ai");
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<ai::Ai> ai = *state;
  shell::App& app = in.app();
  // An event that can't be emitted is dropped; the send goes on.
  auto sent = co_await ai::cloud_send(*ai, std::move(args),
                                      [&app](const core::Json& payload) { app.emit("ai_chat", payload); });
  if (!sent) co_return std::unexpected(sent.error());
  co_return nullptr;
}

}  // namespace talvick::app
