/*
 * Turns text into JSON-RPC messages and back, and cuts a byte stream into the lines that hold
 * them. A line from LineFramer can go to parse_message, whose first half applies the size and
 * depth caps and whose second half checks the shape and moves the members into a Request,
 * Notification or Response. For a text refused there, unreadable_message_id can still find the id
 * by a plain scan, and unreadable_answer_text words the reason. message_text goes the other way.
 * Only the framer keeps state between calls.
 */
#include "pipelines/mcp/jsonrpc.h"

#include <fmt/format.h>

#include <charconv>

namespace talvick::pipelines::mcp {

namespace {

core::Error bad(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// A number written 1.0 is read as floating point, so it is refused just like 1.5.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

core::Result<Message> parse_message(std::string_view text) {
  auto parsed = parse_message_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  return message_from_json(std::move(*parsed));
}

core::Result<Json> parse_message_json(std::string_view text) {
  if (text.size() > kMaxLineBytes) return std::unexpected(bad("The message is too long."));
  core::JsonReadOptions options;
  // With a repeated "id" or "method", which one counts would depend on the reader, so such a
  // message is refused.
  options.duplicates = core::DuplicateMembers::Refused;
  options.depth_limit = kMaxDepth + 1;  // the reader refuses depth_limit levels
  auto parsed = core::parse_json<Json>(text, options);
  // The reader's own text must stay in here: unreadable_answer_text searches it to recognise a
  // nesting failure.
  if (!parsed) return std::unexpected(bad("The message isn't JSON: " + parsed.error().message));
  return std::move(*parsed);
}

// Takes the value as its own so that large params and results can be moved out. Moving a member's
// value leaves the member in place, so the iterators found earlier stay valid.
core::Result<Message> message_from_json(Json v) {
  if (v.is_array()) return std::unexpected(bad("Batched messages aren't supported."));
  if (!v.is_object()) return std::unexpected(bad("The message isn't a JSON object."));
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0")
    return std::unexpected(bad("The message isn't JSON-RPC 2.0."));

  auto method = v.find("method");
  auto id = v.find("id");
  std::optional<Json> params;
  // Checked before the kind of message is known, so an answer with malformed params is refused
  // too; well-formed params on an answer are dropped.
  if (auto p = v.find("params"); p != v.end()) {
    if (!p->is_object() && !p->is_array())
      return std::unexpected(bad("The message's params are neither an object nor an array."));
    params = std::move(*p);
  }

  if (method != v.end()) {
    if (!method->is_string()) return std::unexpected(bad("The message's method isn't a text."));
    if (v.contains("result") || v.contains("error"))
      return std::unexpected(bad("The message is both a request and an answer."));
    std::string name = method->get<std::string>();
    if (id == v.end()) return Notification{std::move(name), std::move(params)};
    // An id that is present but null ends up here and is refused; only a missing id makes a
    // notification.
    if (!valid_id(*id)) return std::unexpected(bad("The request's id is neither a number nor a text."));
    return Request{std::move(*id), std::move(name), std::move(params)};
  }

  if (id == v.end()) return std::unexpected(bad("The message has neither a method nor an id."));
  // Null passes for now, because an error answer may carry it. The result branch below refuses it.
  if (!valid_id(*id) && !id->is_null())
    return std::unexpected(bad("The answer's id is neither a number nor a text."));
  auto result = v.find("result");
  auto error = v.find("error");
  // The two sides are equal when both members are present or both are missing, and either case is
  // refused.
  if ((result != v.end()) == (error != v.end()))
    return std::unexpected(bad("The answer must hold exactly one of result and error."));
  if (result != v.end()) {
    if (id->is_null()) return std::unexpected(bad("The answer's id is null."));
    return Response{std::move(*id), std::move(*result)};
  }
  if (!error->is_object()) return std::unexpected(bad("The answer's error isn't an object."));
  auto code = error->find("code");
  auto message = error->find("message");
  // A code above INT64_MAX is held as unsigned and would change its value in the signed read
  // below: 18446744073709551615 would become -1.
  if (code == error->end() || !code->is_number_integer() ||
      (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX))
    return std::unexpected(bad("The answer's error code isn't a whole number."));
  if (message == error->end() || !message->is_string())
    return std::unexpected(bad("The answer's error message isn't a text."));
  RpcError e{code->get<std::int64_t>(), message->get<std::string>(), std::nullopt};
  if (auto d = error->find("data"); d != error->end()) e.data = std::move(*d);
  return Response{std::move(*id), std::move(e)};
}

std::optional<std::int64_t> unreadable_message_id(std::string_view text) {
  std::size_t depth = 0;
  bool expect_name = false;  // in the outermost object, where a member's name comes next
  bool id_next = false;      // the member just named "id" has its value next
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      // Skips the character after a backslash, so an escaped quote doesn't end the string. Strings
      // are passed over whole, which keeps their brackets and commas out of the count.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::nullopt;
      if (depth == 1 && expect_name) {
        id_next = text.substr(start, i - start) == "id";
        expect_name = false;
      } else if (depth == 1) {
        id_next = false;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // Only an outermost object expects names, so ["id",1] never counts as having an id.
        if (depth == 0 && c == '{') expect_name = true;
        if (depth == 1) id_next = false;
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return std::nullopt;
        // The outermost value has ended, and an id in anything after it belongs to something else.
        if (--depth == 0) return std::nullopt;
        break;
      case ',':
        if (depth == 1) expect_name = true, id_next = false;
        break;
      default:
        // Colons and spaces also land in this default case and leave id_next set, so "id": -7 is
        // still found.
        if (depth == 1 && id_next && (c == '-' || (c >= '0' && c <= '9'))) {
          std::size_t end = i + (c == '-' ? 1 : 0);
          while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
          std::int64_t id = 0;
          auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, id);
          // Catches a lone minus sign and a number too large for 64 bits, such as
          // 99999999999999999999.
          if (ec != std::errc{} || ptr != text.data() + end) return std::nullopt;
          return id;
        }
        break;
    }
  }
  return std::nullopt;
}

std::string unreadable_answer_text(const core::Error& error) {
  // Depends on the reader's wording; if that changed, a nesting failure would get the general text
  // below.
  if (error.message.find("recursion limit exceeded") != std::string::npos)
    return fmt::format("its answer nests deeper than {} levels, more than Talvick reads", kMaxDepth);
  return "its answer isn't a message Talvick can read (" + error.message + ")";
}

// Written member by member rather than through a copy of the whole message: an answer may carry
// a large result, and its members are already in the order they are written.
std::string message_text(const Message& message) {
  std::string out = R"({"jsonrpc":"2.0")";
  // Writes its comma first, so the current object must already hold a member. The name isn't
  // escaped and must be plain text.
  auto member = [&out](std::string_view name, const Json& value) {
    out += ",\"";
    out += name;
    out += "\":";
    out += core::to_json_text(value);
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Request>) {
          member("id", m.id);
          out += R"(,"method":)";
          core::append_json_string(out, m.method);
          if (m.params) member("params", *m.params);
        } else if constexpr (std::is_same_v<T, Notification>) {
          out += R"(,"method":)";
          core::append_json_string(out, m.method);
          if (m.params) member("params", *m.params);
        } else {
          member("id", m.id);
          if (auto* r = std::get_if<Json>(&m.outcome)) {
            member("result", *r);
          } else {
            const auto& e = std::get<RpcError>(m.outcome);
            out += R"(,"error":{"code":)";
            out += std::to_string(e.code);
            out += R"(,"message":)";
            core::append_json_string(out, e.message);
            if (e.data) member("data", *e.data);
            out += '}';
          }
        }
      },
      message);
  out += '}';
  return out;
}

