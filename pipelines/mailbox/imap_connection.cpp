#include "pipelines/mailbox/imap_connection.h"

#include <fmt/format.h>

#include <array>

#include "pipelines/mailbox/ascii.h"
#include "pipelines/mailbox/server_text.h"

namespace talvick::pipelines::mailbox {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

MailError imap_error(const ImapFailure& failure, std::string_view context) {
  using Kind = ImapFailure::Kind;
  switch (failure.kind) {
    case Kind::Io:
      return mail_error(MailErrorKind::Connection,
                        fmt::format("The connection broke ({}).", failure.text));
    case Kind::Closed:
      return mail_error(MailErrorKind::Connection, "The mail server hung up.");
    case Kind::TimedOut:
      return mail_error(MailErrorKind::Connection, "The mail server stopped answering.");
    case Kind::Refused: {
      std::string low = lower_ascii(failure.text);
      MailErrorKind kind = MailErrorKind::Other;
      if (contains_any(low, {"[unavailable]", "[limit]", "too many", "try again", "throttl"}))
        kind = MailErrorKind::Busy;
      else if (contains_any(low, {"[nonexistent]", "doesn't exist", "does not exist", "no such",
                                  "not found"}))
        kind = MailErrorKind::NotFound;
      return mail_error(kind, fmt::format("{}: {}", context,
                                          failure.text.empty() ? "the server gave no reason"
                                                               : server_text(failure.text)));
    }
    case Kind::Protocol:
      break;
  }
  return mail_error(MailErrorKind::Other, fmt::format("{}: {}", context, server_text(failure.text)));
}

MailError imap_error(const ImapFailure& failure, std::string_view unsent_context,
                     std::string_view context) {
  return imap_error(failure, failure.unsent ? unsent_context : context);
}

ImapConnection::ImapConnection(MailConnection connection) : conn_(std::move(connection)) {}

ImapFailure ImapConnection::io_failure(const boost::system::error_code& ec) const {
  if (*timed_out_) return {ImapFailure::Kind::TimedOut, "", ""};
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset)
    return {ImapFailure::Kind::Closed, "", ""};
  return {ImapFailure::Kind::Io, ec.message(), ""};
}

