// The "app" channel's line reader, as a running copy serves a second launch: any bytes a local
// program sends. The check besides no crash: the copy shows its window and answers "ok\n"
// exactly when the first line (up to a line feed, within the reader's 8 KiB) is UTF-8 and reads
// "show" once white space is trimmed from its ends; otherwise it closes without a word.
#include <utility>

#include "app/instance.h"
#include "core/text.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace asio = talvick::core::asio;
using talvick::platform::ChannelStream;

constexpr std::size_t kReadBuffer = 8192;

bool should_answer(std::string_view input) {
  std::size_t feed = input.find('\n');
  std::string_view line;
  if (feed == std::string_view::npos) {
    if (input.size() >= kReadBuffer) return false;  // the buffer fills before a line ends
    line = input;
  } else {
    if (feed >= kReadBuffer) return false;
    line = input.substr(0, feed + 1);
  }
  return talvick::core::is_valid_utf8(line) && talvick::core::trim(line) == "show";
}

std::optional<std::string> check(std::string_view input) {
  asio::io_context io(1);
  ChannelStream server(io), client(io);
  asio::local::connect_pair(server, client);
  talvick::platform::StopSignal stop;
  int shown = 0;
  asio::co_spawn(io,
                 talvick::app::handle_instance_connection(std::move(server), [&] { ++shown; },
                                                          stop.subscribe(),
                                                          std::chrono::seconds(5)),
                 asio::detached);
  std::string answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(asio::use_awaitable));
        client.shutdown(asio::socket_base::shutdown_send);
        co_await asio::async_read(client, asio::dynamic_buffer(answer),
                                  asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  io.run();
  const bool answers = should_answer(input);
  if (answers && (answer != "ok\n" || shown != 1)) return "a show request went unanswered";
  if (!answers && (!answer.empty() || shown != 0)) return "something other than show was answered";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"channel_line", check,
                             {"show", "show\n", " show\r\n", "SHOW", "\xef\xbb\xbf", "\xc2\xa0",
                              "\t", "\v", "\f", std::string(8190, 'x')},
                             {},
                             16384});
}