std::string describe(const RpcError& error) {
  std::string text = fmt::format("Mcp error: {}: {}", error.code, error.message);
  if (error.data) text += " (" + core::to_json_text(*error.data) + ")";
  return text;
}

// start_ marks the first byte not yet handed out, and scanned_ lets a search resume where the last
// one stopped. With "ab", "c\r", "\nde" fed in turn, scanned_ goes to 2, then 4; the line feed is
// found at 4, the line is "abc" and start_ becomes 5.
core::Result<std::optional<std::string>> LineFramer::next() {
  if (failed_) return std::unexpected(bad("The peer sent a line longer than 16 MiB."));
  auto nl = buffer_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    if (scanned_ > max_line_ + 1) {  // room for a "\r" before the line feed
      failed_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
      return std::unexpected(bad("The peer sent a line longer than 16 MiB."));
    }
    // Drop what was already handed out once it's most of the buffer.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      // Waiting until half is used keeps the bytes moved down to about the number dropped.
      // scanned_ counts from start_, so it stays right.
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::optional<std::string>();
  }
  std::size_t end = nl;
  // The first test keeps an empty line from looking at a byte before its own start.
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  if (end - start_ > max_line_) {
    failed_ = true;
    buffer_.clear();
    start_ = scanned_ = 0;
    return std::unexpected(bad("The peer sent a line longer than 16 MiB."));
  }
  std::string line = buffer_.substr(start_, end - start_);
  start_ = nl + 1;
  scanned_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace talvick::pipelines::mcp