std::unique_ptr<Deadline> ImapConnection::limit(milliseconds duration) {
  *timed_out_ = false;
  auto flag = timed_out_;
  auto* socket = &conn_.stream->lowest_layer();
  return std::make_unique<Deadline>(socket->get_executor(), duration, [flag, socket] {
    *flag = true;
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
}

ImapFailure ImapConnection::broke(ImapFailure failure) {
  broken_ = true;
  // Half a response stays unread; nothing after it can be trusted to start a response.
  buffer_.clear();
  offset_ = 0;
  return failure;
}

asio::awaitable<ImapOutcome<ImapResponse>> ImapConnection::read_response(std::size_t max_literal) {
  if (broken_)
    co_return std::unexpected(
        ImapFailure{ImapFailure::Kind::Protocol, "the connection broke on an earlier answer", ""});
  auto over_budget = [] {
    return ImapFailure{
        ImapFailure::Kind::Protocol,
        fmt::format("the server's answers to one command passed {} MiB", kAnswerMax >> 20), ""};
  };
  ParseLimits limits;
  limits.max_literal = max_literal;
  std::array<char, 64 * 1024> block{};
  for (;;) {
    std::string_view pending = std::string_view(buffer_).substr(offset_);
    if (!pending.empty()) {
      auto out = parse_response(pending, limits);
      if (out.state == ParseOutcome::State::Done) {
        std::size_t cost = out.consumed + out.values * sizeof(ImapValue);
        if (cost > answer_budget_) co_return std::unexpected(broke(over_budget()));
        answer_budget_ -= cost;
        offset_ += out.consumed;
        if (offset_ == buffer_.size()) {
          buffer_.clear();
          offset_ = 0;
        }
        co_return std::move(out.response);
      }
      if (out.state == ParseOutcome::State::Failed)
        co_return std::unexpected(broke(ImapFailure{ImapFailure::Kind::Protocol, out.error, ""}));
      // Read until the buffer holds what the parser asked for, within what the command may take.
      if (out.wanted > answer_budget_) co_return std::unexpected(broke(over_budget()));
      std::size_t goal = offset_ + out.wanted;
      if (offset_ > 0 && offset_ * 2 > buffer_.size()) {
        buffer_.erase(0, offset_);
        goal -= offset_;
        offset_ = 0;
      }
      while (buffer_.size() < goal) {
        if (auto more = co_await read_more(block); !more)
          co_return std::unexpected(broke(more.error()));
      }
      continue;
    }
    if (auto more = co_await read_more(block); !more)
      co_return std::unexpected(broke(more.error()));
  }
}

asio::awaitable<ImapOutcome<void>> ImapConnection::read_more(std::span<char> block) {
  auto [ec, n] = co_await conn_.stream->async_read_some(asio::buffer(block.data(), block.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_failure(ec));
  if (n == 0) co_return std::unexpected(ImapFailure{ImapFailure::Kind::Closed, "", ""});
  buffer_.append(block.data(), n);
  bytes_read_ += n;
  co_return ImapOutcome<void>{};
}

asio::awaitable<ImapOutcome<void>> ImapConnection::write_raw(std::string_view bytes) {
  if (broken_)
    co_return std::unexpected(
        ImapFailure{ImapFailure::Kind::Protocol, "the connection broke on an earlier answer", ""});
  auto [ec, n] = co_await asio::async_write(*conn_.stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(broke(io_failure(ec)));
  if (n != bytes.size())
    co_return std::unexpected(broke(ImapFailure{ImapFailure::Kind::Io, "nothing was written", ""}));
  co_return ImapOutcome<void>{};
}

asio::awaitable<ImapOutcome<std::vector<ImapResponse>>> ImapConnection::run(
    const ImapCommand& command, std::size_t max_literal,
    std::optional<std::string> continuation_reply) {
  std::string tag = tagger_.next();
  std::vector<ImapResponse> untagged;
  answer_budget_ = kAnswerMax;
  auto completion = [&](ImapResponse&& r) -> ImapOutcome<std::vector<ImapResponse>> {
    if (r.status == "OK") return std::move(untagged);
    return std::unexpected(
        ImapFailure{ImapFailure::Kind::Refused, refusal_text(r), r.status, response_code_atom(r)});
  };

  auto unsent = [](ImapFailure f) {
    f.unsent = true;
    return f;
  };
  std::size_t piece = 0;
  std::string line = tag + " " + command.pieces[0];
  for (;;) {
    line += "\r\n";
    if (auto w = co_await write_raw(line); !w) co_return std::unexpected(unsent(w.error()));
    if (piece == command.literals.size()) break;
    // Wait for the server to ask for the literal.
    for (;;) {
      auto r = co_await read_response(max_literal);
      if (!r) co_return std::unexpected(r.error());
      if (r->kind == ResponseKind::Continuation) break;
      if (r->kind == ResponseKind::Tagged && r->tag == tag) co_return completion(std::move(*r));
      if (r->kind == ResponseKind::Untagged) untagged.push_back(std::move(*r));
    }
    if (auto w = co_await write_raw(command.literals[piece]); !w)
      co_return std::unexpected(unsent(w.error()));
    ++piece;
    line = command.pieces[piece];
  }

  for (;;) {
    auto r = co_await read_response(max_literal);
    if (!r) co_return std::unexpected(r.error());
    switch (r->kind) {
      case ResponseKind::Continuation:
        if (!continuation_reply)
          co_return std::unexpected(broke(ImapFailure{
              ImapFailure::Kind::Protocol, "the server asked for more when nothing was due", ""}));
        if (auto w = co_await write_raw(*continuation_reply + "\r\n"); !w)
          co_return std::unexpected(w.error());
        break;
      case ResponseKind::Tagged:
        if (r->tag == tag) co_return completion(std::move(*r));
        break;  // another command's completion: not ours
      case ResponseKind::Untagged:
        untagged.push_back(std::move(*r));
        break;
    }
  }
}

asio::awaitable<void> ImapConnection::close(milliseconds limit_ms) {
  if (!conn_.stream) co_return;
  // A broken connection gets no goodbye: the server may never answer it.
  if (!broken_) {
    auto guard = limit(limit_ms);
    auto [ec] = co_await conn_.stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  boost::system::error_code ignored;
  conn_.stream->lowest_layer().close(ignored);
}

}  // namespace talvick::pipelines::mailbox
