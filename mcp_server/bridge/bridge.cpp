#include "mcp_server/bridge/bridge.h"

#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/asio.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "core/text.h"
#include "mcp_server/bridge/launcher.h"
#include "pipelines/mcp/jsonrpc.h"
#include "platform/channel.h"

namespace talvick::mcp_server::bridge {

namespace asio = core::asio;
using core::Json;

std::string hello_line(std::string_view launcher) {
  core::OrderedJson hello = core::OrderedJson::object();
  hello["talvickMcpBridge"] = 1;
  hello["launcher"] = launcher;
  return core::to_json_text(hello) + "\n";
}

namespace {

// The id of a request (an object with a "method" and an id that isn't null), else none.
std::optional<Json> request_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || id->is_null() || !message.contains("method")) return std::nullopt;
  return *id;
}

// The bridge's own answer to the request with `id`, for when Talvick can't give one.
std::string refusal_for(const Json& id, std::string_view message = kNotAccepting) {
  return error_line(id, -32000, message);
}

}  // namespace

// Scanned, not parsed: answers may be large.
std::optional<std::string> answer_id(std::string_view line) {
  // Spaced as a request line may be: the same blanks around it are let go.
  core::JsonScanner scan(core::trim(line));
  std::optional<std::string_view> id_text;
  bool method = false;
  const bool read = scan.document([&] {
    if (scan.peek() != '{') return false;
    return scan.object([&](std::string_view name) {
      if (name == "method") method = true;
      if (name != "id") return scan.skip();
      const std::size_t begin = scan.pos();
      if (!scan.skip()) return false;
      id_text = scan.since(begin);
      return true;
    });
  });
  if (!read || method || !id_text) return std::nullopt;
  auto id = core::parse_json<Json>(*id_text);
  if (!id || id->is_null()) return std::nullopt;
  return id->dump();
}

std::string error_line(const Json& id, int code, std::string_view message) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = {{"code", code}, {"message", message}};
  return core::to_json_text(answer) + "\n";
}

std::optional<std::string> refusal_line(std::string_view line, std::string_view message) {
  auto parsed = core::parse_json<Json>(core::trim(line));
  if (!parsed) return std::nullopt;
  auto id = request_id(*parsed);
  if (!id) return std::nullopt;
  return refusal_for(*id, message);
}

