// The other process of the channel and single-instance tests. It prints one line per thing that
// happened, so a test can tell what a second program of the same (or another) user saw.
//
//   token <kind>            waits for a line on stdin, then reads or first writes the token; prints
//   it claim <kind>            claims the channel; prints "listening <path>", "already-listening",
//                           "name-held" or "other: <text>"; a listener answers every line it
//                           reads with "echo:<line>" until stdin ends
//   client <kind> <line>    connects as a checked client and prints "answer: <line>" or "error:
//   <text>" connect <path> <line>   the same, at a given socket path raw <path> <line> connects
//   without any check, writes the line and prints "got: <bytes>"
//                           or "closed" (nothing came back before the end of the stream)
//   listen-raw <path>       a plain listening socket that never accepts; prints "listening", then
//                           waits for the end of stdin
//   start                   waits for a line on stdin, runs the single-instance claim loop and
//   prints
//                           "running", "handed-over", "no-answer" or "without"; the running copy
//                           serves the "app" channel, prints "shown" for each show request and
//                           quits at the end of stdin
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/instance.h"
#include "app/states.h"
#include "core/runtime.h"
#include "platform/channel.h"

namespace {

using namespace talvick;
namespace asio = core::asio;
using platform::ChannelKind;

void say(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
}

std::optional<ChannelKind> kind_of(std::string_view name) {
  if (name == "tabs") return ChannelKind::Tabs;
  if (name == "mcp") return ChannelKind::Mcp;
  if (name == "app") return ChannelKind::App;
  return std::nullopt;
}

void wait_for_stdin_end() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

asio::awaitable<void> echo_loop(platform::ChannelListener listener) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto pipe = co_await platform::check_pipe_client_user(listener);
    if (!pipe) co_return;
    asio::co_spawn(
        ex,
        [](platform::ChannelStream s) -> asio::awaitable<void> {
          std::string buf;
          auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::string answer = "echo:" + buf.substr(0, n);
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        }(std::move(*pipe)),
        asio::detached);
  }
}

int claim(ChannelKind kind) {
  auto l = platform::claim_channel_pipe(kind);
  if (!l) {
    switch (l.error().kind) {
      case platform::ChannelError::Kind::AlreadyListening:
        say("already-listening");
        break;
      case platform::ChannelError::Kind::NameHeld:
        say("name-held");
        break;
      case platform::ChannelError::Kind::Other:
        say("other: " + l.error().text);
        break;
    }
    return 0;
  }
  say("listening " + l->path().native());
  core::Runtime rt(2, 1);
  rt.spawn(echo_loop(std::move(*l)));
  wait_for_stdin_end();
  rt.shutdown();
  return 0;
}

int client(const std::filesystem::path& path, const std::string& line) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [](std::filesystem::path p, std::string l) -> asio::awaitable<void> {
        auto pipe = co_await platform::connect_channel_pipe(p);
        if (!pipe) {
          say("error: " + pipe.error().message);
          co_return;
        }
        std::string out = l + "\n";
        co_await asio::async_write(*pipe, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        std::string buf;
        auto [ec, n] = co_await asio::async_read_until(*pipe, asio::dynamic_buffer(buf), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
          say("error: " + ec.message());
          co_return;
        }
        say("answer: " + buf.substr(0, n - 1));
      }(path, line),
      asio::detached);
  io.run();
  return 0;
}

std::optional<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int raw(const std::string& path, const std::string& line) {
  auto addr = address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!addr || fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    say(std::string("error: ") + std::strerror(errno));
    return 0;
  }
  std::string out = line + "\n";
  [[maybe_unused]] auto w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  say(got.empty() ? std::string("closed") : "got: " + got);
  ::close(fd);
  return 0;
}

int listen_raw(const std::string& path) {
  auto addr = address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!addr || fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, 16) != 0) {
    say(std::string("error: ") + std::strerror(errno));
    return 1;
  }
  say("listening");
  wait_for_stdin_end();
  ::close(fd);
  return 0;
}

int start() {
  std::string go;
  std::getline(std::cin, go);
  auto launch = app::claim_single_instance();
  switch (launch.outcome) {
    case app::LaunchOutcome::HandedOver:
      say("handed-over");
      return 0;
    case app::LaunchOutcome::NoAnswer:
      say("no-answer");
      return 0;
    case app::LaunchOutcome::WithoutSingleInstance:
      say("without");
      return 0;
    case app::LaunchOutcome::RunningCopy:
      break;
  }
  say("running");
  app::States states;
  auto instance = std::make_shared<app::Instance>(std::move(launch.listener));
  states.manage(instance);
  core::Runtime rt(2, 1);
  auto listener = instance->take_listener();
  app::spawn_instance_listener(rt, std::move(*listener), instance->stop.subscribe(),
                               [] { say("shown"); });
  wait_for_stdin_end();
  app::release_instance(states);
  rt.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 3) {
    auto kind = kind_of(argv[2]);
    if (!kind) return 2;
    std::string go;
    std::getline(std::cin, go);
    auto token = platform::read_channel_token(*kind);
    if (!token) {
      auto fresh = platform::ensure_channel_token(*kind, platform::KeepExisting::Yes);
      if (!fresh) {
        say("error: " + fresh.error().message());
        return 0;
      }
      token = *fresh;
    }
    say(*token);
    return 0;
  }
  if (mode == "claim" && argc == 3) {
    auto kind = kind_of(argv[2]);
    return kind ? claim(*kind) : 2;
  }
  if (mode == "client" && argc == 4) {
    auto kind = kind_of(argv[2]);
    if (!kind) return 2;
    auto token = platform::read_channel_token(*kind);
    auto path = token ? platform::channel_socket_path(*kind, *token) : std::nullopt;
    if (!path) {
      say("error: no token");
      return 0;
    }
    return client(*path, argv[3]);
  }
  if (mode == "connect" && argc == 4) return client(argv[2], argv[3]);
  if (mode == "raw" && argc == 4) return raw(argv[2], argv[3]);
  if (mode == "listen-raw" && argc == 3) return listen_raw(argv[2]);
  if (mode == "start" && argc == 2) return start();
  std::fprintf(stderr,
               "usage: talvick_channel_peer token|claim|client|connect|raw|listen-raw|start …\n");
  return 2;
}
