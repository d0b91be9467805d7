// A Discord gateway frame as the strict JSON reader reads it whole: the reference the gateway's
// head reader is checked against (its test and its fuzzer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/shared_text.h"
#include "pipelines/engine/live_port.h"
#include "pipelines/live/discord_gateway.h"

namespace talvick::test {

inline std::optional<pipelines::live::GatewayFrame> strict_gateway_frame(std::string_view text) {
  using core::Json;
  if (text.size() > pipelines::live::kGatewayFrameMax) return std::nullopt;
  core::JsonReadOptions options;
  options.depth_limit = pipelines::live::kGatewayDepthMax;
  auto parsed = core::parse_json<Json>(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  pipelines::live::GatewayFrame frame;
  auto whole = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  frame.op = whole("op");
  frame.s = whole("s");
  if (auto t = parsed->find("t"); t != parsed->end() && t->is_string()) frame.t = t->get<std::string>();
  if (auto d = parsed->find("d"); d != parsed->end()) frame.d = *d;
  return frame;
}

// What differs between the head reader and the reference for this text; none when nothing.
inline std::optional<std::string> gateway_head_difference(std::string_view text) {
  const auto reference = strict_gateway_frame(text);
  const auto head = pipelines::live::read_gateway_head(text);
  if (head.has_value() != reference.has_value())
    return std::string(head ? "the head reader took a frame the strict reader refuses"
                            : "the head reader refused a frame the strict reader takes");
  if (!head) return std::nullopt;
  if (head->op != reference->op) return std::string("\"op\" differs");
  if (head->s != reference->s) return std::string("\"s\" differs");
  if (head->t != reference->t) return "\"t\" differs: " + head->t + " against " + reference->t;
  if (pipelines::live::read_gateway_data(*head) != reference->d) return std::string("\"d\" differs");
  for (const char* t : {"MESSAGE_CREATE", "MESSAGE_REACTION_ADD"})
    if (pipelines::live::scanned_dispatch_key(t, head->d) != pipelines::live::dispatch_key(t, reference->d) ||
        pipelines::live::head_dispatch_key(t, *head) != pipelines::live::dispatch_key(t, reference->d))
      return std::string("the repeat key of ") + t + " differs";
  if (pipelines::live::is_passed_dispatch(head->t)) {
    // The event a trigger takes for it: each member alone, then the whole record.
    const core::Json whole = {{"t", head->t}, {"d", reference->d}, {"envelopeType", "discord"}};
    // Read again from a text of its own, which the delivery takes.
    std::string owned(text), other(text);
    const auto own_head = pipelines::live::read_gateway_head(owned);
    const auto other_head = pipelines::live::read_gateway_head(other);
    if (!own_head || !other_head) return std::string("the head reader read a copy differently");
    pipelines::engine::LiveEvent event(
        pipelines::live::LiveConnections::taken_event(pipelines::live::gateway_delivery(*other_head, std::move(other))));
    auto delivery = pipelines::live::gateway_delivery(*own_head, std::move(owned));
    pipelines::engine::LiveEvent later(std::move(delivery.envelope_type), std::move(delivery.event),
                                       std::move(delivery.later));
    for (const char* name : {"t", "d", "envelopeType", "s"})
      if (later.member(name) != core::json_member(whole, name))
        return std::string("the taken event's member \"") + name + "\" differs";
    if (later.json() != whole || event.json() != whole) return std::string("the taken event differs");
  }
  return std::nullopt;
}

}  // namespace talvick::test
