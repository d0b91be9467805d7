// A Socket Mode envelope as the strict JSON reader reads it whole: the reference the session's
// envelope reader (which builds no tree) is checked against, by its test and its fuzzer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/live/socket_mode.h"

namespace talvick::test {

struct StrictEnvelope {
  pipelines::live::SocketEnvelope::Kind kind = pipelines::live::SocketEnvelope::Kind::Skip;
  std::string type;
  std::string reason;
  std::string ack;
  bool deliver = false;
  std::optional<std::string> event_id;
  core::Json payload;  // null when the envelope had none
};

inline StrictEnvelope strict_socket_envelope(std::string_view text) {
  using core::Json;
  using Kind = pipelines::live::SocketEnvelope::Kind;
  StrictEnvelope out;
  auto parsed = core::parse_json<Json>(text);
  if (!parsed || !parsed->is_object()) return out;
  Json& env = *parsed;
  if (auto t = env.find("type"); t != env.end() && t->is_string()) out.type = t->get<std::string>();
  if (out.type == "hello") {
    out.kind = Kind::Hello;
    return out;
  }
  if (out.type == "disconnect") {
    out.kind = Kind::Disconnect;
    if (auto r = env.find("reason"); r != env.end() && r->is_string()) out.reason = r->get<std::string>();
    return out;
  }
  auto id = env.find("envelope_id");
  if (id == env.end() || !id->is_string()) return out;
  out.kind = Kind::Acked;
  // Compact, members in name order: "envelope_id" before "payload".
  Json ack = {{"envelope_id", id->get<std::string>()}};
  if (out.type == "slash_commands") ack["payload"] = {{"text", std::string(pipelines::live::kSlashAnswer)}};
  out.ack = ack.dump();
  out.deliver = out.type == "events_api" || out.type == "slash_commands";
  if (out.deliver) {
    if (auto p = env.find("payload"); p != env.end()) out.payload = std::move(*p);
    if (out.payload.is_object())
      if (auto e = out.payload.find("event_id"); e != out.payload.end() && e->is_string())
        out.event_id = e->get<std::string>();
  }
  return out;
}

// What differs between the session's reader and the reference for this text; none when nothing.
inline std::optional<std::string> socket_envelope_difference(std::string_view text) {
  const auto reference = strict_socket_envelope(text);
  const auto read = pipelines::live::read_socket_envelope(text);
  if (read.kind != reference.kind) return std::string("the kinds differ");
  if (read.type != reference.type)
    return "\"type\" differs: " + read.type + " against " + reference.type;
  if (read.reason != reference.reason) return "\"reason\" differs: " + read.reason + " against " + reference.reason;
  if (read.ack != reference.ack) return "the acknowledgement differs: " + read.ack + " against " + reference.ack;
  if (read.deliver != reference.deliver) return std::string("the delivery differs");
  if (read.event_id != reference.event_id) return std::string("\"event_id\" differs");
  if (read.deliver && pipelines::live::read_socket_payload(text, read) != reference.payload)
    return std::string("the payload differs");
  return std::nullopt;
}

}  // namespace talvick::test