namespace {
// An id or a method longer than this is not one the bridge tells apart.
constexpr std::size_t kKeptValueBytes = 256;
// Room for "method" with every letter escaped.
constexpr std::size_t kKeptNameBytes = 64;
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void OverlongLine::feed(std::string_view bytes) {
  for (char c : bytes) byte(c);
}

void OverlongLine::keep(char c) {
  if (!capturing_) return;
  if (value_.size() < kKeptValueBytes + 1) value_.push_back(c);
}

void OverlongLine::begin_value(char first) {
  at_ = At::InValue;
  // Of the method, only whether it is a text matters; of the id, its value.
  if (key_ == "method") method_ = first == '"';
  capturing_ = key_ == "id";
  value_.clear();
}

void OverlongLine::end_value() {
  if (capturing_) id_ = value_.size() <= kKeptValueBytes ? value_ : std::string();  // "": not told apart
  capturing_ = false;
}

// Only the members of the top-level object are followed; what nests deeper is counted, not read.
void OverlongLine::byte(char c) {
  if (at_ == At::Other) return;
  if (in_string_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    if (in_key_) {
      if (!in_string_) {
        in_key_ = false;
        at_ = At::Colon;
        // A name written with escapes is read as the parser reads it.
        if (key_.find('\\') != std::string::npos) {
          std::string name;
          if (key_.size() <= kKeptNameBytes)
            if (auto d = core::parse_json<Json>('"' + key_ + '"'); d && d->is_string()) name = d->get<std::string>();
          key_ = std::move(name);
        }
      } else if (key_.size() <= kKeptNameBytes) {
        key_.push_back(c);
      }
    } else {
      keep(c);
    }
    return;
  }
  if (json_space(c)) {
    if (depth_ > 1) keep(c);
    return;
  }
  if (depth_ == 0) {
    if (at_ != At::Start || c != '{') {
      at_ = At::Other;
      return;
    }
    depth_ = 1;
    at_ = At::Key;
    return;
  }
  if (depth_ == 1) {
    switch (at_) {
      case At::Key:
        if (c == '}') {
          depth_ = 0;
          at_ = At::After;
        } else if (c == '"') {
          in_string_ = in_key_ = true;
          key_.clear();
        } else {
          at_ = At::Other;
        }
        return;
      case At::Colon:
        at_ = c == ':' ? At::Value : At::Other;
        return;
      case At::Value:
        begin_value(c);
        break;  // the value's first byte is read below
      case At::InValue:
        if (c == ',' || c == '}') {
          end_value();
          at_ = c == ',' ? At::Key : At::After;
          if (c == '}') depth_ = 0;
          return;
        }
        break;
      default:
        at_ = At::Other;
        return;
    }
  }
  keep(c);
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if ((c == '}' || c == ']') && depth_ > 1) {
    --depth_;
  }
}

std::optional<std::string> OverlongLine::answer() const {
  auto told = [](const std::optional<std::string>& raw) -> std::optional<Json> {
    if (!raw) return std::nullopt;
    auto v = core::parse_json<Json>(*raw);
    if (!v) return Json();
    return std::move(*v);
  };
  const auto id = told(id_);
  const bool request = method_ && *method_;
  const bool valid_id = id && (id->is_string() || id->is_number_integer());
  if (request && valid_id) return error_line(*id, -32600, kTooLarge);
  // A notification is owed nothing, nor an answer to something the bridge never asked.
  if ((request && !id) || (!method_ && id && !id->is_null())) return std::nullopt;
  return error_line(Json(), -32600, kTooLarge);
}

namespace {

// Standard output, shared by the pumps and the refusals: one whole line and a flush at a time.
struct Output {
  std::mutex mutex;
  bool failed = false;
  bool write_line(std::string_view line) {
    std::lock_guard lock(mutex);
    if (failed) return false;
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

struct Connection {
  explicit Connection(platform::ChannelStream s) : stream(std::move(s)) {}
  platform::ChannelStream stream;
  bool alive = true;
  // The answer to a replayed "initialize" is the bridge's own: it is not passed on.
  bool drop_replay_answer = false;
  // The requests passed on and not answered yet, by id (as `Json::dump` writes it).
  std::map<std::string, Json> unanswered;
  // What the bridge answers for Talvick on this connection: that it isn't accepting AI apps, or,
  // once the listener said every place is taken, that too many are connected.
  std::string_view refusal = kNotAccepting;

  // Answers what Talvick was sent and didn't answer before the connection ended, as when it
  // isn't running.
  void refuse_unanswered(Output& out) {
    for (const auto& [text, id] : unanswered) (void)out.write_line(refusal_for(id, refusal));
    unanswered.clear();
  }
};

// The id of a replayed "initialize"; the AI app never sees it.
constexpr std::string_view kReplayId = "talvick-bridge-replay";

bool is_replay_answer(std::string_view line) {
  if (line.find(kReplayId) == std::string_view::npos) return false;
  auto parsed = core::parse_json<Json>(line);
  return parsed && parsed->is_object() && parsed->contains("id") && (*parsed)["id"] == kReplayId;
}

asio::awaitable<void> bridge_pump_task(std::shared_ptr<Connection> connection, std::shared_ptr<Output> out) {
  pipelines::mcp::LineFramer framer(kMaxLineBytes);
  std::string chunk(8192, '\0');
  for (;;) {
    auto line = framer.next();
    if (!line) break;
    if (*line) {
      if (!core::is_valid_utf8(**line)) break;
      if (**line == kBusyLine) {
        connection->refusal = kTooManyApps;
        continue;
      }
      if (connection->drop_replay_answer && is_replay_answer(**line)) {
        connection->drop_replay_answer = false;
        continue;
      }
      if (!connection->unanswered.empty())
        if (auto id = answer_id(**line)) connection->unanswered.erase(*id);
      if (!out->write_line(**line + "\n")) break;
      continue;
    }
    auto [ec, n] = co_await connection->stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    framer.feed(std::string_view(chunk.data(), n));
  }
  connection->alive = false;
  connection->refuse_unanswered(*out);
}

// A new connection after an earlier one has ended (Talvick restarted) is a new session on the
// application's side: the AI app's "initialize" is sent again first, so that the app is known by
// the same name there and needn't pair again.
std::optional<std::string> replay_lines(const std::optional<std::string>& initialize) {
  if (!initialize) return std::nullopt;
  auto parsed = core::parse_json<Json>(core::trim(*initialize));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  (*parsed)["id"] = kReplayId;
  return core::to_json_text(*parsed) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
}

asio::awaitable<std::shared_ptr<Connection>> connect(const std::string& launcher, std::shared_ptr<Output> out,
                                                     std::optional<std::string> replay) {
  auto token = platform::read_channel_token(platform::ChannelKind::Mcp);
  if (!token) co_return nullptr;
  auto path = platform::channel_socket_path(platform::ChannelKind::Mcp, *token);
  if (!path) co_return nullptr;
  auto connecting = platform::connect_channel_pipe(*path);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return nullptr;
  auto connection = std::make_shared<Connection>(std::move(*stream));
  const std::string hello = hello_line(launcher);
  auto [ec, n] = co_await asio::async_write(connection->stream, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return nullptr;
  if (replay) {
    connection->drop_replay_answer = true;
    auto [rec, rn] = co_await asio::async_write(connection->stream, asio::buffer(*replay),
                                                asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return nullptr;
  }
  asio::co_spawn(co_await asio::this_coro::executor, bridge_pump_task(connection, out), asio::detached);
  co_return connection;
}

// Standard input, read on the relay's own thread as its lines are wanted: the AI app's writes
// wait in the pipe while a line is being passed on, so none is lost and none waits on another
// thread to be handed over.
class InputLines {
 public:
  explicit InputLines(asio::any_io_executor ex) : in_(ex) {
    boost::system::error_code ec;
    flags_ = ::fcntl(STDIN_FILENO, F_GETFL);
    in_.assign(STDIN_FILENO, ec);
    open_ = !ec;  // no standard input at all reads as its end
  }
  ~InputLines() {
    if (open_) (void)in_.release();
    // Left as it was found: the descriptor may be shared with whoever started the bridge.
    if (flags_ >= 0) (void)::fcntl(STDIN_FILENO, F_SETFL, flags_);
  }

  // The next line into `line` (line end included); false at the end of the input or a read
  // failure. A line past the limit is read to its end but not kept: `overlong`, and what it says
  // of itself is read into `head` as it passes.
  asio::awaitable<bool> next(std::string& line, bool& overlong, OverlongLine& head) {
    line.clear();
    overlong = false;
    for (;;) {
      if (at_ == have_) {
        if (!open_) co_return !line.empty() || overlong;
        auto [ec, n] = co_await in_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
          open_ = false;
          (void)in_.release();
          co_return !line.empty() || overlong;
        }
        have_ = n;
        at_ = 0;
      }
      const char* start = buf_.data() + at_;
      const void* nl = std::memchr(start, '\n', have_ - at_);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : have_ - at_;
      if (!overlong && line.size() + take > kMaxLineBytes) {
        overlong = true;
        head = OverlongLine();
        head.feed(line);
        line.clear();
        line.shrink_to_fit();
      }
      if (overlong) head.feed(std::string_view(start, take));
      else line.append(start, take);
      at_ += take;
      if (nl) co_return true;
    }
  }

 private:
  asio::posix::stream_descriptor in_;
  int flags_ = -1;
  bool open_ = false;
  std::array<char, 65536> buf_{};
  std::size_t have_ = 0, at_ = 0;
};

asio::awaitable<void> mcp_bridge_client(std::string launcher, std::shared_ptr<Output> out) {
  std::shared_ptr<Connection> current;
  std::optional<std::string> initialize;  // the AI app's last "initialize" line
  InputLines input(co_await asio::this_coro::executor);
  std::string line;
  bool overlong = false;
  OverlongLine head;
  while (co_await input.next(line, overlong, head)) {
    // A line that can't be passed on is answered here, and the AI app's session goes on.
    if (overlong) {
      if (auto answer = head.answer()) (void)out->write_line(*answer);
      continue;
    }
    if (!core::is_valid_utf8(line)) {
      (void)out->write_line(error_line(Json(), -32700, kNotUtf8));
      continue;
    }
    if (core::trim(line).empty()) continue;
    auto parsed = core::parse_json<Json>(core::trim(line));
    const std::optional<Json> id = parsed ? request_id(*parsed) : std::nullopt;
    const bool is_initialize = parsed && parsed->is_object() && parsed->value("method", Json()) == "initialize";
    if (!current || !current->alive) {
      if (current) {
        boost::system::error_code ignored;
        current->stream.close(ignored);
      }
      auto connecting = connect(launcher, out, is_initialize ? std::nullopt : replay_lines(initialize));
      current = co_await std::move(connecting);
    }
    bool sent = false;
    std::string_view refusal = kNotAccepting;
    if (current) {
      auto [wec, n] = co_await asio::async_write(current->stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      sent = !wec && n == line.size();
      if (!sent) {
        refusal = current->refusal;
        boost::system::error_code ignored;
        current->stream.close(ignored);
        current.reset();
      }
    }
    if (sent && is_initialize) initialize = line;
    if (sent && id) {
      current->unanswered.insert_or_assign(id->dump(), *id);
      // The connection may have ended while the line was written: then nothing will answer it.
      if (!current->alive) current->refuse_unanswered(*out);
    }
    // A request the AI app cancels gets no answer from Talvick, and none is owed for it.
    if (sent && !id && parsed && parsed->is_object() && parsed->value("method", Json()) == "notifications/cancelled") {
      auto params = parsed->find("params");
      if (params != parsed->end() && params->is_object() && params->contains("requestId"))
        current->unanswered.erase(params->at("requestId").dump());
    }
    if (!sent && id) (void)out->write_line(refusal_for(*id, refusal));
    // A batch (the 2025-03-26 protocol's) is refused as one: an array of its requests' refusals.
    if (!sent && parsed && parsed->is_array()) {
      std::string answers;
      for (const auto& element : *parsed)
        if (auto element_id = request_id(element)) {
          std::string one = refusal_for(*element_id, refusal);
          one.pop_back();  // its line feed
          answers += (answers.empty() ? "[" : ",") + one;
        }
      if (!answers.empty()) (void)out->write_line(answers + "]\n");
    }
  }
  if (current) {
    boost::system::error_code ignored;
    current->stream.close(ignored);
  }
}

}  // namespace

int mcp_bridge_main() {
  const std::string launcher = find_launcher(proc_process_lookup(), static_cast<std::uint32_t>(::getpid()));
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (...) {
    return 1;
  }
  // One thread does it all: standard input, the connection, its pump and standard output. Each
  // request then costs the AI app no more wake-ups here than the two ends of the pipe.
  asio::co_spawn(*io, mcp_bridge_client(launcher, std::make_shared<Output>()), asio::detached);
  io->run();
  return 0;
}

}  // namespace talvick::mcp_server::bridge
