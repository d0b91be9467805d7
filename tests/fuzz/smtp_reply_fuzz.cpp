// The SMTP reply reader before encryption, as the connector reads a server's greeting and its
// answers to EHLO and STARTTLS: the input is what the server sends on a real loopback TCP
// connection before it closes. Replies are read until the reader refuses or the bytes end.
// Checks besides no crash: the reader always ends (the server has closed, so its time limit
// never decides); each reply's first line is valid UTF-8 that starts with three digits, at most
// three times as long as the input (a broken byte becomes U+FFFD), and the reply's code is three
// digits; each refusal is one valid line without control characters.
#include <utility>

#include "core/asio.h"
#include "core/text.h"
#include "pipelines/mailbox/connect.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace asio = talvick::core::asio;
namespace mailbox = talvick::pipelines::mailbox;
using asio::ip::tcp;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> clean_line(std::string_view text) {
  if (!talvick::core::is_valid_utf8(text)) return "a refusal that isn't UTF-8";
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return "a refusal with a control character";
  if (text.empty()) return "a refusal without a reason";
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  static asio::io_context io(1);
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  asio::write(server, asio::buffer(input.data(), input.size()));
  server.shutdown(tcp::socket::shutdown_send);

  std::optional<std::string> failed;
  std::size_t replies = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        mailbox::PlainConnection plain{&client, {}, std::chrono::milliseconds(10'000)};
        for (;;) {
          auto reply = co_await mailbox::read_smtp_reply(plain);
          if (!reply) {
            if (reply.error().message == "The server stopped answering.")
              failed = "the reader waited on a closed connection";
            else
              failed = clean_line(reply.error().message);
            co_return;
          }
          ++replies;
          const std::string& t = reply->text;
          if (!talvick::core::is_valid_utf8(t)) failed = "a reply line that isn't UTF-8";
          else if (t.size() < 3 || !is_digit(t[0]) || !is_digit(t[1]) || !is_digit(t[2]))
            failed = "a reply line without its code";
          else if (t.size() > 3 * input.size()) failed = "a reply line longer than what was sent";
          else if (reply->code > 999) failed = "a code of more than three digits";
          if (failed || replies > input.size()) co_return;
        }
      },
      asio::detached);
  io.restart();
  io.run();
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"smtp_reply", check,
                             {"\r\n", "220 ", "220-", "250-", "250 ", "421 ", "554 ", "STARTTLS",
                              "PIPELINING", "8BITMIME", "AUTH PLAIN LOGIN", "SIZE 35882577",
                              "\xef\xbf\xbd", "\xc2\x85", std::string(4090, 'x')},
                             {},
                             16384});
}
