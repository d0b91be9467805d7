#include "app/cloud_step.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <expected>
#include <string>

#include "ai/cloud_model_choice.h"
#include "ai/cloud_router.h"
#include "ai/cloud_send.h"

namespace talvick::app {
namespace {

namespace engine = pipelines::engine;
using Answer = std::expected<std::string, std::string>;

constexpr std::string_view kStopping = "Talvick is shutting down";

// One approved send on the runtime: the header, the streamed answer collected, the usage added.
core::asio::awaitable<Answer> cloud_request_task(std::weak_ptr<ai::Ai> weak,
                                                 ai::CloudRequest request,
                                                 std::shared_ptr<std::atomic<bool>> cancel) {
  std::shared_ptr<ai::Ai> ai = weak.lock();
  if (!ai) co_return std::unexpected(std::string(kStopping));
  auto collected = std::make_shared<ai::TextCollector>();
  ai::TextSink sink = ai::text_collector(collected);
  const std::function<void()> starting;
  core::Result<ai::CloudTransmission> sent =
      co_await ai::transmit_cloud_request(*ai, request, cancel, sink, starting);
  if (!sent) co_return std::unexpected(std::move(sent.error().message));
  const ai::CloudSendResult& result = sent->result;
  if (!result)
    co_return std::unexpected(
        fmt::format("{} said: {}", request.provider_label, ai::fmt_cloud_error(result.error())));
  std::lock_guard guard(collected->mutex);
  co_return collected->text;
}

}  // namespace

ai::CloudCredentialSource cloud_credentials_source(std::weak_ptr<ai::CloudAuth> weak) {
  return [weak](const ai::CloudRequest& request)
             -> core::asio::awaitable<std::expected<ai::CloudAuthHeaders, std::string>> {
    ai::CredentialRequest wanted = ai::credential_request(request.provider, request.uses_signin());
    std::shared_ptr<ai::CloudAuth> auth = weak.lock();
    if (!auth) co_return std::unexpected(std::string("the cloud sign-ins are not set up"));
    std::expected<core::HttpHeaders, std::string> headers =
        co_await ai::fresh_signin_token(*auth, std::move(wanted));
    co_return headers;
  };
}

engine::CloudStepService cloud_step_service(std::weak_ptr<ai::Ai> ai,
                                            std::weak_ptr<ai::CloudAuth> auth,
                                            std::shared_ptr<engine::BridgeRuntime> bridges,
                                            engine::AppHost& host) {
  engine::CloudStepService service;
  service.resolve = [ai, auth](const std::string& choice)
      -> std::expected<ai::CloudSelection, std::string> {
    auto state = ai.lock();
    auto keys = auth.lock();
    if (!state || !keys) return std::unexpected(std::string(kStopping));
    return ai::validate_cloud_model(*keys, *state, choice);
  };
  service.transmit = [ai, bridges](const ai::CloudRequest& request) -> Answer {
    auto state = ai.lock();
    if (!state || !bridges) return std::unexpected(std::string(kStopping));
    // The wait outlasts the send's own limits; the send ends itself first.
    const auto& limits = state->cloud_limits;
    const auto limit = limits.connect + limits.total + std::chrono::minutes(1);
    state.reset();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto outcome = bridges->run<Answer>(
        [ai, request, cancel] { return cloud_request_task(ai, request, cancel); },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    using Kind = engine::BridgeOutcome<Answer>::Kind;
    if (outcome.kind == Kind::Answered) return std::move(*outcome.value);
    // Nobody waits for the answer any more: the transfer stops.
    cancel->store(true);
    if (outcome.kind == Kind::Failed) return std::unexpected(std::move(outcome.failure));
    if (outcome.kind == Kind::TimedOut)
      return std::unexpected(fmt::format("{} took too long to answer.", request.provider_label));
    return std::unexpected(std::string(kStopping));
  };
  service.notify = [&host](const std::string& title, const std::string& body) {
    if (auto shown = host.notify_desktop(title, body); !shown) {
      std::fprintf(stderr, "pipelines: cloud send notification failed: %s\n",
                   shown.error().message.c_str());
    }
  };
  return service;
}

bool connect_cloud_steps(engine::Pipelines& pipelines, std::shared_ptr<ai::Ai> ai,
                         std::shared_ptr<ai::CloudAuth> auth, core::Runtime& runtime) {
  if (!pipelines.host) return false;
  std::shared_ptr<engine::BridgeRuntime> bridges = pipelines.host->bridges();
  if (!bridges) bridges = std::make_shared<engine::BridgeRuntime>(runtime);
  return pipelines.host->set_cloud(
      cloud_step_service(std::move(ai), std::move(auth), std::move(bridges), *pipelines.host));
}

}  // namespace talvick::app
