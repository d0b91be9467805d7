// The cloud providers' answer streams as their services write them (Anthropic Messages, OpenAI
// Responses, Gemini alt=sse, OpenRouter chat completions), for loopback test servers that play
// those services: text pieces with usage and the done mark, a refusal or an in-stream error, with
// LF or CRLF line ends and with or without the final blank line. CloudPeer is one TLS server (a CA
// of the run's own) standing in for all four providers' API hosts.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/settings.h"
#include "core/json.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::test {

struct CloudStream {
  std::vector<std::string> pieces;
  std::uint64_t input_tokens = 12;
  std::uint64_t output_tokens = 34;
  enum class End { Done, Refusal, Error, NoDone } end = End::Done;
  bool crlf = false;
  bool drop_last_blank_line = false;
};

inline std::string cloud_stream_body(ai::CloudProvider provider, const CloudStream& s) {
  using core::Json;
  std::vector<std::pair<std::string, std::string>> events;  // event name ("" none), data
  const auto add = [&events](std::string name, const Json& data) {
    events.emplace_back(std::move(name), data.dump());
  };
  switch (provider) {
    case ai::CloudProvider::Anthropic:
      add("message_start", {{"type", "message_start"},
                            {"message", {{"usage", {{"input_tokens", s.input_tokens}, {"output_tokens", 1}}}}}});
      for (const auto& p : s.pieces)
        add("content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
      if (s.end == CloudStream::End::Error) {
        add("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
        break;
      }
      add("message_delta",
          {{"type", "message_delta"},
           {"delta", {{"stop_reason", s.end == CloudStream::End::Refusal ? "refusal" : "end_turn"}}},
           {"usage", {{"output_tokens", s.output_tokens}}}});
      if (s.end == CloudStream::End::Done) add("message_stop", {{"type", "message_stop"}});
      break;
    case ai::CloudProvider::OpenAi:
      add("response.created", {{"type", "response.created"}});
      for (const auto& p : s.pieces) add("", {{"type", "response.output_text.delta"}, {"delta", p}});
      if (s.end == CloudStream::End::Refusal) {
        add("", {{"type", "response.refusal.delta"}, {"delta", "I can't help "}});
        add("", {{"type", "response.refusal.delta"}, {"delta", "with that."}});
        add("", {{"type", "response.refusal.done"}});
      } else if (s.end == CloudStream::End::Error) {
        add("", {{"type", "response.failed"}, {"response", {{"error", {{"message", "server overloaded"}}}}}});
      } else if (s.end == CloudStream::End::Done) {
        add("", {{"type", "response.completed"},
                 {"response", {{"usage", {{"input_tokens", s.input_tokens}, {"output_tokens", s.output_tokens}}}}}});
      }
      break;
    case ai::CloudProvider::Gemini: {
      for (std::size_t i = 0; i < s.pieces.size(); ++i) {
        Json chunk = {{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", s.pieces[i]}}})}, {"role", "model"}}}}})}};
        if (i + 1 == s.pieces.size()) {
          chunk["usageMetadata"] = {{"promptTokenCount", s.input_tokens}, {"candidatesTokenCount", s.output_tokens}};
          if (s.end == CloudStream::End::Done) chunk["candidates"][0]["finishReason"] = "STOP";
          if (s.end == CloudStream::End::Refusal) chunk["candidates"][0]["finishReason"] = "SAFETY";
        }
        add("", chunk);
      }
      if (s.end == CloudStream::End::Error) add("", {{"error", {{"code", 500}, {"message", "Internal error"}}}});
      break;
    }
    case ai::CloudProvider::OpenRouter:
      for (const auto& p : s.pieces) add("", {{"choices", Json::array({{{"delta", {{"content", p}}}}})}});
      if (s.end == CloudStream::End::Refusal)
        add("", {{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "content_filter"}}})}});
      if (s.end == CloudStream::End::Error) add("", {{"error", {{"message", "Provider returned error"}}}});
      add("", {{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", s.input_tokens}, {"completion_tokens", s.output_tokens}, {"cost", 0.0042}}}});
      if (s.end == CloudStream::End::Done) events.emplace_back("", "[DONE]");
      break;
  }
  const std::string nl = s.crlf ? "\r\n" : "\n";
  std::string out = ": stream opened" + nl + nl;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].first.empty()) out += "event: " + events[i].first + nl;
    out += "data: " + events[i].second + nl;
    if (!(s.drop_last_blank_line && i + 1 == events.size())) out += nl;
  }
  return out;
}

// The four API bases point at one loopback TLS server that answers every request with the reply
// the test set last; the requests are recorded.
class CloudPeer {
 public:
  CloudPeer()
      : server_(ca_, [this](const HttpExchange&) {
          std::lock_guard guard(mutex_);
          return reply_;
        }),
        table_([this](core::Endpoints& e) {
          e.anthropic_api = e.openai_api = e.gemini_api = e.openrouter_api = server_.origin();
          e.test.extra_ca_pem = ca_.ca_pem();
        }) {}

  void answer(HttpReply reply) {
    std::lock_guard guard(mutex_);
    reply_ = std::move(reply);
  }
  // A stream reply, sent in network pieces of `piece` bytes (0: at once).
  [[nodiscard]] static HttpReply stream(ai::CloudProvider provider, const CloudStream& s,
                                        std::size_t piece = 0) {
    HttpReply r;
    r.content_type = "text/event-stream";
    r.body = cloud_stream_body(provider, s);
    r.piece = piece;
    r.pause = std::chrono::milliseconds(piece ? 2 : 0);
    return r;
  }
  [[nodiscard]] LoopbackTlsServer& server() { return server_; }
  [[nodiscard]] TestCa& ca() { return ca_; }

 private:
  TestCa ca_;
  std::mutex mutex_;
  HttpReply reply_;
  LoopbackTlsServer server_;
  ScopedEndpoints table_;
};

}  // namespace talvick::test
