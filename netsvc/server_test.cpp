#include "netsvc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/temp_dir.h"

namespace talvick::netsvc {
namespace {

using namespace std::chrono_literals;

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (a guard of 10 s against a hang).
std::size_t read_all(int fd) {
  std::size_t total = 0;
  char buf[65536];
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < guard) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

TEST(NetHelperSocket, ClientsThatNeverReadAreDroppedAndOthersServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the socket is made root's";
  test::TempDir dir;
  const auto path = dir.path() / "helper.sock";
  auto listener = bind_server_socket(path);
  ASSERT_TRUE(listener) << listener.error();
  // A reply far larger than a socket's buffer, as 4000 flows make it.
  const std::string big(4 << 20, 'x');
  std::atomic<bool> stop{false};
  std::thread server([&] { serve(*listener, {path, {}}, [&] { return big; }, stop); });

  std::vector<int> stuck;
  for (std::size_t i = 0; i < kMaxClients + 8; ++i) stuck.push_back(connect_to(path));
  std::this_thread::sleep_for(100ms);
  const int reader = connect_to(path);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(read_all(reader), big.size());

  // Past their time the stuck ones have been closed, each with only part of its reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(kClientTimeLimitMs) + 300ms);
  for (int fd : stuck) {
    EXPECT_LT(read_all(fd), big.size());
    ::close(fd);
  }
  stop.store(true);
  server.join();
  ::close(*listener);
}

TEST(NetHelperSocket, ASocketFileNobodyAnswersOnIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "the socket is made root's";
  test::TempDir dir;
  const auto path = dir.path() / "helper.sock";
  auto first = bind_server_socket(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(bind_server_socket(path).error(), path.string() + " is already taken by another program");
  ::close(*first);  // the file stays, nobody listens
  auto second = bind_server_socket(path);
  ASSERT_TRUE(second) << second.error();
  ::close(*second);
}

}  // namespace
}  // namespace talvick::netsvc
