/*
 * Checks reading socket tables and finding socket owners, first on recorded text and then on the
 * running system. The recorded rows pin down byte order, port numbers and skipped lines, and the
 * streaming parser is held to the result of parse_socket_table at several piece sizes. The live
 * test opens loopback sockets, finds their rows by port pair, collects the inodes and hands these
 * to socket_owners, which has to name this process. The sockets must stay open until both the
 * tables and the owners have been read.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.h"

namespace talvick::platform {
namespace {

// The twelve bytes after the address stay zero and the flag stays false, so the defaulted == of
// IpAddress, which compares all sixteen bytes, can match a parsed IPv4 row.
IpAddress v4(const char* text) {
  IpAddress a;
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}

IpAddress v6(const char* text) {
  IpAddress a;
  a.v6 = true;
  ::inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

TEST(SocketAddress, CarriesTheFamilyAndBytesOfEitherKind) {
  // Left uninitialised, so the family and port checks depend on to_sockaddr writing those fields
  // itself. The IPv6 half reuses it while it still holds the IPv4 address.
  sockaddr_storage storage;
  ASSERT_EQ(to_sockaddr(v4("192.0.2.7"), storage), sizeof(sockaddr_in));
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
  EXPECT_EQ(in4->sin_family, AF_INET);
  EXPECT_EQ(in4->sin_port, 0);
  EXPECT_EQ(ntohl(in4->sin_addr.s_addr), 0xC0000207u);

  const IpAddress six = v6("2001:db8::1");
  ASSERT_EQ(to_sockaddr(six, storage), sizeof(sockaddr_in6));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_EQ(in6->sin6_port, 0);
  EXPECT_EQ(0, std::memcmp(&in6->sin6_addr, six.bytes.data(), 16));
}

TEST(SocketTable, ParsesRecordedRowsAndSkipsBrokenOnes) {
  // Addresses are 32-bit words printed as a little-endian machine sees them, so their bytes read
  // backwards: 0F02000A is 0A 00 02 0F, or 10.0.2.15. Ports are plain hex numbers: 0277 is 631 and
  // 01BB is 443.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 0 100 0 0 10 0\n"
      "   1: 0F02000A:A2C4 050071CB:01BB 01 00000000:00000000 02:000003A8 00000000  1000        0 98765 2 0 20 4 30 10 -1\n"
      "   2: garbage\n"
      "   3: 0F02000A:A2C6 050071CB:01BB 06 00000000:00000000 03:00000F43 00000000     0        0 0 3 0\n";
  auto rows = parse_socket_table(tcp, false);
  // Four lines follow the header and the garbage one gives no row, so rows[2] is the line numbered
  // 3.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, v4("127.0.0.1"));
  EXPECT_EQ(rows[0].local_port, 631);
  EXPECT_EQ(rows[0].state, kTcpListen);
  EXPECT_EQ(rows[0].inode, 23456u);
  EXPECT_EQ(rows[1].local, v4("10.0.2.15"));
  EXPECT_EQ(rows[1].remote, v4("203.113.0.5"));
  EXPECT_EQ(rows[1].remote_port, 443);
  EXPECT_EQ(rows[1].uid, 1000u);
  EXPECT_EQ(rows[2].inode, 0u);  // TIME_WAIT: no file refers to it

  // An IPv6 address is four such words, each reversed on its own while the words keep their order.
  // FFFF0000 050071CB therefore gives 00 00 FF FF CB 71 00 05, the end of ::ffff:203.113.0.5.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
      "   1: 0000000000000000FFFF00000F02000A:D431 0000000000000000FFFF0000050071CB:0050 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:A000 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0\n";
  rows = parse_socket_table(tcp6, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, v6("::"));
  EXPECT_EQ(rows[0].local_port, 22);
  EXPECT_EQ(rows[1].remote, v6("::ffff:203.113.0.5"));
  EXPECT_EQ(rows[1].remote_port, 80);
  EXPECT_EQ(rows[2].local, v6("::1"));
  EXPECT_EQ(rows[2].remote_port, 0xA000);
}

// A table read in pieces of any size gives the rows of the whole text: lines cut anywhere, a
// last line without its newline, empty lines, a header alone, nothing at all.
TEST(SocketTable, PiecesReadAsTheWholeText) {
  const std::string row4 =
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 0\n";
  const std::string row6 =
      "   0: 0000000000000000FFFF00000F02000A:D431 0000000000000000FFFF0000050071CB:0050 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 222 1 0\n";
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::string many = head;
  // Garbage falls on i = 3, 10, ..., 297, which is 43 lines, and leaves 257 good rows out of 300.
  for (int i = 0; i < 300; ++i) many += i % 7 == 3 ? std::string("   9: garbage\n") : row4;
  // The pair's flag is the address width to parse with. The text without a header is here only to
  // show that both ways treat its first line alike.
  const std::pair<std::string, bool> texts[] = {
      {"", false},
      {head, false},
      {head.substr(0, head.size() - 1), false},
      {head + row4, false},
      {head + row4.substr(0, row4.size() - 1), false},
      {head + "\n\n" + row4 + "\n", false},
      {row4 + row4, false},
      {head + row6 + row6, true},
      {many, false},
  };
  // Inside this loop `v6` is the flag from the pair and hides the helper function of that name.
  for (const auto& [text, v6] : texts) {
    const auto whole = parse_socket_table(text, v6);
    // Size 1 cuts between every two bytes, while 100000 is longer than any of the texts and feeds
    // each one whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << text.size() << " bytes in pieces of " << piece);
      SocketTableParser parser(v6);
      // substr shortens the last piece to what is left. The empty text is never fed, so finish()
      // has to cope with a parser that saw nothing.
      for (std::size_t at = 0; at < text.size(); at += piece) parser.feed(std::string_view(text).substr(at, piece));
      // finish() can only be called on an rvalue and uses the parser up, hence a new parser for
      // each piece size.
      const auto rows = std::move(parser).finish();
      ASSERT_EQ(rows.size(), whole.size());
      for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(rows[i] == whole[i]) << "row " << i;
    }
  }
  // The loop only compares the two ways with each other; this fixed count would show a mistake
  // they share.
  EXPECT_EQ(parse_socket_table(many, false).size(), 257u);
}

TEST(SocketTable, MissingFileIsAnError) {
  auto got = read_socket_table(SocketTable::Tcp, "/nonexistent-root");
  EXPECT_TRUE(got.rows.empty());
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->find("/nonexistent-root/proc/net/tcp"), std::string::npos);
}

// Gives the port in host order. If getsockname fails, the zeroed storage matches no family and the
// result is 0.
std::uint16_t local_port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// Matches on ports alone and returns the first hit, or null. The pointer leads into `rows`, so the
// vector must outlive it unchanged.
const SocketRow* find_row(const std::vector<SocketRow>& rows, std::uint16_t local,
                          std::uint16_t remote) {
  for (const auto& r : rows)
    if (r.local_port == local && r.remote_port == remote) return &r;
  return nullptr;
}

// Real sockets this test opens: a listener, a connected pair over IPv4 and one over IPv6, and a
// UDP socket; each shows in its table with this process as its owner.
TEST(SocketTable, LiveLoopbackSocketsAndTheirOwner) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = test::loopback_address();
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::uint16_t port = local_port_of(listener);
  // The listener's address, now with the port it was really given, becomes the target for connect.
  a.sin_port = htons(port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake into the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  const std::uint16_t client_port = local_port_of(client);

  int listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  // A machine without IPv6 loopback fails here, which turns the IPv6 checks off instead of failing
  // the test.
  const bool have_v6 = ::bind(listener6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 &&
                       ::listen(listener6, 4) == 0;
  int client6 = -1;
  if (have_v6) {
    b.sin6_port = htons(local_port_of(listener6));
    client6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client6, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in u = test::loopback_address();
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);

  auto tcp = read_socket_table(SocketTable::Tcp);
  ASSERT_FALSE(tcp.error) << *tcp.error;
  // The listener and the accepted socket share a local port, and the remote port tells them apart:
  // 0 for the listener, the client's port for the other. The client's row has the same two ports
  // swapped.
  const SocketRow* listen_row = find_row(tcp.rows, port, 0);
  const SocketRow* client_row = find_row(tcp.rows, client_port, port);
  const SocketRow* served_row = find_row(tcp.rows, port, client_port);
  ASSERT_TRUE(listen_row && client_row && served_row);
  EXPECT_EQ(listen_row->state, kTcpListen);
  EXPECT_EQ(client_row->state, 1);  // established
  EXPECT_EQ(client_row->remote, v4("127.0.0.1"));
  EXPECT_EQ(client_row->uid, ::getuid());

  std::unordered_set<std::uint64_t> wanted{listen_row->inode, client_row->inode,
                                           served_row->inode};
  // Points into tcp6, which lives only in the block below, so the inode is copied into `wanted`
  // there.
  const SocketRow* v6_row = nullptr;
  if (have_v6) {
    auto tcp6 = read_socket_table(SocketTable::Tcp6);
    v6_row = find_row(tcp6.rows, local_port_of(client6), ntohs(b.sin6_port));
    ASSERT_TRUE(v6_row);
    EXPECT_EQ(v6_row->remote, v6("::1"));
    wanted.insert(v6_row->inode);
  }
  auto udp_rows = read_socket_table(SocketTable::Udp);
  const SocketRow* udp_row = find_row(udp_rows.rows, local_port_of(udp), 0);
  ASSERT_TRUE(udp_row);
  wanted.insert(udp_row->inode);
  // An inode that can't be found also keeps the search from ending early on a full set of answers.
  wanted.insert(999'999'999'999ULL);  // nobody's

  auto owners = socket_owners(wanted);
  // With IPv6 there are five real inodes and the made-up one, so six wanted and five owners;
  // without it, five and four.
  EXPECT_EQ(owners.size(), wanted.size() - 1);
  for (auto inode : wanted) {
    if (inode == 999'999'999'999ULL) {
      EXPECT_FALSE(owners.contains(inode));
      continue;
    }
    // Has to come before owners[inode], which would insert a 0 for a missing key.
    ASSERT_TRUE(owners.contains(inode)) << inode;
    EXPECT_EQ(owners[inode], static_cast<std::uint32_t>(::getpid()));
  }
  EXPECT_TRUE(socket_owners({}).empty());
  // client6 is still -1 when IPv6 was not available.
  for (int fd : {listener, client, served, listener6, client6, udp})
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace talvick::platform
