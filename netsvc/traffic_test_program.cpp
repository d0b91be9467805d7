// A test program of known traffic: `netsvc_traffic tcp|udp <address> <port> <send> <receive>`
// sends <send> bytes to the peer and reads <receive> bytes back (UDP in datagrams of at most
// 1000 bytes), prints "done <local port>" and keeps its socket until its input ends. With a
// sixth argument "paced" it first sends 1000 bytes, prints "ready" and waits for a line; with
// "stream" it prints "ready" and sends <send> bytes every 100 ms until its input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return 1;
  const bool paced = argc == 7 && std::strcmp(argv[6], "paced") == 0;
  const bool udp = std::strcmp(argv[1], "udp") == 0;
  const std::string host = argv[2];
  const int port = std::atoi(argv[3]);
  const long send_total = std::atol(argv[4]), receive_total = std::atol(argv[5]);
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return 1;
    peer_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&peer);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return 1;
    peer_len = sizeof *a;
  }
  const int fd = socket(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_len) != 0) return 2;
  static char buf[65536];
  std::memset(buf, 'x', sizeof buf);
  if (argc == 7 && std::strcmp(argv[6], "stream") == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      pollfd in{0, POLLIN, 0};
      if (poll(&in, 1, 100) > 0) {
        if (read(0, buf, sizeof buf) <= 0) break;
      }
      for (long left = send_total; left > 0;) {
        const ssize_t n = send(fd, buf, static_cast<size_t>(std::min<long>(left, sizeof buf)), MSG_NOSIGNAL);
        if (n <= 0) return 3;
        left -= n;
      }
    }
    close(fd);
    return 0;
  }
  long left = send_total;
  if (paced) {
    if (send(fd, buf, 1000, 0) != 1000) return 3;
    left -= 1000;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (read(0, line, sizeof line) <= 0) return 5;
  }
  while (left > 0) {
    const long chunk = udp ? std::min(left, 1000L) : std::min<long>(left, sizeof buf);
    const ssize_t n = send(fd, buf, static_cast<size_t>(chunk), 0);
    if (n <= 0) return 3;
    left -= n;
    // UDP on loopback drops what a full receive queue can't hold: the peer keeps up at this pace.
    if (udp) usleep(200);
  }
  for (long got = 0; got < receive_total;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 4;
    got += n;
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  const int local_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  std::printf("done %d\n", local_port);
  std::fflush(stdout);
  while (read(0, buf, sizeof buf) > 0) {
  }
  close(fd);
  return 0;
}
